#pragma once
// path_hash: the hash by which a kept file is found, taken once per request
// and used both by the loop's own index (fileserver/kept_file_index) and by
// the directory of kept files, which takes its bucket from the low bits and
// its tag from the high ones.
//
// Eight bytes at a time, each folded into the state by one 64×64→128-bit
// multiply whose halves are added together by xor: a path of a site (40 to
// 80 bytes, most of them the root) costs a handful of multiplies, and every
// bit of the result depends on every byte. Only files that exist in the tree
// are ever kept, so clients cannot choose the keys that share a slot.

#include <cstdint>
#include <cstring>
#include <string_view>

namespace fileserver {

namespace path_hash_detail {

// The full product of two words (GCC and Clang on 64-bit targets).
__extension__ typedef unsigned __int128 WideProduct;

inline std::uint64_t fold(std::uint64_t a, std::uint64_t b) noexcept {
    const WideProduct product = static_cast<WideProduct>(a) * b;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

inline std::uint64_t load8(const char* p) noexcept {
    std::uint64_t w = 0;
    std::memcpy(&w, p, sizeof w);
    return w;
}

inline std::uint64_t load4(const char* p) noexcept {
    std::uint32_t w = 0;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// The bytes left after the whole words, as one word. Reading the last eight
// bytes of the path again (and shifting off those already folded) costs one
// load where copying 1 to 7 bytes would cost a call; the length, folded in
// first, tells apart paths that differ only by trailing zero bytes.
inline std::uint64_t last_word(const char* p, std::size_t n, std::size_t left) noexcept {
    if (n >= 8) return load8(p + left - 8) >> (64 - 8 * left);
    if (n >= 4) return load4(p) | (load4(p + n - 4) << 32);
    return static_cast<std::uint64_t>(static_cast<unsigned char>(p[0])) |
           static_cast<std::uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8 |
           static_cast<std::uint64_t>(static_cast<unsigned char>(p[n - 1])) << 16;
}

}  // namespace path_hash_detail

inline std::uint64_t path_hash(std::string_view path) noexcept {
    using path_hash_detail::fold;
    constexpr std::uint64_t seed = 0xa0761d6478bd642fULL;
    constexpr std::uint64_t step = 0xe7037ed1a0b428dbULL;
    constexpr std::uint64_t finish = 0x8ebc6af09c88c6e3ULL;
    const char* p = path.data();
    const std::size_t n = path.size();
    std::uint64_t h = seed ^ n;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        h = fold(h ^ path_hash_detail::load8(p + i), step);
    if (const std::size_t left = n - i; left > 0)
        h = fold(h ^ path_hash_detail::last_word(p + i, n, left), step);
    return fold(h ^ n, finish);
}

}  // namespace fileserver
