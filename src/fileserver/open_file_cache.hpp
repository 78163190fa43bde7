#pragma once
// OpenFileCache: the regular files one loop thread keeps open between
// requests, so that a request for an unchanged file costs one status query
// of its path instead of an open, a status query of the descriptor and a
// close.
//
// A held descriptor is used only where no client could tell it from a fresh
// open: for a request that had fully arrived before the open or status query
// that last vouched for it, or after a status query of the same path, made
// for this request, shows the same FileIdentity (the query follows symbolic
// links and needs search permission on every directory, as the open does;
// the file's own permissions are covered by its ctime). Anything else, a
// failed query included, goes the uncached way. It holds only positive
// results (failures: FailedOpens below). The cache is small and bounded, per
// loop thread (no locks), its entries closed when unused for about a second
// (so a deleted file is not pinned), and emptied when an open meets the
// descriptor limit.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fileserver/document_root.hpp"
#include "fileserver/file_lease.hpp"

namespace fileserver {

class OpenFileCache {
public:
    static constexpr std::size_t capacity = 32;
    // Entries unused for this many sweeps are closed.
    static constexpr std::uint32_t idle_sweeps = 3;

    OpenFileCache() = default;
    ~OpenFileCache();
    OpenFileCache(const OpenFileCache&) = delete;
    OpenFileCache& operator=(const OpenFileCache&) = delete;

    CachedFile* find(std::string_view path) const;
    // Takes fd over; returns null (fd left with the caller) when every entry
    // is in use.
    CachedFile* insert(std::string path, common::UniqueFd& fd, const FileIdentity& identity,
                       std::uint64_t checked_stamp);
    // Out of the cache: closed now, or when its last user lets go.
    void discard(CachedFile* f);
    void discard_all();
    void touch(CachedFile* f) const { f->last_used_tick = tick_; }
    // One period of the idle timer.
    void sweep();
    std::size_t size() const { return entries_.size(); }

    bool sweeper_running = false;

private:
    std::vector<CachedFile*> entries_;
    std::uint32_t tick_ = 0;
    std::uint64_t last_id_ = 0;
};

// The cache of the calling thread.
OpenFileCache& loop_file_cache();

// The last few opens that failed on one loop thread, each with the answer
// it got (the mapped error, computed once). An answer is given again only
// to a request for the same path that had fully arrived before that open
// was made, so it is one the failing open could have answered as well; a
// request that arrived later opens anew. Failures for want of descriptors
// are not kept. Entries are overwritten in turn.
class FailedOpens {
public:
    static constexpr std::size_t capacity = 8;

    bool find(std::string_view path, std::uint64_t arrived_stamp, OpenError& error) const;
    // opened_stamp: taken before the failing open was made.
    void remember(std::string path, std::uint64_t opened_stamp, const OpenError& error);

private:
    struct Entry {
        std::string path;
        std::uint64_t opened_stamp = 0;
        OpenError error;
    };
    Entry entries_[capacity];
    std::size_t next_ = 0;
};

FailedOpens& loop_failed_opens();

// open_in_root followed by the status query of the opened file, through the
// calling thread's cache. arrived_stamp: everything of the request had
// arrived before it (HttpRequest::arrived_stamp). Failures are those of the
// open (mapped like open_in_root's) or of the status query.
bool open_with_status(const DocumentRoot& root, std::string_view name, std::uint64_t arrived_stamp,
                      ServedFile& out, FileStatus& info, OpenError& error);

}  // namespace fileserver
