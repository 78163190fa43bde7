#pragma once
// OpenFileCache: the regular files one loop thread keeps open between
// requests, so that a request for an unchanged file costs one status query
// of its path instead of an open, a status query of the descriptor and a
// close.
//
// A held descriptor is used only where no client could tell it from a fresh
// open: for a request whose moment (HttpRequest::moment) is before the open
// or status query that last vouched for it, or after a status query of the
// same path, made for this request, shows the same FileIdentity (the query
// follows symbolic links and needs search permission on every directory, as
// the open does; the file's own permissions are covered by its ctime).
// Anything else, a failed query included, goes the uncached way. It holds
// only positive results (failures: FailedOpens below). Per loop thread (no
// locks), found by the path's hash (fileserver/path_hash, taken once per
// request for this index and the directory) in a flat table
// (fileserver/kept_file_index), bounded by a share of the descriptor limit
// and evicting the least recently used entry; entries unused for about a second
// are closed, so a deleted file is not pinned. When descriptors run short,
// on this loop or any other, every loop's entries give way.
//
// A loop whose own entries are all taken (its working set is larger than
// its share) also uses, under a hold and after the same status query, the
// files the other loops keep (fileserver/kept_file_directory), so the server
// as a whole keeps as many distinct files as its share allows. While a loop
// has room it opens a copy of its own, so a hot file costs no line shared
// between loops.

#include <sys/resource.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/loop_instant.hpp"
#include "common/task.hpp"
#include "fileserver/document_root.hpp"
#include "fileserver/file_lease.hpp"
#include "fileserver/kept_file_directory.hpp"
#include "fileserver/kept_file_index.hpp"
#include "fileserver/path_hash.hpp"

namespace fileserver {

// The entries one loop may keep: all loops together keep at most half the
// descriptor limit. Kept descriptors give way whenever an open or an accept
// would fail, so they never cost a connection its descriptor; the share
// only bounds how often they have to, so that a server whose connections
// and requests in flight use less than half its limit never empties its
// caches for them.
std::size_t kept_file_share(rlim_t descriptor_limit, std::size_t loops);

class OpenFileCache {
public:
    // Entries unused for this many sweeps are closed.
    static constexpr std::uint32_t idle_sweeps = 3;

    // directory: where entries are listed for other loops and looked up when
    // this cache is full (null: kept private).
    explicit OpenFileCache(std::size_t capacity, KeptFileDirectory* directory = nullptr)
        : capacity_(capacity), directory_(directory) {}
    ~OpenFileCache();
    OpenFileCache(const OpenFileCache&) = delete;
    OpenFileCache& operator=(const OpenFileCache&) = delete;

    // hash: path_hash(path), where the caller has it already.
    CachedFile* find(std::string_view path, std::uint64_t hash) const {
        return index_.find(path, hash);
    }
    CachedFile* find(std::string_view path) const { return find(path, path_hash(path)); }
    // The entry used last when it is path's. It is asked for again more
    // often than any other (a page's requests, a hot file), so it is tried
    // before the path is hashed.
    CachedFile* newest_for(std::string_view path) const {
        return newest_ != nullptr && newest_->path == path ? newest_ : nullptr;
    }
    // When this cache is full: another loop's entry for the path, held, for
    // which accept (given its identity) says yes; else null. Also null for
    // an entry this loop used so often since the last sweep that a copy of
    // its own costs less than sharing the other loop's lines on every use.
    template <class Accept>
    CachedFile* find_elsewhere(std::string_view path, std::uint64_t hash, Accept&& accept) {
        if (directory_ == nullptr || index_.size() < capacity_) return nullptr;
        CachedFile* f = directory_->find(path, hash, this, accept);
        if (f != nullptr && worth_a_copy(f)) {
            let_go_of_hold(f);
            return nullptr;
        }
        return f;
    }
    template <class Accept>
    CachedFile* find_elsewhere(std::string_view path, Accept&& accept) {
        return find_elsewhere(path, path_hash(path), accept);
    }
    // Uses of one entry of another loop within a sweep period after which
    // this loop opens a copy of its own.
    static constexpr std::uint32_t copy_after_uses = 16;
    // Takes fd over; returns null (fd left with the caller) when every entry
    // is in use.
    CachedFile* insert(std::string_view path, std::uint64_t hash, common::UniqueFd& fd,
                       const FileIdentity& identity, common::LoopInstant checked);
    CachedFile* insert(std::string_view path, common::UniqueFd& fd, const FileIdentity& identity,
                       common::LoopInstant checked) {
        return insert(path, path_hash(path), fd, identity, checked);
    }
    // Out of the cache: closed now, or when its last user lets go.
    void discard(CachedFile* f);
    void discard_all();
    // The most recently used entry from now on.
    void touch(CachedFile* f);
    // One period of the idle timer.
    void sweep();
    // Puts an entry out of the cache and unused back in the pool (closed
    // now, or when the last request of another loop lets go).
    void retire(CachedFile* f);
    std::size_t size() const { return index_.size(); }
    // Entries let go but still held by another loop's request.
    std::size_t retiring() const { return retired_.size(); }
    std::size_t capacity() const { return capacity_; }

