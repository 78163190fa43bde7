#include "fileserver/open_file_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <new>
#include <utility>

#include "common/file_calls.hpp"
#include "common/task.hpp"
#include "http/kept_descriptors.hpp"
#include "http/loop_timer.hpp"

namespace fileserver {
namespace {

bool is_descriptor_shortage(int err) {
    return err == EMFILE || err == ENFILE;
}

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
    st.identity = id;
    return st;
}

// Slots are made in chunks and never given back to the heap: another loop
// may look at a slot it found in the directory at any time. The slots of a
// cache that ends go to the next cache that needs some.
struct SlotStore {
    std::mutex mutex;
    std::vector<void*> chunks;  // keeps them reachable for leak checkers
    std::vector<CachedFile*> spare;
};

SlotStore& slot_store() {
    static auto* store = new SlotStore;
    return *store;
}

constexpr std::size_t smallest_chunk = 16;
constexpr std::size_t largest_chunk = 4096;

std::atomic<std::uint64_t> kept_file_ids_taken{0};
constexpr std::uint64_t kept_file_id_block = 4096;

// Closes the entries that stay unused, while there are any.
common::Detached sweep_while_held(OpenFileCache& cache) {
    cache.sweeper_running = true;
    while (cache.size() > 0 || cache.retiring() > 0) {
        co_await http::sleep_on_loop(sweep_period);
        cache.sweep();
    }
    cache.sweeper_running = false;
}

// O_NONBLOCK: opening a named pipe without a writer would otherwise hold the
// whole event loop, not just this request. Regular files and directories
// read the same either way.
int open_read_only(const std::string& path) {
    return common::open_path(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

}  // namespace

std::size_t kept_file_share(rlim_t descriptor_limit, std::size_t loops) {
    // Beyond this a loop's entries cost more memory than their opens would
    // cost time.
    constexpr rlim_t most_per_loop = 1 << 20;
    if (loops == 0) loops = 1;
    const rlim_t share = descriptor_limit / 2 / loops;
    return static_cast<std::size_t>(share < most_per_loop ? share : most_per_loop);
}

OpenFileCache::~OpenFileCache() {
    // Ends with its thread, when no request of its own is left.
    for (CachedFile* f = oldest_; f != nullptr; f = f->newer)
        f->users = 0;
    discard_all();
    std::lock_guard lock(slot_store().mutex);
    auto& spare = slot_store().spare;
    spare.insert(spare.end(), free_.begin(), free_.end());
    spare.insert(spare.end(), retired_.begin(), retired_.end());
}

CachedFile* OpenFileCache::take_slot() {
    if (free_.empty()) reclaim_retired();
    if (free_.empty()) {
        const std::size_t count = std::clamp(slots_, smallest_chunk, largest_chunk);
        SlotStore& store = slot_store();
        std::lock_guard lock(store.mutex);
        std::size_t taken = 0;
        while (taken < count && !store.spare.empty()) {
            CachedFile* f = store.spare.back();
            store.spare.pop_back();
            // A slot of an ended cache may still be held elsewhere.
            const KeptState state = state_of(f);
            (state == KeptState::free || state == KeptState::closed ? free_ : retired_)
                .push_back(f);
            ++taken;
        }
        if (taken == 0) {
            void* chunk =
                ::operator new (count * sizeof(CachedFile), std::align_val_t{alignof(CachedFile)});
            store.chunks.push_back(chunk);
            auto* slots = static_cast<CachedFile*>(chunk);
            for (std::size_t i = count; i-- > 0;)
                free_.push_back(new (&slots[i]) CachedFile);
            taken = count;
        }
        slots_ += taken;
        if (free_.empty()) reclaim_retired();
        if (free_.empty()) return take_slot();
    }
    CachedFile* f = free_.back();
    free_.pop_back();
    return f;
}

void OpenFileCache::reclaim_retired() {
    std::erase_if(retired_, [this](CachedFile* f) {
        if (state_of(f) != KeptState::closed) return false;
        free_.push_back(f);
        return true;
    });
}

bool OpenFileCache::worth_a_copy(const CachedFile* f) {
    UseElsewhere& u = uses_elsewhere_[(reinterpret_cast<std::uintptr_t>(f) / alignof(CachedFile)) %
                                      uses_elsewhere_.size()];
    if (u.slot != f || u.tick != tick_) u = {f, tick_, 0};
    return ++u.count > copy_after_uses;
}

void OpenFileCache::retire(CachedFile* f) {
    retire_kept(f);
    (state_of(f) == KeptState::closed ? free_ : retired_).push_back(f);
}

void let_go_of_discarded(CachedFile* f) noexcept {
    f->owner->retire(f);
}

CachedFile* OpenFileCache::insert(std::string_view path, std::uint64_t hash, common::UniqueFd& fd,
                                  const FileIdentity& identity, common::LoopInstant checked) {
    if (index_.size() >= capacity_) {
        // Make room by the least recently used entry no request holds.
        // An entry another loop used since it was last passed over gets a
        // second chance, once per lap.
        CachedFile* victim = oldest_;
        std::size_t chances = index_.size();
        while (victim != nullptr) {
            if (victim->users != 0) {
                victim = victim->newer;
                continue;
            }
            if (chances == 0 || !victim->used_elsewhere.load(std::memory_order_relaxed)) break;
            --chances;
            victim->used_elsewhere.store(false, std::memory_order_relaxed);
            CachedFile* newer = victim->newer;
            touch(victim);
            if (newer != nullptr) victim = newer;
        }
        if (victim == nullptr) return nullptr;
        discard(victim);
    }
    CachedFile* f = take_slot();
    // The slot is not alive: nobody else reads these fields now.
    f->fd = fd.release();
    f->path.assign(path);
    f->hash = hash;
    f->identity = identity;
    if (ids_left_ == 0) {
        next_id_ = kept_file_ids_taken.fetch_add(kept_file_id_block, std::memory_order_relaxed) + 1;
        ids_left_ = kept_file_id_block;
    }
    f->id = next_id_++;
    --ids_left_;
    f->owner = this;
    f->checked = checked;
    f->last_used_tick = tick_;
    f->users = 0;
    f->in_cache = true;
    f->newer = nullptr;
    f->used_elsewhere.store(false, std::memory_order_relaxed);
    make_alive(f);
    index_.add(f);
    if (directory_ != nullptr) directory_->list(f, hash);
    f->older = newest_;
    if (newest_ != nullptr) newest_->newer = f;
    newest_ = f;
    if (oldest_ == nullptr) oldest_ = f;
    http::note_kept_descriptors(index_.size());
    if (!sweeper_running && http::on_event_loop()) sweep_while_held(*this);
    return f;
}

void OpenFileCache::unlink(CachedFile* f) {
    (f->newer != nullptr ? f->newer->older : newest_) = f->older;
    (f->older != nullptr ? f->older->newer : oldest_) = f->newer;
    f->newer = nullptr;
    f->older = nullptr;
}

void OpenFileCache::touch(CachedFile* f) {
    f->last_used_tick = tick_;
    if (f == newest_) return;
    unlink(f);
    f->older = newest_;
    newest_->newer = f;
    newest_ = f;
}

void OpenFileCache::discard(CachedFile* f) {
    if (!f->in_cache) return;
    index_.remove(f);
    unlink(f);
    f->in_cache = false;
    KeptFileDirectory::unlist(f);
    if (f->users == 0) retire(f);
    http::note_kept_descriptors(index_.size());
}

void OpenFileCache::discard_all() {
    while (oldest_ != nullptr)
        discard(oldest_);
}

void OpenFileCache::sweep() {
    ++tick_;
    reclaim_retired();
    // Oldest first; the walk ends at the first entry used lately, as every
    // entry after it was used later still. Entries in use are passed over:
    // they are as few as the requests in flight. One another loop used
    // counts as used now.
    for (CachedFile* f = oldest_; f != nullptr;) {
        CachedFile* newer = f->newer;
        if (tick_ - f->last_used_tick < idle_sweeps) break;
        if (f->used_elsewhere.load(std::memory_order_relaxed)) {
            f->used_elsewhere.store(false, std::memory_order_relaxed);
            touch(f);
        } else if (f->users == 0) {
            discard(f);
        }
        f = newer;
    }
}

bool FailedOpens::find(std::string_view path, std::optional<common::LoopInstant> moment,
                       OpenError& error) const {
    if (!moment) return false;
    for (const Entry& e : entries_) {
        if (moment->is_before(e.opened) && e.path == path) {
            error = e.error;
            return true;
        }
    }
    return false;
}

void FailedOpens::remember(std::string_view path, common::LoopInstant opened,
                           const OpenError& error) {
    Entry& e = entries_[next_];
    next_ = (next_ + 1) % capacity;
    e.path.assign(path);
    e.opened = opened;
    e.error = error;
}

FailedOpens& loop_failed_opens() {
    thread_local FailedOpens failures;
    return failures;
}

OpenFileCache& loop_file_cache() {
    thread_local OpenFileCache cache = [] {
        // Made on a loop's thread at its first request, when every loop is made.
        http::set_release_kept([] { loop_file_cache().discard_all(); });
        rlimit limit{};
        const rlim_t soft = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 0;
        return OpenFileCache(kept_file_share(soft, http::loop_count()), &server_kept_files());
    }();
    return cache;
}

bool open_with_status(const DocumentRoot& root, std::string_view name,
                      std::optional<common::LoopInstant> moment, ServedFile& out, FileStatus& info,
                      OpenError& error) {
    // Joined into the loop's one buffer: a request answered from the cache
    // then makes no string of its own.
    thread_local std::string joined;
    const std::string& path = joined;
    root.full_path_into(name, joined);
    // The kernel takes paths as C strings: a zero byte inside one is refused
    // the way the system refuses any path it cannot represent.
    if (path.find('\0') != std::string::npos) {
        error = map_open_error(EINVAL, path);
        return false;
    }
    OpenFileCache& cache = loop_file_cache();
    CachedFile* const last = cache.newest_for(path);
    const std::uint64_t hash = last != nullptr ? last->hash : path_hash(path);
    if (CachedFile* f = last != nullptr ? last : cache.find(path, hash)) {
        bool vouched = moment && moment->is_before(f->checked);
        if (!vouched) {
            const common::LoopInstant checked = common::LoopInstant::before_check();
            struct statx sx;
            if (::statx(AT_FDCWD, f->path.c_str(), 0, identity_mask, &sx) == 0 &&
                identity_of(sx) == f->identity) {
                f->checked = checked;
                vouched = true;
            }
        }
        if (vouched) {
            cache.touch(f);
            info = status_of(f->identity);
            out.lease = FileLease(f);
            return true;
        }
        // Changed, gone, or not reachable now: a fresh open decides.
        cache.discard(f);
    }

    FailedOpens& failures = loop_failed_opens();
    if (failures.find(path, moment, error)) return false;
    // Another loop's descriptor, for a status query of the path made now:
    // the other loop's instants say nothing about this request.
    {
        struct statx sx;
        bool queried = false;
        bool found = false;
        const auto same_file = [&](const FileIdentity& kept) {
            if (!queried) {
                queried = true;
                found = ::statx(AT_FDCWD, path.c_str(), 0, identity_mask, &sx) == 0;
            }
            return found && identity_of(sx) == kept;
        };
        if (CachedFile* f = cache.find_elsewhere(path, hash, same_file)) {
            info = status_of(f->identity);
            out.lease = FileLease::held_elsewhere(f);
            return true;
        }
    }
    common::LoopInstant opened = common::LoopInstant::before_check();
    int fd = open_read_only(path);
    if (fd < 0 && is_descriptor_shortage(errno) && cache.size() > 0) {
        // This loop's kept descriptors go first when the process runs out;
        // other loops' only after (open_after_giving_way).
        cache.discard_all();
        opened = common::LoopInstant::before_check();
        fd = open_read_only(path);
    }
    if (fd < 0) {
        const int err = errno;
        error = map_open_error(err, path);
        if (!is_descriptor_shortage(err)) failures.remember(path, opened, error);
        return false;
    }
    common::UniqueFd owned(fd);
    struct statx sx;
    if (::statx(fd, "", AT_EMPTY_PATH, identity_mask, &sx) != 0) {
        error = {errno, classify_errno(errno)};
        return false;
    }
    const FileIdentity id = identity_of(sx);
    info = status_of(id);
    if (S_ISREG(id.mode)) {
        if (CachedFile* f = cache.insert(path, hash, owned, id, opened)) {
            out.lease = FileLease(f);
            return true;
        }
    }
    out.fd = std::move(owned);
    out.own_path = path;
    return true;
}

common::Task<bool> open_after_giving_way(const DocumentRoot& root, std::string_view name,
                                         std::optional<common::LoopInstant> moment, ServedFile& out,
                                         FileStatus& info, OpenError& error) {
    if (!is_descriptor_shortage(error.err)) co_return false;
    const bool gave_way = co_await http::kept_descriptors_give_way();
    if (!gave_way) co_return false;
    co_return open_with_status(root, name, moment, out, info, error);
}

}  // namespace fileserver
