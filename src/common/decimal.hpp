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
// value is at most max; nullopt otherwise. Inline so that a caller's bound is
// a constant in the loop: numbers in heads are read per request.
constexpr std::optional<std::uint64_t> parse_decimal(
    std::string_view text, std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
    if (text.empty()) return std::nullopt;
    const std::uint64_t max_tenth = max / 10;
    const std::uint64_t max_last = max % 10;
    std::uint64_t value = 0;
    for (char c : text) {
        const unsigned digit = static_cast<unsigned char>(c) - unsigned{'0'};
        if (digit > 9) return std::nullopt;
        // value * 10 + digit > max, written so that nothing can wrap.
        if (value > max_tenth || (value == max_tenth && digit > max_last)) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// An optional "+" or "-" and then digits as above, when the value lies in
// [min, max]. "-0" is zero.
constexpr std::optional<std::int64_t> parse_signed_decimal(std::string_view text, std::int64_t min,
                                                           std::int64_t max) {
    const bool negative = !text.empty() && text.front() == '-';
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    // The magnitude a value of this sign may have; the most negative one is
    // one more than the largest positive.
    const std::uint64_t bound = negative ? (min >= 0 ? 0 : 0 - static_cast<std::uint64_t>(min))
                                         : (max < 0 ? 0 : static_cast<std::uint64_t>(max));
    const std::optional<std::uint64_t> magnitude = parse_decimal(text, bound);
    if (!magnitude) return std::nullopt;
    // Two's complement wrap gives the exact value, also for the most negative.
    const auto value = static_cast<std::int64_t>(negative ? 0 - *magnitude : *magnitude);
    if (value < min || value > max) return std::nullopt;
    return value;
}

// How many digits text starts with, counting at most limit of them.
constexpr std::size_t leading_digits(std::string_view text,
                                     std::size_t limit = std::string_view::npos) {
    std::size_t n = 0;
    while (n < text.size() && n < limit && text[n] >= '0' && text[n] <= '9')
        ++n;
    return n;
}

}  // namespace common