    bool sweeper_running = false;

private:
    void unlink(CachedFile* f);
    CachedFile* take_slot();
    void reclaim_retired();
    bool worth_a_copy(const CachedFile* f);

    KeptFileIndex index_;
    // Recency order: newest_ … oldest_ along CachedFile::older.
    CachedFile* newest_ = nullptr;
    CachedFile* oldest_ = nullptr;
    std::size_t capacity_;
    KeptFileDirectory* directory_;
    std::uint32_t tick_ = 0;
    // The pool: slots ready to fill, and slots let go that another loop's
    // request may still hold.
    std::vector<CachedFile*> free_;
    std::vector<CachedFile*> retired_;
    std::size_t slots_ = 0;
    // Recent uses of other loops' entries, by slot.
    struct UseElsewhere {
        const CachedFile* slot = nullptr;
        std::uint32_t tick = 0;
        std::uint32_t count = 0;
    };
    std::array<UseElsewhere, 64> uses_elsewhere_{};
    // The ids this cache gives its entries next: a block taken from the
    // process's counter at a time, so that an open does not write a line
    // every loop writes.
    std::uint64_t next_id_ = 0;
    std::uint64_t ids_left_ = 0;
};

// The cache of the calling thread.
OpenFileCache& loop_file_cache();

// The last few opens that failed on one loop thread, each with the answer
// it got (the mapped error, computed once). An answer is given again only
// to a request for the same path whose moment is before that open was made,
// so it is one the failing open could have answered as well; any other
// request opens anew. Failures for want of descriptors
// are not kept. Entries are overwritten in turn.
class FailedOpens {
public:
    static constexpr std::size_t capacity = 8;

    bool find(std::string_view path, std::optional<common::LoopInstant> moment,
              OpenError& error) const;
    // opened: taken before the failing open was made.
    void remember(std::string_view path, common::LoopInstant opened, const OpenError& error);

private:
    struct Entry {
        std::string path;
        common::LoopInstant opened = common::LoopInstant::beginning();
        OpenError error;
    };
    Entry entries_[capacity];
    std::size_t next_ = 0;
};

FailedOpens& loop_failed_opens();

// Opens the file the name leads to below the root (DocumentRoot::full_path)
// and queries its status, through the calling thread's cache, for a request
// of that moment (HttpRequest::moment; none: nothing kept answers it).
// Failures are those of the open (mapped by map_open_error) or of the
// status query.
bool open_with_status(const DocumentRoot& root, std::string_view name,
                      std::optional<common::LoopInstant> moment, ServedFile& out, FileStatus& info,
                      OpenError& error);

// After open_with_status failed: when the failure was for want of
// descriptors and other loops kept some, they give way and the open is made
// again; otherwise false at once, error as it was.
common::Task<bool> open_after_giving_way(const DocumentRoot& root, std::string_view name,
                                         std::optional<common::LoopInstant> moment, ServedFile& out,
                                         FileStatus& info, OpenError& error);

}  // namespace fileserver
