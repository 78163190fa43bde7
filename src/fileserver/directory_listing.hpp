#pragma once
// The generated page for a directory without an index page: reading the
// entries, their order, and the bytes of each link line. Writing the page into
// a response (headers, the error answer, the log line) is the handler's job.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fileserver {

struct DirectoryEntry {
    // The name exactly as the directory stores it: any bytes but "/" and NUL,
    // not necessarily UTF-8.
    std::string name;
    // From lstat, so a symbolic link to a directory is not a directory here.
    bool is_directory;
};

// Appends every entry of the directory open as dir_fd to out, in the order
// the kernel returns them; "." and ".." are left out, hidden names are kept.
// dir_path is the path dir_fd was opened by ("." when empty) and prefixes the
// per-entry lstat. An entry that vanished before its lstat is left out.
// Returns the error text on failure, in which case out may hold only some of
// the entries: "lstat <dir_path>/<name>: <reason>" for the first entry that
// could not be queried, else "readdirent: <reason>" when reading the names
// failed part-way.
std::optional<std::string> read_directory_entries(int dir_fd, std::string_view dir_path,
                                                  std::vector<DirectoryEntry>& out);

// Orders entries by bare name (no trailing "/" for directories), byte by byte
// as unsigned values, so "B" comes before "a" and "a" before "a-b".
void sort_directory_entries(std::vector<DirectoryEntry>& entries);

// Appends one line of the page: <a href="HREF">TEXT</a> and a line feed, HREF
// being the percent-encoded name (plus "/" for a directory) and TEXT the same
// display name HTML-escaped.
void append_listing_line(std::string& out, const DirectoryEntry& entry);

// The page is exactly a pre element: this line, one line per entry, then
// listing_page_close.
inline constexpr std::string_view listing_page_open = "<pre>\n";
inline constexpr std::string_view listing_page_close = "</pre>\n";

}  // namespace fileserver
