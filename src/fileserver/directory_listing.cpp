#include "fileserver/directory_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/errno_text.hpp"
#include "common/escape.hpp"

namespace fileserver {

void DirectoryEntries::add(std::string_view name, bool is_directory) {
    slots_.push_back(Slot{names_.size(), name.size(), is_directory});
    names_.append(name);
    names_.push_back('\0');
}

void DirectoryEntries::keep_only(std::size_t first, const std::vector<bool>& keep) {
    std::size_t kept = first;
    for (std::size_t i = first; i < slots_.size(); ++i) {
        if (keep[i - first]) slots_[kept++] = slots_[i];
    }
    slots_.resize(kept);
}

void DirectoryEntries::clear() {
    names_.clear();
    slots_.clear();
}

void DirectoryEntries::sort_by_name() {
    // char_traits<char> compares as unsigned char, so this is byte order with
    // 0x80-0xFF after ASCII; names in one directory are distinct, so the order
    // is total and stability does not matter.
    const char* base = names_.data();
    std::sort(slots_.begin(), slots_.end(), [base](const Slot& a, const Slot& b) {
        return std::string_view(base + a.offset, a.length) <
               std::string_view(base + b.offset, b.length);
    });
}

namespace {

// Large enough that a directory of 100,000 names takes about a hundred calls;
// on the heap because connection tasks may run on small stacks.
constexpr std::size_t dirent_buffer_size = std::size_t{32} * 1024;

// glibc's dirent64 has the kernel's linux_dirent64 layout: d_ino, d_off,
// d_reclen, d_type, then the NUL-terminated name.
constexpr std::size_t ino_offset = offsetof(struct dirent64, d_ino);
constexpr std::size_t reclen_offset = offsetof(struct dirent64, d_reclen);
constexpr std::size_t name_offset = offsetof(struct dirent64, d_name);
static_assert(sizeof(dirent64::d_ino) == sizeof(std::uint64_t));
static_assert(sizeof(dirent64::d_reclen) == sizeof(unsigned short));

// Collects the names of one getdents64 batch into out. Records are read with
// memcpy: the kernel aligns them, but nothing here relies on it.
void collect_names(const char* buf, std::size_t len, DirectoryEntries& out) {
    std::size_t pos = 0;
    while (pos + name_offset <= len) {
        const char* rec = buf + pos;
        std::uint64_t ino;
        unsigned short reclen;
        std::memcpy(&ino, rec + ino_offset, sizeof ino);
        std::memcpy(&reclen, rec + reclen_offset, sizeof reclen);
        if (reclen <= name_offset || pos + reclen > len) break;  // never from a sane kernel
        pos += reclen;
        const char* name = rec + name_offset;
        const std::string_view n(name, ::strnlen(name, reclen - name_offset));
        if (ino == 0 || n == "." || n == "..") continue;
        out.add(n);
    }
}

// True when dir_path, walked now, leads to the directory open as dir_fd.
// Then lstat of dir_path + "/" + name and fstatat of name below dir_fd
// agree: the walk of dir_path has just passed the search permission of
// every directory above the open one and ended at the same inode, and both
// forms check the open directory's own search permission at the query.
bool path_leads_to(int dir_fd, const char* dir_path) {
    struct stat by_fd;
    struct stat by_path;
    return ::fstat(dir_fd, &by_fd) == 0 && ::stat(dir_path, &by_path) == 0 &&
           by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
}

// The per-entry status query, answered as lstat of the joined path answers
// it. While the path is known to lead to the open directory, the entry is
// looked up below the descriptor, which spares the kernel the walk of the
// whole prefix; a joined path of PATH_MAX bytes or more (which lstat refuses)
// and every failure below the descriptor are asked of the joined path itself.
class EntryQuery {
public:
    EntryQuery(int dir_fd, std::string_view dir) : dir_fd_(dir_fd), dir_(dir) {
        path_.reserve(dir.size() + 1 + NAME_MAX + 1);
        path_.append(dir);
        path_.push_back('/');
    }

    const char* dir_path() const { return dir_.c_str(); }
    void use_descriptor(bool on) { by_fd_ = on; }
    bool uses_descriptor() const { return by_fd_; }

