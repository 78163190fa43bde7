#pragma once
// DocumentRoot: maps slash-separated request names to paths below one
// directory. ".." never climbs above the root (the name is cleaned as a
// rooted path before it is joined); symbolic links are followed like any
// path the kernel resolves.

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "common/unique_fd.hpp"
#include "fileserver/file_lease.hpp"
#include "fileserver/file_time.hpp"

namespace fileserver {

// An opened file or directory and the path it was opened by: a descriptor
// and a path of its own, or a hold on an entry the loop's cache keeps
// (fileserver/open_file_cache), which holds both.
struct ServedFile {
    common::UniqueFd fd;
    FileLease lease;
    std::string own_path;
    int descriptor() const { return lease ? lease.fd() : fd.get(); }
    std::string_view path() const { return lease ? lease.path() : own_path; }
};

// What a failed open or status query means to a client.
enum class OpenErrorClass { NotExist, Permission, Other };

struct OpenError {
    int err = 0;  // the system error number
    OpenErrorClass kind = OpenErrorClass::Other;
};

struct FileStatus {
    bool is_directory = false;
    bool is_regular = false;
    std::int64_t size = 0;
    FileTime modified;
    // All the status query said that decides whether a result kept for the
    // path still stands for what is there now.
    FileIdentity identity;
};

class DocumentRoot {
public:
    explicit DocumentRoot(std::string root);

    // The path below the root that the cleaned name leads to: what the file
    // handler opens (fileserver/open_file_cache).
    std::string full_path(std::string_view name) const;
    // The same path, written over out: a caller that keeps one string for
    // every request joins without allocating once it has grown.
    void full_path_into(std::string_view name, std::string& out) const;

private:
    // The root as joined: "." for an empty one; and whether cleaning leaves
    // it as it is, so that a clean name only needs appending to it.
    std::string dir_;
    bool dir_is_clean_ = false;
};

OpenErrorClass classify_errno(int err);
// The process or the system ran short of descriptors, memory or I/O: a
// failure that says nothing about the file asked for.
bool is_resource_shortage(int err);
// Turns a failure caused by a path component that is not a directory into
// not-exist, by walking the prefixes of full_path. After a resource
// shortage the walk stops before the last component: an existing file stays
// a failure of the server, never not-exist.
OpenError map_open_error(int err, std::string_view full_path);
struct ErrorAnswer {
    std::string_view message;
    int code;
};
ErrorAnswer error_to_status(const OpenError& error);

// The last non-empty component of a path.
std::string_view base_name(std::string_view path);

}  // namespace fileserver
