#include "common/frame_pool.hpp"

#include <cstdlib>
#include <new>

namespace common {
namespace {

constexpr std::size_t granule = 16;
// As large as a connection's output buffer, the largest block taken per
// exchange.
constexpr std::size_t pooled_limit = 20480;
constexpr std::size_t class_count = pooled_limit / granule;

struct FreeBlock {
    FreeBlock* next;
};

// Slabs are never returned: blocks are reused through the free lists.
constexpr std::size_t slab_size = std::size_t{256} * 1024;

struct FreeLists {
    FreeBlock* heads[class_count] = {};
    char* slab = nullptr;
    std::size_t slab_left = 0;
};

thread_local FreeLists free_lists;

std::size_t class_of(std::size_t size) {
    return (size + granule - 1) / granule - 1;
}

}  // namespace

void* pool_allocate(std::size_t size) {
    if (size == 0) size = 1;
    if (size > pooled_limit) {
        void* p = std::malloc(size);
        if (p == nullptr) throw std::bad_alloc();
        return p;
    }
    std::size_t c = class_of(size);
    if (FreeBlock* b = free_lists.heads[c]) {
        free_lists.heads[c] = b->next;
        return b;
    }
    // Carve a fresh block from the thread's current slab: no per-block
    // malloc header, which matters for the frames of idle connections.
    const std::size_t block = (c + 1) * granule;
    if (free_lists.slab_left < block) {
        free_lists.slab = static_cast<char*>(std::malloc(slab_size));
        if (free_lists.slab == nullptr) throw std::bad_alloc();
        free_lists.slab_left = slab_size;
    }
    void* p = free_lists.slab;
    free_lists.slab += block;
    free_lists.slab_left -= block;
    return p;
}

void pool_free(void* block, std::size_t size) noexcept {
    if (block == nullptr) return;
    if (size == 0) size = 1;
    if (size > pooled_limit) {
        std::free(block);
        return;
    }
    std::size_t c = class_of(size);
    auto* b = static_cast<FreeBlock*>(block);
    b->next = free_lists.heads[c];
    free_lists.heads[c] = b;
}

}  // namespace common
