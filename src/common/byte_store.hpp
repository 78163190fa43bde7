#pragma once
// ByteStore: a growable run of bytes whose resident memory follows its size.
//
// Small stores live on the heap and double as a string would. From
// large_store_bytes on, a store is a private mapping of its own that grows
// by mremap: the kernel moves the pages instead of copying them, and pages
// the store has not yet written are not resident, so however the capacity
// runs ahead, a store holding n bytes costs about n bytes of memory. (Heap
// blocks this large would not: once a large block is freed the allocator
// serves later ones from its heap, where every doubling leaves the old block
// resident for whoever comes next.) A few released mappings, at most 8 MiB,
// are kept per thread for the next large store, so that large heads one
// after another do not fault their pages in anew each time.
//
//   data()                      size()                      capacity()
//   |--------- bytes -----------|--- reserved, untouched ---|

#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>

namespace common {

class ByteStore {
public:
    static constexpr std::size_t large_store_bytes = std::size_t{64} * 1024;

    ByteStore() = default;
    ~ByteStore();
    ByteStore(const ByteStore& other);
    ByteStore& operator=(const ByteStore& other);
    ByteStore(ByteStore&& other) noexcept;
    ByteStore& operator=(ByteStore&& other) noexcept;
    // Exchanges the bytes and the memory of two stores: no copy, no release.
    void swap(ByteStore& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

    const char* data() const { return data_; }
    char* data() { return data_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    std::string_view view() const { return {data_, size_}; }

    void append(std::string_view bytes) {
        if (bytes.size() > capacity_ - size_) grow(size_ + bytes.size());
        copy(data_ + size_, bytes.data(), bytes.size());
        size_ += bytes.size();
    }
    void push_back(char c) { append(std::string_view(&c, 1)); }
    // Drops the bytes from n on (n <= size()).
    void truncate(std::size_t n) { size_ = n; }
    // Empties the store and keeps its memory, for the next use.
    void clear() { size_ = 0; }

private:
    // A head appends many pieces of a dozen bytes: those are copied with
    // fixed-size moves that overlap, which the compiler inlines, instead of
    // a call to memcpy.
    static void copy(char* to, const char* from, std::size_t n) {
        if (n >= 8 && n <= 16) {
            std::memcpy(to, from, 8);
            std::memcpy(to + n - 8, from + n - 8, 8);
        } else if (n >= 4 && n < 8) {
            std::memcpy(to, from, 4);
            std::memcpy(to + n - 4, from + n - 4, 4);
        } else if (n > 0) {
            std::memcpy(to, from, n);
        }
    }
    void grow(std::size_t needed);
    void release() noexcept;

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace common
