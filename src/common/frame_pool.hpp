#pragma once
// Per-thread free lists for small fixed-size blocks: coroutine frames and the
// per-request exchange objects. Every block is freed on the thread that
// allocated it (a connection never leaves its loop), so no lock is needed and
// a steady stream of requests allocates nothing from the general heap.

#include <cstddef>

namespace common {

void* pool_allocate(std::size_t size);
void pool_free(void* block, std::size_t size) noexcept;

}  // namespace common
