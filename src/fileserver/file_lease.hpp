#pragma once
// CachedFile and FileLease: a regular file that a loop thread keeps open for
// later requests for the same path, and one request's hold on it. A file
// dropped from the cache while a request still reads it is closed when that
// request lets go, never under it, whichever loop the request is on.

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "common/loop_instant.hpp"

namespace fileserver {

class OpenFileCache;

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

// Where a slot is in its life (CachedFile::life).
enum class KeptState : std::uint32_t {
    free,     // never filled: its fields are its owner's to fill
    alive,    // fd, path, identity, id and owner stand for an open file
    dying,    // out of the cache, fd still open for the requests that hold it
    closing,  // one thread has claimed the close and is making it
    closed    // fd closed: the owner may fill the slot again
};

// One kept file, in a slot of its owner loop's pool. Slots are never given
// back to the heap, so another loop may look at one at any time
// (fileserver/kept_file_directory: the hold protocol, who writes what).
struct alignas(64) CachedFile {
    // Written by the owner only while the slot is not alive; read by any
    // loop that holds the slot and saw it alive.
    int fd = -1;

    // The owner's thread only (here, where it packs best): the owner's own
    // requests that use the file.
    int users = 0;

    std::string path;
    // path_hash of path.
    std::uint64_t hash = 0;
    FileIdentity identity;
    // Unique in the process, never reused: names the open file
    // (SmallFileReads) where a descriptor number or an address could be
    // taken again by another one.
    std::uint64_t id = 0;
    OpenFileCache* owner = nullptr;

    // The owner's thread only.
    // Taken before the open or status query that last vouched for the entry:
    // a request whose moment is before it may share the result without
    // asking again (common/loop_instant).
    common::LoopInstant checked = common::LoopInstant::beginning();
    // Neighbours in the cache's recency order (null at either end).
    CachedFile* newer = nullptr;
    CachedFile* older = nullptr;
    // The word of the directory of kept files that lists the entry (null:
    // not listed).
    std::atomic<std::uint64_t>* listed_at = nullptr;
    std::uint32_t last_used_tick = 0;
    bool in_cache = true;

    // Set when another loop's request used the file: the owner counts it
    // as a use of its own when it evicts or sweeps.
    std::atomic<bool> used_elsewhere{false};
    // Shared between the owner and the loops that use the entry: the
    // KeptState in the high half, in the low half the holds of other loops'
    // requests (and of some that looked, found it not alive and are about to
    // let go). One word, so that "dying and nobody holds it" is one value a
    // CAS can claim (fileserver/kept_file_directory).
    std::atomic<std::uint64_t> life{0};
};

// When the owner's last own request lets go of an entry already out of the
// cache (open_file_cache.cpp).
void let_go_of_discarded(CachedFile* f) noexcept;
// When another loop's request lets go of its hold (kept_file_directory.cpp).
void let_go_of_hold(CachedFile* f) noexcept;

class FileLease {
public:
    FileLease() = default;
    // A use by the owner's own request.
    explicit FileLease(CachedFile* f) noexcept : f_(f) { ++f_->users; }
    // A hold another loop's request already took (KeptFileDirectory::find).
    static FileLease held_elsewhere(CachedFile* f) noexcept {
        FileLease l;
        l.f_ = f;
        l.elsewhere_ = true;
        return l;
    }
    FileLease(FileLease&& o) noexcept
        : f_(std::exchange(o.f_, nullptr)), elsewhere_(std::exchange(o.elsewhere_, false)) {}
    FileLease& operator=(FileLease&& o) noexcept {
        if (this != &o) {
            release();
            f_ = std::exchange(o.f_, nullptr);
            elsewhere_ = std::exchange(o.elsewhere_, false);
        }
        return *this;
    }
    FileLease(const FileLease&) = delete;
    FileLease& operator=(const FileLease&) = delete;
    ~FileLease() { release(); }

    explicit operator bool() const noexcept { return f_ != nullptr; }
    int fd() const noexcept { return f_->fd; }
    const std::string& path() const noexcept { return f_->path; }
    std::uint64_t file_id() const noexcept { return f_->id; }
    bool held_elsewhere() const noexcept { return elsewhere_; }

    void release() noexcept {
        if (f_ == nullptr) return;
        if (elsewhere_) {
            let_go_of_hold(f_);
        } else if (--f_->users == 0 && !f_->in_cache) {
            let_go_of_discarded(f_);
        }
        f_ = nullptr;
        elsewhere_ = false;
    }

private:
    CachedFile* f_ = nullptr;
    bool elsewhere_ = false;
};

}  // namespace fileserver
