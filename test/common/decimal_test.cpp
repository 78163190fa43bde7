/*
 * Checks the decimal helpers against tables of input and expected result, concentrating on the
 * edges where such parsers go wrong. parse_decimal() takes digits alone up to an inclusive
 * maximum, parse_signed_decimal() adds one optional sign and a lower bound, and leading_digits()
 * only counts. Both parsers report a refusal as an empty optional, so a parsed zero stays distinct
 * from a failure. The rows are independent, and a failing one prints its input without stopping
 * the rest.
 */
#include "common/decimal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace common {
namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();

TEST(ParseDecimal, DigitsOnlyUpToTheBound) {
    struct Case {
        std::string_view text;
        std::uint64_t max;
        std::optional<std::uint64_t> want;
    };
    // The bound is on the value, not the length: 33 characters of leading zeros and a 7 still give
    // 7. The number one past the maximum would wrap to 0 in 64 bits, so overflow has to be noticed
    // while the digits are read. The last row passes its length because a plain literal would end
    // at the NUL and look like a valid "1".
    const Case cases[] = {
        {"0", u64_max, 0},
        {"42", u64_max, 42},
        {"000000000000000000000000000000007", u64_max, 7},
        {"18446744073709551615", u64_max, u64_max},
        // One past 64 bits, by the last digit and by one digit more.
        {"18446744073709551616", u64_max, std::nullopt},
        {"184467440737095516150", u64_max, std::nullopt},
        {"99999999999999999999999999999999", u64_max, std::nullopt},
        // The bound itself is in, one more is out.
        {"100", 100, 100},
        {"101", 100, std::nullopt},
        {"0", 0, 0},
        {"1", 0, std::nullopt},
        {"9223372036854775807", i64_max, i64_max},
        {"9223372036854775808", i64_max, std::nullopt},
        // Nothing but digits, and at least one.
        {"", u64_max, std::nullopt},
        {"+1", u64_max, std::nullopt},
        {"-1", u64_max, std::nullopt},
        {" 1", u64_max, std::nullopt},
        {"1 ", u64_max, std::nullopt},
        {"1a", u64_max, std::nullopt},
        {"0x10", u64_max, std::nullopt},
        {"1.0", u64_max, std::nullopt},
        {"1,000", u64_max, std::nullopt},
        // Bytes that lie just outside the digits, and a wide digit.
        {"/", u64_max, std::nullopt},
        {":", u64_max, std::nullopt},
        {"\xD9\xA1", u64_max, std::nullopt},
        {std::string_view("1\0", 2), u64_max, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_decimal(c.text, c.max), c.want)
            << testing::PrintToString(std::string(c.text)) << " max " << c.max;
    }
}

TEST(ParseSignedDecimal, OptionalSignWithinTheRange) {
    struct Case {
        std::string_view text;
        std::int64_t min;
        std::int64_t max;
        std::optional<std::int64_t> want;
    };
    // Zero is checked against the range like any other value, so "-0" fails when the minimum is 1.
    // The lowest 64-bit value has a magnitude one above i64_max, so it can't be read as a positive
    // int64_t and then negated.
    const Case cases[] = {
        {"5", 0, 10, 5},
        {"+5", 0, 10, 5},
        {"-0", 0, 10, 0},
        {"-000", 0, 10, 0},
        {"-1", 0, 10, std::nullopt},
        {"11", 0, 10, std::nullopt},
        {"-10", -10, 10, -10},
        {"-11", -10, 10, std::nullopt},
        // A range that excludes zero.
        {"-0", 1, 10, std::nullopt},
        {"0", -10, -1, std::nullopt},
        {"-3", -10, -1, -3},
        // The ends of 64 bits.
        {"9223372036854775807", i64_min, i64_max, i64_max},
        {"-9223372036854775808", i64_min, i64_max, i64_min},
        {"9223372036854775808", i64_min, i64_max, std::nullopt},
        {"-9223372036854775809", i64_min, i64_max, std::nullopt},
        // A sign needs digits, and only one sign is read.
        {"", i64_min, i64_max, std::nullopt},
        {"+", i64_min, i64_max, std::nullopt},
        {"-", i64_min, i64_max, std::nullopt},
        {"+-1", i64_min, i64_max, std::nullopt},
        {"--1", i64_min, i64_max, std::nullopt},
        {"- 1", i64_min, i64_max, std::nullopt},
        {"1-", i64_min, i64_max, std::nullopt},
    };
    for (const Case& c : cases) {
        // The range is printed too, since the same text can be valid in one row and refused in
        // another.
        EXPECT_EQ(parse_signed_decimal(c.text, c.min, c.max), c.want)
            << testing::PrintToString(std::string(c.text)) << " in [" << c.min << ", " << c.max
            << "]";
    }
}

TEST(LeadingDigits, CountsTheRunUpToTheLimit) {
    struct Case {
        std::string_view text;
        std::size_t limit;
        std::size_t want;
    };
    // A result equal to the limit doesn't tell whether more digits follow: "1234" and "123456"
    // both give 4. With npos as the limit the whole run is counted.
    const Case cases[] = {
        {"", 4, 0},       {"x12", 4, 0},  {"12x", 4, 2},
        {"123456", 4, 4}, {"1234", 4, 4}, {"123456", std::string_view::npos, 6},
        {"12 34", 4, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(leading_digits(c.text, c.limit), c.want)
            << testing::PrintToString(std::string(c.text)) << " limit " << c.limit;
    }
}

}  // namespace
}  // namespace common
