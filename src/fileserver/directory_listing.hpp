#pragma once
// The generated page for a directory without an index page: reading the
// entries, their order, the bytes of each link line, and where the response
// writer cuts the page into pieces. Writing the page into a response
// (headers, the error answer, the log line) is the handler's job.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fileserver {

struct DirectoryEntry {
    // The name exactly as the directory stores it: any bytes but "/" and NUL,
    // not necessarily UTF-8.
    std::string_view name;
    // From lstat, so a symbolic link to a directory is not a directory here.
    bool is_directory = false;
};

// The entries of one directory: all names in one block of bytes (each
// followed by a NUL, so it can be handed to the kernel as it is) and one
// small record per entry, so a listing allocates a few times however many
// entries it has.
class DirectoryEntries {
public:
    std::size_t size() const { return slots_.size(); }
    bool empty() const { return slots_.empty(); }
    // What the names and the records take, as stored.
    std::size_t bytes() const { return names_.size() + slots_.size() * sizeof(Slot); }
    DirectoryEntry operator[](std::size_t i) const {
        const Slot& s = slots_[i];
        return {std::string_view(names_.data() + s.offset, s.length), s.is_directory};
    }
    // The name of entry i as a NUL-terminated string.
    const char* c_name(std::size_t i) const { return names_.data() + slots_[i].offset; }

    void add(std::string_view name, bool is_directory = false);
    void set_directory(std::size_t i, bool is_directory) { slots_[i].is_directory = is_directory; }
    // Keeps the entries whose keep[i - first] is true, from first on, in order.
    void keep_only(std::size_t first, const std::vector<bool>& keep);
    void clear();
    // By bare name (no trailing "/" for directories), byte by byte as
    // unsigned values, so "B" comes before "a" and "a" before "a-b".
    void sort_by_name();

private:
    struct Slot {
        std::size_t offset;
        std::size_t length;
        bool is_directory;
    };
    std::string names_;
    std::vector<Slot> slots_;
};

// Appends every entry of the directory open as dir_fd to out, in the order
// the kernel returns them; "." and ".." are left out, hidden names are kept.
// dir_path is the path dir_fd was opened by ("." when empty); each entry is
// what lstat of dir_path + "/" + name says of it, and one that vanished
// before its query is left out. Returns the error text on failure, in which
// case out may hold only some of the entries: "lstat <dir_path>/<name>:
// <reason>" for the first entry that could not be queried, else
// "readdirent: <reason>" when reading the names failed part-way.
std::optional<std::string> read_directory_entries(int dir_fd, std::string_view dir_path,
                                                  DirectoryEntries& out);

// Appends one line of the page: <a href="HREF">TEXT</a> and a line feed, HREF
// being the percent-encoded name (plus "/" for a directory) and TEXT the same
// display name HTML-escaped.
void append_listing_line(std::string& out, DirectoryEntry entry);

// The page is exactly a pre element: this line, one line per entry, then
// listing_page_close.
inline constexpr std::string_view listing_page_open = "<pre>\n";
inline constexpr std::string_view listing_page_close = "</pre>\n";

// Where a body writer with a buffer of `buffer` bytes cuts a body that it is
// given one line at a time: it holds what fits, and when a line does not fit
// it fills the buffer up and sends it as one piece; what is left of the line
// then stays, unless it does not fit an empty buffer either, in which case it
// goes as one piece of its own (as does a whole line that does not fit an
// empty buffer). `held` is what the writer holds before the line. Chunked
// answers show these pieces on the wire, so a page handed over piece by piece
// must be cut exactly here to read like one handed over line by line.
struct LinePieces {
    std::size_t first = 0;   // length of the piece this line completes, or 0
    std::size_t second = 0;  // length of the oversized rest sent after it, or 0
    std::size_t held = 0;    // what the writer holds after the line
};
LinePieces cut_after_line(std::size_t held, std::size_t line, std::size_t buffer);

}  // namespace fileserver
