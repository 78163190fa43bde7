#include "fileserver/kept_file_directory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <new>

#include "common/file_calls.hpp"

namespace fileserver {
namespace {

constexpr std::uint64_t in_state(KeptState s) {
    return static_cast<std::uint64_t>(s) << 32;
}

KeptState state_in(std::uint64_t life) {
    return static_cast<KeptState>(life >> 32);
}

std::uint64_t holds_in(std::uint64_t life) {
    return life & 0xffffffffU;
}

// Closes f's descriptor when it is dying and nobody holds it; the CAS claims
// the close for one thread, whoever gets here.
void close_if_unheld(CachedFile* f) noexcept {
    std::uint64_t expected = in_state(KeptState::dying);
    if (!f->life.compare_exchange_strong(expected, in_state(KeptState::closing),
                                         std::memory_order_acq_rel, std::memory_order_relaxed))
        return;
    common::close_descriptor(f->fd);
    // Holds that come meanwhile find the slot not alive and only count.
    f->life.fetch_add(in_state(KeptState::closed) - in_state(KeptState::closing),
                      std::memory_order_release);
}

}  // namespace

KeptFileDirectory::~KeptFileDirectory() {
    ::munmap(words_, buckets() * bucket_words * sizeof(std::atomic<std::uint64_t>));
}

KeptFileDirectory::KeptFileDirectory(std::size_t entries) {
    // Twice the words there are entries, so that few buckets fill up.
    const std::size_t wanted = std::bit_ceil(entries < 256 ? std::size_t{512} : entries * 2);
    const std::size_t buckets = wanted / bucket_words;
    mask_ = buckets - 1;
    // Mapped, not allocated: the pages of buckets never used cost no memory.
    void* p = ::mmap(nullptr, wanted * sizeof(std::atomic<std::uint64_t>), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    words_ = new (p) std::atomic<std::uint64_t>[wanted];
}

bool KeptFileDirectory::list(CachedFile* f, std::uint64_t hash) {
    const auto address = reinterpret_cast<std::uintptr_t>(f);
    // The word holds 41 bits of a 64-byte aligned address: user addresses
    // below 2^47, as x86-64 and most 48-bit systems give by default.
    if ((address >> 47) != 0 || (address & 63) != 0) return false;
    const std::uint64_t w = (tag_of(hash) << 41) | (address >> 6);
    std::atomic<std::uint64_t>* words = bucket(hash);
    for (std::size_t i = 0; i < bucket_words; ++i) {
        std::uint64_t empty = 0;
        if (words[i].load(std::memory_order_relaxed) == 0 &&
            words[i].compare_exchange_strong(empty, w)) {
            f->listed_at = &words[i];
            return true;
        }
    }
    return false;
}

void KeptFileDirectory::unlist(CachedFile* f) {
    if (f->listed_at == nullptr) return;
    // Only the owner ever clears its own word, and nobody else writes a word
    // that is not 0. No fence is wanted: a loop that still reads the old
    // word takes a hold, and the hold's own order says what it may read.
    f->listed_at->store(0, std::memory_order_release);
    f->listed_at = nullptr;
}

KeptState state_of(const CachedFile* f) noexcept {
    return state_in(f->life.load(std::memory_order_acquire));
}

void make_alive(CachedFile* f) noexcept {
    // Only the owner moves a slot out of "free" or "closed"; holds that come
    // meanwhile change only the low half.
    const KeptState was = state_of(f);
    f->life.fetch_add(in_state(KeptState::alive) - in_state(was), std::memory_order_release);
}

bool take_hold(CachedFile* f) noexcept {
    if (state_in(f->life.fetch_add(1, std::memory_order_acquire)) == KeptState::alive) return true;
    let_go_of_hold(f);
    return false;
}

void let_go_of_hold(CachedFile* f) noexcept {
    if (f->life.fetch_sub(1, std::memory_order_acq_rel) == in_state(KeptState::dying) + 1)
        close_if_unheld(f);
}

void retire_kept(CachedFile* f) noexcept {
    KeptFileDirectory::unlist(f);
    const std::uint64_t was = f->life.fetch_add(
        in_state(KeptState::dying) - in_state(KeptState::alive), std::memory_order_acq_rel);
    if (holds_in(was) == 0) close_if_unheld(f);
}

KeptFileDirectory& server_kept_files() {
    // Never destroyed: loops still running while the process ends may look.
    static KeptFileDirectory* directory = [] {
        rlimit limit{};
        const rlim_t soft = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 0;
        return new KeptFileDirectory(static_cast<std::size_t>(soft / 2));
    }();
    return *directory;
}

}  // namespace fileserver
