#pragma once
// CachedFile and FileLease: a regular file that a loop thread keeps open for
// later requests for the same path, and one request's hold on it. A file
// dropped from the cache while a request still reads it is closed when that
// request lets go, never under it.

#include <cstdint>
#include <string>
#include <utility>

#include "common/loop_instant.hpp"
#include "common/unique_fd.hpp"

namespace fileserver {

// What must be unchanged for an open descriptor to stand for a fresh open of
// the same path: the same inode (its number can't be reused while the
// descriptor holds it), the same type and permission bits, and no change of
// content or of status since (size, mtime, and ctime, which moves with every
// chmod, chown, link count or ACL change).
struct FileIdentity {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::uint32_t mode = 0;
    // Owner and group too: a chown within the clock tick of the last change
    // leaves ctime as it was.
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::int64_t size = 0;
    std::int64_t mtime_sec = 0;
    std::uint32_t mtime_nsec = 0;
    std::int64_t ctime_sec = 0;
    std::uint32_t ctime_nsec = 0;
    bool operator==(const FileIdentity&) const = default;
};

struct CachedFile {
    common::UniqueFd fd;
    std::string path;
    FileIdentity identity;
    // Taken before the open or status query that last vouched for the entry:
    // a request whose moment is before it may share the result without
    // asking again (common/loop_instant).
    common::LoopInstant checked = common::LoopInstant::beginning();
    std::uint32_t last_used_tick = 0;
    // Unique among this thread's entries, never reused: names the open file
    // (SmallFileReads) where a descriptor number or an address could be
    // taken again by another one.
    std::uint64_t id = 0;
    // Neighbours in the cache's recency order (null at either end).
    CachedFile* newer = nullptr;
    CachedFile* older = nullptr;
    int users = 0;
    bool in_cache = true;
};

class FileLease {
public:
    FileLease() = default;
    explicit FileLease(CachedFile* f) noexcept : f_(f) { ++f_->users; }
    FileLease(FileLease&& o) noexcept : f_(std::exchange(o.f_, nullptr)) {}
    FileLease& operator=(FileLease&& o) noexcept {
        if (this != &o) {
            release();
            f_ = std::exchange(o.f_, nullptr);
        }
        return *this;
    }
    FileLease(const FileLease&) = delete;
    FileLease& operator=(const FileLease&) = delete;
    ~FileLease() { release(); }

    explicit operator bool() const noexcept { return f_ != nullptr; }
    int fd() const noexcept { return f_->fd.get(); }
    const std::string& path() const noexcept { return f_->path; }
    std::uint64_t file_id() const noexcept { return f_->id; }

    void release() noexcept {
        if (f_ == nullptr) return;
        if (--f_->users == 0 && !f_->in_cache) delete f_;
        f_ = nullptr;
    }

private:
    CachedFile* f_ = nullptr;
};

}  // namespace fileserver
