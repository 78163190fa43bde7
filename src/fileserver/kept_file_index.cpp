#include "fileserver/kept_file_index.hpp"

#include <utility>

namespace fileserver {
namespace {

constexpr std::size_t smallest_table = 16;

}  // namespace

void KeptFileIndex::place(const Slot& s) {
    std::size_t i = s.hash & mask_;
    while (slots_[i].file != nullptr)
        i = (i + 1) & mask_;
    slots_[i] = s;
}

void KeptFileIndex::grow() {
    std::vector<Slot> old = std::exchange(
        slots_, std::vector<Slot>(slots_.empty() ? smallest_table : slots_.size() * 2));
    mask_ = slots_.size() - 1;
    for (const Slot& s : old) {
        if (s.file != nullptr) place(s);
    }
}

void KeptFileIndex::add(CachedFile* f) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    place({f->hash, f});
    ++size_;
}

void KeptFileIndex::remove(const CachedFile* f) {
    std::size_t hole = f->hash & mask_;
    while (slots_[hole].file != f)
        hole = (hole + 1) & mask_;
    // Every slot of the run after the hole moves into it unless its home
    // lies after the hole (cyclically), where a lookup would not pass the
    // hole on the way to it.
    for (std::size_t j = (hole + 1) & mask_; slots_[j].file != nullptr; j = (j + 1) & mask_) {
        const std::size_t home = slots_[j].hash & mask_;
        if (((j - home) & mask_) >= ((j - hole) & mask_)) {
            slots_[hole] = slots_[j];
            hole = j;
        }
    }
    slots_[hole] = Slot{};
    --size_;
}

}  // namespace fileserver
