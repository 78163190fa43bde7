#pragma once
// ByteClass: a 256-entry membership table for one class of bytes, built at
// compile time from letters and digits plus a literal list of extra bytes.

#include <array>
#include <cstddef>
#include <string_view>

namespace common {

using ByteClass = std::array<bool, 256>;

constexpr ByteClass make_byte_class(bool letters_and_digits, std::string_view extra) {
    ByteClass t{};
    if (letters_and_digits) {
        for (std::size_t c = 'A'; c <= 'Z'; ++c)
            t[c] = true;
        for (std::size_t c = 'a'; c <= 'z'; ++c)
            t[c] = true;
        for (std::size_t c = '0'; c <= '9'; ++c)
            t[c] = true;
    }
    for (char c : extra)
        t[static_cast<unsigned char>(c)] = true;
    return t;
}

constexpr std::size_t count_members(const ByteClass& t) {
    std::size_t n = 0;
    for (bool b : t)
        n += b ? 1 : 0;
    return n;
}

}  // namespace common
