#include "common/byte_store.hpp"

#include <sys/mman.h>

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
        ::munmap(data_, capacity_);
    } else {
        std::free(data_);
    }
    data_ = nullptr;
    size_ = capacity_ = 0;
}

void ByteStore::append(std::string_view bytes) {
    if (bytes.size() > capacity_ - size_) grow(size_ + bytes.size());
    if (!bytes.empty()) std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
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
    void* p = nullptr;
    if (is_mapped(capacity_)) {
        p = ::mremap(data_, capacity_, want, MREMAP_MAYMOVE);
        if (p == MAP_FAILED) throw std::bad_alloc();
    } else {
        p = ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        if (size_ > 0) std::memcpy(p, data_, size_);
        std::free(data_);
    }
    data_ = static_cast<char*>(p);
    capacity_ = want;
}

}  // namespace common
