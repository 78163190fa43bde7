#pragma once
// Strict reading of decimal numbers from request and configuration text.
//
// Only the bytes 0-9 are digits (no white space, no locale), leading zeros
// are allowed in any number, and a value past the caller's bound is refused
// while it is read, so no digit string, however long, can overflow.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace common {

// The value of text when it is one or more digits and nothing else, and that
// value is at most max; nullopt otherwise.
std::optional<std::uint64_t> parse_decimal(
    std::string_view text, std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

// An optional "+" or "-" and then digits as above, when the value lies in
// [min, max]. "-0" is zero.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text, std::int64_t min,
                                                 std::int64_t max);

// How many digits text starts with, counting at most limit of them.
constexpr std::size_t leading_digits(std::string_view text,
                                     std::size_t limit = std::string_view::npos) {
    std::size_t n = 0;
    while (n < text.size() && n < limit && text[n] >= '0' && text[n] <= '9')
        ++n;
    return n;
}

}  // namespace common
