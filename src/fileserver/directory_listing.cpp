#include "fileserver/directory_listing.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/errno_text.hpp"
#include "common/escape.hpp"

namespace fileserver {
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
void collect_names(const char* buf, std::size_t len, std::vector<DirectoryEntry>& out) {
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
        out.push_back(DirectoryEntry{std::string(n), false});
    }
}

}  // namespace

std::optional<std::string> read_directory_entries(int dir_fd, std::string_view dir_path,
                                                  std::vector<DirectoryEntry>& out) {
    const std::size_t first = out.size();

    // Names first, all of them, before any lstat.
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

    // The names gathered before a read failure are still queried, and an lstat
    // failure among them is the one reported. The queries go through the path,
    // not the descriptor: dir_path + "/" + name may exceed PATH_MAX or cross a
    // directory that lost its search permission, and both must fail here.
    const std::string_view dir = dir_path.empty() ? std::string_view(".") : dir_path;
    std::string path;
    path.reserve(dir.size() + 1 + 256);
    path.append(dir);
    path.push_back('/');
    const std::size_t prefix_len = path.size();

    std::size_t kept = first;
    for (std::size_t i = first; i < out.size(); ++i) {
        path.resize(prefix_len);
        path.append(out[i].name);
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) {
            const int err = errno;
            // Deleted between reading the names and now: not an error, just gone.
            if (err == ENOENT) continue;
            out.resize(kept);
            return "lstat " + path + ": " + common::errno_text(err);
        }
        out[i].is_directory = S_ISDIR(st.st_mode);
        if (kept != i) out[kept] = std::move(out[i]);
        ++kept;
    }
    out.resize(kept);
    return read_error;
}

void sort_directory_entries(std::vector<DirectoryEntry>& entries) {
    // char_traits<char> compares as unsigned char, so this is byte order with
    // 0x80-0xFF after ASCII; names in one directory are distinct, so the order
    // is total and stability does not matter.
    std::sort(entries.begin(), entries.end(), [](const DirectoryEntry& a, const DirectoryEntry& b) {
        return std::string_view(a.name) < std::string_view(b.name);
    });
}

void append_listing_line(std::string& out, const DirectoryEntry& entry) {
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

}  // namespace fileserver
