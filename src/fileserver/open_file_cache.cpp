/*
 * Serves opened files to requests on a loop thread, reusing a held descriptor when a stamp or a
 * matching status query vouches for it. A request goes first to the thread's cache, then to its
 * recent failures, and only then to a real open, whose result feeds one of the two. Stamps are
 * drawn before the system call they describe, so comparing one with a request's arrival tells
 * whether that call came later. Inserting an entry on an event loop also starts a timer coroutine,
 * which runs until the cache is empty.
 */
#include "fileserver/open_file_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "common/event_stamp.hpp"
#include "common/task.hpp"
#include "http/loop_timer.hpp"

namespace fileserver {
namespace {

// With idle_sweeps at 3, an entry last used at tick 10 goes in the sweep that makes the tick 13,
// roughly 800 to 1200 ms after its use.
constexpr std::chrono::milliseconds sweep_period{400};
// Both status queries use this mask, so the identities compared are built from the same fields.
// The device numbers need no bit: statx fills them in regardless.
constexpr unsigned identity_mask = STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_INO |
                                   STATX_SIZE | STATX_MTIME | STATX_CTIME;

FileIdentity identity_of(const struct statx& sx) {
    FileIdentity id;
    id.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    id.ino = sx.stx_ino;
    id.mode = sx.stx_mode;
    id.uid = sx.stx_uid;
    id.gid = sx.stx_gid;
    id.size = static_cast<std::int64_t>(sx.stx_size);
    id.mtime_sec = sx.stx_mtime.tv_sec;
    id.mtime_nsec = sx.stx_mtime.tv_nsec;
    id.ctime_sec = sx.stx_ctime.tv_sec;
    id.ctime_nsec = sx.stx_ctime.tv_nsec;
    return id;
}

FileStatus status_of(const FileIdentity& id) {
    FileStatus st;
    st.is_directory = S_ISDIR(id.mode);
    st.is_regular = S_ISREG(id.mode);
    st.size = id.size;
    st.modified = FileTime{true, id.mtime_sec, static_cast<std::int32_t>(id.mtime_nsec)};
    return st;
}

// Closes the entries that stay unused, while there are any.
common::Detached sweep_while_held(OpenFileCache& cache) {
    cache.sweeper_running = true;
    while (cache.size() > 0) {
        co_await http::sleep_on_loop(sweep_period);
        cache.sweep();
    }
    // Nothing suspends between the size test and this line, so no insert on this thread can slip
    // in and be left without a sweeper.
    cache.sweeper_running = false;
}

int open_read_only(const std::string& path) {
    // O_NONBLOCK keeps the open of a FIFO without a writer from stalling the whole loop thread.
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

}  // namespace

OpenFileCache::~OpenFileCache() {
    discard_all();
}

CachedFile* OpenFileCache::find(std::string_view path) const {
    for (CachedFile* f : entries_) {
        if (f->path == path) return f;
    }
    return nullptr;
}

// Does not look for an existing entry with the same path; open_with_status has found none or
// discarded it before calling.
CachedFile* OpenFileCache::insert(std::string path, common::UniqueFd& fd,
                                  const FileIdentity& identity, std::uint64_t checked_stamp) {
    if (entries_.size() >= capacity) {
        // Make room by the least recently used entry no request holds.
        CachedFile* oldest = nullptr;
        for (CachedFile* f : entries_) {
            // Ages are unsigned differences, so they survive wrap-around of the tick: tick 2 minus
            // last use 4294967295 gives 3.
            if (f->users == 0 &&
                (oldest == nullptr || tick_ - f->last_used_tick > tick_ - oldest->last_used_tick)) {
                oldest = f;
            }
        }
        if (oldest == nullptr) return nullptr;
        discard(oldest);
    }
    auto* f = new CachedFile;
    f->fd = std::move(fd);
    f->path = std::move(path);
    f->identity = identity;
    f->checked_stamp = checked_stamp;
    f->last_used_tick = tick_;
    f->id = ++last_id_;
    entries_.push_back(f);
    // Runs after push_back, because the sweeper ends at once on an empty cache.
    if (!sweeper_running && http::on_event_loop()) sweep_while_held(*this);
    return f;
}

void OpenFileCache::discard(CachedFile* f) {
    auto it = std::find(entries_.begin(), entries_.end(), f);
    // Only the pointer value is compared up to here, so an entry no longer listed is left alone.
    if (it == entries_.end()) return;
    *it = entries_.back();
    entries_.pop_back();
    f->in_cache = false;
    if (f->users == 0) delete f;
}

void OpenFileCache::discard_all() {
    while (!entries_.empty())
        discard(entries_.back());
}

void OpenFileCache::sweep() {
    ++tick_;
    // Walks backwards because discard moves the last entry into the freed slot: dropping index 1
    // of 4 moves index 3 there, which has already been checked.
    for (std::size_t i = entries_.size(); i-- > 0;) {
        CachedFile* f = entries_[i];
        if (f->users == 0 && tick_ - f->last_used_tick >= idle_sweeps) discard(f);
    }
}

bool FailedOpens::find(std::string_view path, std::uint64_t arrived_stamp, OpenError& error) const {
    for (const Entry& e : entries_) {
        // Unused slots have stamp 0, which is greater than no arrival stamp, so they can't match.
        if (e.opened_stamp > arrived_stamp && e.path == path) {
            error = e.error;
            return true;
        }
    }
    return false;
}

void FailedOpens::remember(std::string path, std::uint64_t opened_stamp, const OpenError& error) {
    Entry& e = entries_[next_];
    next_ = (next_ + 1) % capacity;
    e.path = std::move(path);
    e.opened_stamp = opened_stamp;
    e.error = error;
}

FailedOpens& loop_failed_opens() {
    thread_local FailedOpens failures;
    return failures;
}

OpenFileCache& loop_file_cache() {
    thread_local OpenFileCache cache;
    return cache;
}

bool open_with_status(const DocumentRoot& root, std::string_view name, std::uint64_t arrived_stamp,
                      ServedFile& out, FileStatus& info, OpenError& error) {
    std::string path = root.full_path(name);
    // The kernel takes paths as C strings: a zero byte inside one is refused
    // the way the system refuses any path it cannot represent.
    if (path.find('\0') != std::string::npos) {
        error = map_open_error(EINVAL, path);
        return false;
    }
    OpenFileCache& cache = loop_file_cache();
    if (CachedFile* f = cache.find(path)) {
        // An entry checked at stamp 12 serves a request that arrived at 9 without a system call;
        // one that arrived at 15 needs the query below.
        bool vouched = f->checked_stamp > arrived_stamp;
        if (!vouched) {
            const std::uint64_t stamp = common::next_event_stamp();
            struct statx sx;
            if (::statx(AT_FDCWD, path.c_str(), 0, identity_mask, &sx) == 0 &&
                identity_of(sx) == f->identity) {
                f->checked_stamp = stamp;
                vouched = true;
            }
        }
        if (vouched) {
            cache.touch(f);
            info = status_of(f->identity);
            out.lease = FileLease(f);
            out.path = std::move(path);
            return true;
        }
        // Changed, gone, or not reachable now: a fresh open decides.
        cache.discard(f);
    }

    FailedOpens& failures = loop_failed_opens();
    if (failures.find(path, arrived_stamp, error)) return false;
    std::uint64_t stamp = common::next_event_stamp();
    int fd = open_read_only(path);
    // Retried once only. Entries still in use leave the cache here but keep their descriptors
    // until released.
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && cache.size() > 0) {
        // The cache's descriptors go first when the process runs out.
        cache.discard_all();
        stamp = common::next_event_stamp();
        fd = open_read_only(path);
    }
    if (fd < 0) {
        // Saved first, since later calls may overwrite errno before it is tested again.
        const int err = errno;
        error = map_open_error(err, path);
        if (err != EMFILE && err != ENFILE) failures.remember(std::move(path), stamp, error);
        return false;
    }
    common::UniqueFd owned(fd);
    struct statx sx;
    // Queries the descriptor, not the path, so the identity belongs to the opened file even if the
    // path was replaced meanwhile.
    if (::statx(fd, "", AT_EMPTY_PATH, identity_mask, &sx) != 0) {
        error = {errno, classify_errno(errno)};
        return false;
    }
    const FileIdentity id = identity_of(sx);
    info = status_of(id);
    if (S_ISREG(id.mode)) {
        // The path is copied because out.path still needs it. When insert returns null, owned
        // keeps the descriptor and the request gets it directly, as it does for anything but a
        // regular file.
        if (CachedFile* f = cache.insert(path, owned, id, stamp)) {
            out.lease = FileLease(f);
            out.path = std::move(path);
            return true;
        }
    }
    out.fd = std::move(owned);
    out.path = std::move(path);
    return true;
}

}  // namespace fileserver