    // 0 or the errno of the failed query.
    int query(const DirectoryEntries& entries, std::size_t i, struct stat& st) {
        const std::string_view name = entries[i].name;
        if (by_fd_ && dir_.size() + 1 + name.size() < PATH_MAX &&
            ::fstatat(dir_fd_, entries.c_name(i), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            return 0;
        }
        return ::lstat(joined_path(name).c_str(), &st) == 0 ? 0 : errno;
    }

    const std::string& joined_path(std::string_view name) {
        path_.resize(dir_.size() + 1);
        path_.append(name);
        return path_;
    }

private:
    int dir_fd_;
    std::string dir_;
    std::string path_;
    bool by_fd_ = false;
};

}  // namespace

std::optional<std::string> read_directory_entries(int dir_fd, std::string_view dir_path,
                                                  DirectoryEntries& out) {
    const std::size_t first = out.size();

    // Names first, all of them, before any status query.
    std::optional<std::string> read_error;
    const auto buf = std::make_unique_for_overwrite<char[]>(dirent_buffer_size);
    for (;;) {
        const long n = ::syscall(SYS_getdents64, dir_fd, buf.get(), dirent_buffer_size);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            read_error = "readdirent: " + common::errno_text(errno);
            break;
        }
        collect_names(buf.get(), static_cast<std::size_t>(n), out);
    }
    if (out.size() == first) return read_error;

    // The names gathered before a read failure are still queried, and a query
    // failure among them is the one reported. Each query must answer as lstat
    // of dir_path + "/" + name would: that fails past PATH_MAX, when a
    // directory above the open one has lost its search permission, and walks
    // to another directory when the path has been renamed or replaced since
    // the open. Checking that the path still leads to the open directory
    // before the first query and after the last lets the queries in between
    // go below the descriptor; when the second check fails, the path changed
    // while they ran, and all of them are asked again of the joined paths.
    const std::string_view dir = dir_path.empty() ? std::string_view(".") : dir_path;
    EntryQuery q(dir_fd, dir);
    q.use_descriptor(path_leads_to(dir_fd, q.dir_path()));
    std::vector<bool> present(out.size() - first);
    for (;;) {
        for (std::size_t i = first; i < out.size(); ++i) {
            struct stat st;
            const int err = q.query(out, i, st);
            // Deleted between reading the names and now: not an error, just gone.
            present[i - first] = err == 0;
            if (err == ENOENT) continue;
            if (err != 0) {
                const std::string& path = q.joined_path(out[i].name);
                return "lstat " + path + ": " + common::errno_text(err);
            }
            out.set_directory(i, S_ISDIR(st.st_mode));
        }
        if (!q.uses_descriptor() || path_leads_to(dir_fd, q.dir_path())) break;
        q.use_descriptor(false);
    }
    out.keep_only(first, present);
    return read_error;
}

void append_listing_line(std::string& out, DirectoryEntry entry) {
    const std::string_view name = entry.name;
    out.append("<a href=\"");
    // A first path segment holding ":" would read as a URI scheme ("x:y" is
    // scheme x); the dot segment keeps it a relative path. The trailing "/" of
    // a directory comes after every ":", so only the name decides.
    const std::size_t colon = name.find(':');
    if (colon != std::string_view::npos &&
        name.substr(0, colon).find('/') == std::string_view::npos) {
        out.append("./");
    }
    // Escaping name + "/" is escaping name, then "/", except for "*": the lone
    // "*" is kept only as the whole path, so the directory "*" is "%2A/".
    if (entry.is_directory && name == "*") {
        out.append("%2A");
    } else {
        common::append_escaped_url_path(out, name);
    }
    if (entry.is_directory) out.push_back('/');
    out.append("\">");
    common::append_escaped_html_text(out, name);
    if (entry.is_directory) out.push_back('/');
    out.append("</a>\n");
}

LinePieces cut_after_line(std::size_t held, std::size_t line, std::size_t buffer) {
    const std::size_t total = held + line;
    if (total <= buffer) return {0, 0, total};
    if (held == 0) return {line, 0, 0};
    const std::size_t rest = total - buffer;
    if (rest > buffer) return {buffer, rest, 0};
    return {buffer, 0, rest};
}

}  // namespace fileserver
