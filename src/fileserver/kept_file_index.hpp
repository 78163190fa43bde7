#pragma once
// KeptFileIndex: how one loop finds the files it keeps by path. A flat table
// of slots, each the path's hash and the entry, a power of two of them, at
// most half full; a path's home is its hash's low bits and a lookup reads on
// from there to the first empty slot (linear probing). A hit thus costs one
// line of the table, most often, and one compare of the entry's path; no
// node is made or freed per entry.
//
// Removal shifts back the slots that follow instead of leaving a marker, so
// a table under constant eviction never fills with dead slots and a miss
// still ends at the first empty one.
//
//   slots  … [a home 4] [b home 4] [c home 5] [ ] …     remove a:
//            … [b home 4] [c home 5] [ ]       …        b and c move back,
//                                                       each still at or
//                                                       after its home
//
// The owner's thread only; the other loops find entries through the
// directory of kept files.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fileserver/file_lease.hpp"

namespace fileserver {

class KeptFileIndex {
public:
    // The entry for exactly this path (hash: path_hash of it), or null.
    CachedFile* find(std::string_view path, std::uint64_t hash) const {
        if (slots_.empty()) return nullptr;
        for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.file == nullptr) return nullptr;
            if (s.hash == hash && s.file->path == path) return s.file;
        }
    }
    // Adds an entry (its path and hash filled) whose path has none yet.
    void add(CachedFile* f);
    // Takes out an entry that was added.
    void remove(const CachedFile* f);
    std::size_t size() const { return size_; }
    std::size_t slots() const { return slots_.size(); }

private:
    struct Slot {
        std::uint64_t hash = 0;
        CachedFile* file = nullptr;
    };
    void place(const Slot& s);
    void grow();

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
};

}  // namespace fileserver
