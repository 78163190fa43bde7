#include "common/decimal.hpp"

namespace common {

std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        const unsigned digit = static_cast<unsigned char>(c) - unsigned{'0'};
        if (digit > 9) return std::nullopt;
        // The value only grows with each digit, so the first step past max
        // (or past 64 bits) settles it.
        if (__builtin_mul_overflow(value, 10U, &value) ||
            __builtin_add_overflow(value, digit, &value) || value > max) {
            return std::nullopt;
        }
    }
    return value;
}

std::optional<std::int64_t> parse_signed_decimal(std::string_view text, std::int64_t min,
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

}  // namespace common
