#pragma once
// KeptFileDirectory: where any loop finds the files that the other loops
// keep open, so that the server as a whole keeps as many distinct files as
// its share of the descriptor limit allows instead of every loop keeping
// its own copy of the same popular ones.
//
// Who owns what. Each kept file (CachedFile) belongs to the loop that
// opened it: only that loop opens, closes, evicts, lists and unlists it and
// fills its fields, and it does so only while the slot is not alive. The
// slots come from the owner's pool and are never given back to the heap,
// so their memory stays valid for any thread that finds one, even long
// after it was let go. Another loop may use an owner's entry for one answer
// under a hold:
//
//   user                                    owner (to retire an entry)
//   holds.fetch_add(1)                      unlist it; state = dying
//   s = state                               h = holds
//   s alive: read fd, path, identity        h == 0: close fd (CAS dying→closed)
//   ...answer...                            else the last user closes it
//   holds.fetch_sub(1); if it was the last
//     and state is dying and holds is 0:
//     close fd (CAS dying→closed)
//
// All of these are sequentially consistent, so of a user's increment and
// load and the owner's store and load, at least one side sees the other:
// either the owner sees the hold and leaves the descriptor open, or the user
// sees "dying" and reads nothing. A user that saw "alive" holds the slot
// until it lets go, and the owner writes the slot's fields again only after
// seeing it "closed", which happens only once holds came back to 0 after
// the state turned "dying"; the close is made by whoever wins the CAS, once.
// A retired entry is thus closed as soon as its last user lets go, on
// whichever loop that is; a deleted file is never pinned by a kept entry
// longer than the idle sweep allows.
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

    // Lists an alive entry under the hash of its path; false when the bucket
    // is full (the entry stays private). The owner's thread.
    bool list(CachedFile* f, std::size_t hash);
    // Takes an entry out of the directory, if it is listed. The owner's thread.
    static void unlist(CachedFile* f);

    // An alive entry of another owner than self for exactly this path, held
    // for the caller (FileLease::held_elsewhere), for which accept (given
    // the entry's identity) says yes; null when there is none.
    template <class Accept>
    CachedFile* find(std::string_view path, std::size_t hash, const OpenFileCache* self,
                     Accept&& accept);

    std::size_t buckets() const { return mask_ + 1; }

private:
    std::atomic<std::uint64_t>* bucket(std::size_t hash) const {
        return &words_[(hash & mask_) * bucket_words];
    }
    static std::uint64_t tag_of(std::size_t hash) { return (hash >> 41) & ((1U << 23) - 1); }
    static CachedFile* slot_of(std::uint64_t word) {
        // The word is where the slot is: the cast is the point of it.
        // NOLINTNEXTLINE(performance-no-int-to-ptr)
        return reinterpret_cast<CachedFile*>((word & ((std::uint64_t{1} << 41) - 1)) << 6);
    }
    static std::uint64_t word_tag(std::uint64_t word) { return word >> 41; }

    std::atomic<std::uint64_t>* words_ = nullptr;
    std::size_t mask_ = 0;
};

// Takes a hold on f for another loop's request: true when f was alive at
// that moment (its fields may be read until let_go_of_hold), false when it
// was not (the hold is given back at once).
bool take_hold(CachedFile* f) noexcept;
// Retires an entry its owner unlisted and no own request uses: closed now
// when no other loop holds it, else by the last to let go. The owner's
// thread.
void retire_kept(CachedFile* f) noexcept;

template <class Accept>
CachedFile* KeptFileDirectory::find(std::string_view path, std::size_t hash,
                                    const OpenFileCache* self, Accept&& accept) {
    std::atomic<std::uint64_t>* words = bucket(hash);
    const std::uint64_t tag = tag_of(hash);
    for (std::size_t i = 0; i < bucket_words; ++i) {
        const std::uint64_t w = words[i].load(std::memory_order_acquire);
        if (w == 0 || word_tag(w) != tag) continue;
        CachedFile* f = slot_of(w);
        if (!take_hold(f)) continue;
        if (f->owner != self && f->path == path && accept(f->identity)) {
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
