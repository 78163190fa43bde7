#include "common/byte_store.hpp"

#include <sys/mman.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace common {
namespace {

bool is_mapped(std::size_t capacity) {
    return capacity >= ByteStore::large_store_bytes;
}

constexpr std::size_t page_size = 4096;

std::size_t round_to_pages(std::size_t n) {
    return (n + page_size - 1) / page_size * page_size;
}

// Mappings of stores that were released, kept for the next large store on
// this thread: their pages are resident already, so a client that sends
// large heads one after another costs no page faults once warm. Bounded, so
// what a burst of large heads leaves behind is a small constant per thread.
struct SpareMappings {
    static constexpr std::size_t max_count = 4;
    static constexpr std::size_t max_bytes = std::size_t{8} << 20;
    std::array<std::pair<char*, std::size_t>, max_count> maps{};
    std::size_t count = 0;
    std::size_t bytes = 0;

    SpareMappings() = default;
    SpareMappings(const SpareMappings&) = delete;
    SpareMappings& operator=(const SpareMappings&) = delete;
    ~SpareMappings() {
        for (std::size_t i = 0; i < count; ++i)
            ::munmap(maps[i].first, maps[i].second);
    }
    bool keep(char* data, std::size_t capacity) {
        if (count == max_count || bytes + capacity > max_bytes) return false;
        maps[count++] = {data, capacity};
        bytes += capacity;
        return true;
    }
    std::pair<char*, std::size_t> take() {
        if (count == 0) return {nullptr, 0};
        const auto m = maps[--count];
        bytes -= m.second;
        return m;
    }
};
thread_local SpareMappings spare_mappings;

// The mapping moved or grown to size bytes, its first old_size kept.
// ThreadSanitizer does not see mremap: the range a mapping leaves keeps the
// accesses made there in its shadow, and the thread that maps the range
// next is reported as racing with them. Built for it, a mapping moves by a
// new mapping, a copy and an unmap, which it does see.
void* resize_mapping(void* data, std::size_t old_size, std::size_t size) {
#if defined(__SANITIZE_THREAD__)
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return p;
    std::memcpy(p, data, old_size < size ? old_size : size);
    ::munmap(data, old_size);
    return p;
#else
    return ::mremap(data, old_size, size, MREMAP_MAYMOVE);
#endif
}

// A mapping of at least want bytes (a multiple of the page size).
std::pair<char*, std::size_t> new_mapping(std::size_t want) {
    auto [data, capacity] = spare_mappings.take();
    if (data != nullptr) {
        if (capacity >= want) return {data, capacity};
        void* p = resize_mapping(data, capacity, want);
        if (p != MAP_FAILED) return {static_cast<char*>(p), want};
        ::munmap(data, capacity);
    }
    void* p = ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return {static_cast<char*>(p), want};
}

}  // namespace

ByteStore::~ByteStore() {
    release();
}

ByteStore::ByteStore(const ByteStore& other) {
    append(other.view());
}

ByteStore& ByteStore::operator=(const ByteStore& other) {
    if (this != &other) {
        clear();
        append(other.view());
    }
    return *this;
}

ByteStore::ByteStore(ByteStore&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ByteStore& ByteStore::operator=(ByteStore&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

void ByteStore::release() noexcept {
    if (data_ == nullptr) return;
    if (is_mapped(capacity_)) {
        if (!spare_mappings.keep(data_, capacity_)) ::munmap(data_, capacity_);
    } else {
        std::free(data_);
    }
    data_ = nullptr;
    size_ = capacity_ = 0;
}

void ByteStore::grow(std::size_t needed) {
    std::size_t want = capacity_ < 64 ? 64 : capacity_;
    while (want < needed)
        want *= 2;
    if (!is_mapped(want)) {
        void* p = std::realloc(data_, want);
        if (p == nullptr) throw std::bad_alloc();
        data_ = static_cast<char*>(p);
        capacity_ = want;
        return;
    }
    want = round_to_pages(want);
    if (is_mapped(capacity_)) {
        void* p = resize_mapping(data_, capacity_, want);
        if (p == MAP_FAILED) throw std::bad_alloc();
        data_ = static_cast<char*>(p);
        capacity_ = want;
        return;
    }
    const auto [p, capacity] = new_mapping(want);
    if (size_ > 0) std::memcpy(p, data_, size_);
    std::free(data_);
    data_ = p;
    capacity_ = capacity;
}

}  // namespace common
