#pragma once
// KeptFileDirectory: where any loop finds the files that the other loops
// keep open, so that the server as a whole keeps as many distinct files as
// its share of the descriptor limit allows instead of every loop keeping
// its own copy of the same popular ones.
//
// Who owns what. Each kept file (CachedFile) belongs to the loop that
// opened it: only that loop opens, evicts, lists and unlists it and fills
// its fields, and it fills them only while the slot is not alive. The slots
// come from the owner's pool and are never given back to the heap, so their
// memory stays valid for any thread that finds one, even long after it was
// let go. Another loop may use an owner's entry for one answer under a
// hold. A slot's state and its holds share one atomic word (life):
//
//   user                                    owner (to retire an entry)
//   w = life += 1                           unlist it
//   state(w) alive: read fd, path,          w = life: state alive → dying
//     identity, use them; else let go       holds(w) == 0: claim the close
//   ...answer...
//   w = life -= 1
//   w was (dying, 1): claim the close
//
//   claim the close: CAS life (dying, 0) → (closing, 0); the winner closes
//   fd, then sets the state closed. The owner fills the slot again only
//   after it saw "closed".
//
// Every change of the word is a read-modify-write, so all of them fall in
// one order. A user whose increment found the slot alive holds it until its
// decrement; the close is claimed only from "dying with no hold" as one
// value, which cannot be seen while any such user is there; a user who
// comes later finds "dying" (or later) and reads nothing. Whoever makes
// the last move of the two (the owner's retire, or the last hold's
// release) claims the close, so a retired entry is closed as soon as its
// last user lets go, on whichever loop that is, and exactly once; a deleted
// file is never pinned by a kept entry longer than the idle sweep allows.
// The acquire and release halves of these operations order a user's reads
// of the fields before the close and the refill, and the owner's writes of
// the fields before any user's reads.
//
// Freshness does not travel: the instants that vouch for an entry are its
// owner's. A user on another loop always queries the path's status and uses
// the descriptor only when the identity is the same, and never moves the
// entry's checked instant; it only sets used_elsewhere, which the owner
// counts as a use when it evicts and sweeps.
//
// The directory itself is a table of words in buckets of one cache line;
// each word lists one slot (its address and a tag from the path's hash),
// 0 when free. The owner lists an entry by a CAS into a free word of the
// path's bucket and unlists it by clearing that word; a full bucket leaves
// the entry unlisted, private to its loop.

#include <sys/resource.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fileserver/file_lease.hpp"

namespace fileserver {

class KeptFileDirectory {
public:
    static constexpr std::size_t bucket_words = 8;

    // For about this many kept entries in all.
    explicit KeptFileDirectory(std::size_t entries);
    ~KeptFileDirectory();
    KeptFileDirectory(const KeptFileDirectory&) = delete;
    KeptFileDirectory& operator=(const KeptFileDirectory&) = delete;

    // Lists an alive entry under the hash of its path (path_hash); false when the bucket
    // is full (the entry stays private). The owner's thread.
    bool list(CachedFile* f, std::uint64_t hash);
    // Takes an entry out of the directory, if it is listed. The owner's thread.
    static void unlist(CachedFile* f);

    // An alive entry of another owner than self for exactly this path, held
    // for the caller (FileLease::held_elsewhere), for which accept (given
    // the entry's identity) says yes; null when there is none.
    template <class Accept>
    CachedFile* find(std::string_view path, std::uint64_t hash, const OpenFileCache* self,
                     Accept&& accept);

    std::size_t buckets() const { return mask_ + 1; }

private:
    std::atomic<std::uint64_t>* bucket(std::uint64_t hash) const {
        return &words_[(hash & mask_) * bucket_words];
    }
    static std::uint64_t tag_of(std::uint64_t hash) { return (hash >> 41) & ((1U << 23) - 1); }
    static CachedFile* slot_of(std::uint64_t word) {
        // The word is where the slot is: the cast is the point of it.
        // NOLINTNEXTLINE(performance-no-int-to-ptr)
        return reinterpret_cast<CachedFile*>((word & ((std::uint64_t{1} << 41) - 1)) << 6);
    }
    static std::uint64_t word_tag(std::uint64_t word) { return word >> 41; }

    std::atomic<std::uint64_t>* words_ = nullptr;
    std::size_t mask_ = 0;
};

KeptState state_of(const CachedFile* f) noexcept;
// Makes a free or closed slot alive, once its fields are filled. The
// owner's thread.
void make_alive(CachedFile* f) noexcept;
// Takes a hold on f for another loop's request: true when f was alive at
// that moment (its fields may be read until let_go_of_hold), false when it
// was not (the hold is given back at once).
bool take_hold(CachedFile* f) noexcept;
// Retires an entry its owner unlisted and no own request uses: closed now
// when no other loop holds it, else by the last to let go. The owner's
// thread.
void retire_kept(CachedFile* f) noexcept;

template <class Accept>
CachedFile* KeptFileDirectory::find(std::string_view path, std::uint64_t hash,
                                    const OpenFileCache* self, Accept&& accept) {
    std::atomic<std::uint64_t>* words = bucket(hash);
    const std::uint64_t tag = tag_of(hash);
    for (std::size_t i = 0; i < bucket_words; ++i) {
        const std::uint64_t w = words[i].load(std::memory_order_acquire);
        if (w == 0 || word_tag(w) != tag) continue;
        CachedFile* f = slot_of(w);
        if (!take_hold(f)) continue;
        if (f->owner != self && f->path == path && accept(f->identity)) {
            // Written only when it changes: most uses find it set already.
            if (!f->used_elsewhere.load(std::memory_order_relaxed))
                f->used_elsewhere.store(true, std::memory_order_relaxed);
            return f;
        }
        let_go_of_hold(f);
    }
    return nullptr;
}

// The directory of the server's loops: made at the first call, sized from
// the soft descriptor limit then.
KeptFileDirectory& server_kept_files();

}  // namespace fileserver
