/*
 * Turns the text of a client's date header into an instant by trying up to three strict parsers in
 * turn. Each one walks its own cursor over the text from the start, so a failed attempt leaves
 * nothing behind for the next. The matchers check syntax and the range of the clock fields and
 * collect the parts in a Fields. The last step, shared by all three, checks the day against its
 * month and year and counts seconds from the epoch.
 */
#include "fileserver/http_date_parse.hpp"

#include <array>
#include <cstdint>

#include "common/decimal.hpp"

namespace fileserver {
namespace {

// Must be lower-case: matching lowers only the text's side of the comparison.
constexpr std::array<std::string_view, 7> kShortDays = {"sun", "mon", "tue", "wed",
                                                        "thu", "fri", "sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"sunday",   "monday", "tuesday", "wednesday",
                                                       "thursday", "friday", "saturday"};
// In calendar order, since a month's number is taken from its index here.
constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};

// ASCII only and independent of the locale; other bytes pass through unchanged and so match no
// name.
constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}
constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// A read position in the text; every matcher either consumes what it matched
// and returns true (or a value), or fails and leaves the date rejected.
class Cursor {
public:
    explicit Cursor(std::string_view text) : s_(text) {}

    bool at_end() const { return pos_ == s_.size(); }

    // Exactly these bytes, same case.
    bool literal(std::string_view lit) {
        // pos_ never exceeds the size, so substr can't throw; near the end it yields a shorter
        // piece, which compares unequal. A mismatch consumes nothing, so a caller may try another
        // literal at the same place.
        if (s_.substr(pos_, lit.size()) != lit) return false;
        pos_ += lit.size();
        return true;
    }

    // One or more 0x20 bytes.
    bool spaces() {
        std::size_t start = pos_;
        while (pos_ < s_.size() && s_[pos_] == ' ')
            ++pos_;
        return pos_ > start;
    }

    // Index of the name (lower-case in the list) that the text continues with,
    // compared without regard to ASCII case.
    template <std::size_t N>
    std::optional<int> name(const std::array<std::string_view, N>& names) {
        for (std::size_t k = 0; k < N; ++k) {
            std::string_view n = names[k];
            // Keeps the indexing below inside the text when less of it is left than the name
            // needs.
            if (s_.size() - pos_ < n.size()) continue;
            bool same = true;
            for (std::size_t j = 0; j < n.size() && same; ++j) {
                same = ascii_lower(s_[pos_ + j]) == n[j];
            }
            // No name in a list is a prefix of another, so the first match is the only one.
            if (same) {
                pos_ += n.size();
                return static_cast<int>(k);
            }
        }
        return std::nullopt;
    }

    // Between min_len (at least 1) and max_len digits, greedily. A longer
    // digit run is left for the next matcher to trip over.
    std::optional<int> number(std::size_t min_len, std::size_t max_len) {
        const std::string_view rest = s_.substr(pos_);
        const std::size_t len = common::leading_digits(rest, max_len);
        if (len < min_len) return std::nullopt;
        const std::optional<std::uint64_t> value = common::parse_decimal(rest.substr(0, len));
        if (!value) return std::nullopt;
        pos_ += len;
        // The callers ask for at most four digits, so the value fits an int.
        return static_cast<int>(*value);
    }

    // A "." and one or more digits, as nanoseconds; absent is zero.
    std::optional<std::int32_t> fraction() {
        if (pos_ == s_.size() || s_[pos_] != '.') return 0;
        ++pos_;
        std::size_t start = pos_;
        std::int32_t nsec = 0;
        std::int32_t scale = 100'000'000;
        while (pos_ < s_.size() && is_digit(s_[pos_])) {
            // The first digit counts 100'000'000 ns, so ".5" gives 500'000'000. After nine digits
            // scale has become 0 and further ones add nothing, which keeps the sum at or below
            // 999'999'999.
            nsec += (s_[pos_] - '0') * scale;
            scale /= 10;
            ++pos_;
        }
        // A point with no digit after it rejects the date.
        if (pos_ == start) return std::nullopt;
        return nsec;
    }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
};

struct Fields {
    int year = 0;
    int month = 0;  // 1..12
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    std::int32_t nsec = 0;
};

// hour ":" minute ":" second [fraction]
bool read_time(Cursor& c, Fields& f) {
    auto h = c.number(1, 2);
    if (!h || *h > 23 || !c.literal(":")) return false;
    auto m = c.number(2, 2);
    if (!m || *m > 59 || !c.literal(":")) return false;
    auto s = c.number(2, 2);
    if (!s || *s > 59) return false;  // no leap second
    auto frac = c.fraction();
    if (!frac) return false;
    // Stored only once the whole time has matched, so a failure leaves f untouched.
    f.hour = *h;
    f.minute = *m;
    f.second = *s;
    f.nsec = *frac;
    return true;
}

bool read_month(Cursor& c, Fields& f) {
    auto m = c.name(kMonths);
    if (!m) return false;
    f.month = *m + 1;
    return true;
}

constexpr bool is_leap_year(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// m must be 1..12, as it indexes the table; read_month guarantees that.
constexpr int days_in_month(int y, int m) {
    constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap_year(y) ? 29 : kDays[static_cast<std::size_t>(m - 1)];
}

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar, counting
// in 400-year eras starting at March 1 so that the leap day ends its year.
constexpr std::int64_t days_from_civil(std::int64_t y, int m, int d) {
    // January and February count as months 10 and 11 of the year before.
    y -= m <= 2 ? 1 : 0;
    // Division truncates toward zero, so negative years are shifted first to get the floor:
    // January of year 0 becomes year -1, era -1, yoe 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // From March on, each run of five months has 153 days, and the rounding spreads them as 31,
    // 30, 31, 30, 31. For November 6 this is (153 * 8 + 2) / 5 + 5 = 250 days after March 1.
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
    // 2000-03-01, era is 5 and doe 0: 730485 - 719468 = 11017.
    return era * 146097 + doe - 719468;
}
static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(2000, 3, 1) == 11017);

std::optional<FileTime> to_instant(const Fields& f) {
    // The day can be checked only here, once month and year are both known: 29 Feb passes for 2000
    // but not for 1900.
    if (f.day < 1 || f.day > days_in_month(f.year, f.month)) return std::nullopt;
    FileTime t;
    t.set = true;
    // The day count is 64-bit, so the product can't overflow an int. 1994-11-06 08:49:37 is day
    // 9075, giving 784080000 + 31777 = 784111777.
    t.sec = days_from_civil(f.year, f.month, f.day) * 86400 + std::int64_t{f.hour} * 3600 +
            std::int64_t{f.minute} * 60 + f.second;
    t.nsec = f.nsec;
    return t;
}

// Sun, 06 Nov 1994 08:49:37 GMT
std::optional<FileTime> parse_imf_fixdate(std::string_view text) {
    Cursor c(text);
    Fields f;
    // A full day name such as "Sunday" matches "sun" here and then fails at the comma, which
    // leaves it to the next form.
    if (!c.name(kShortDays) || !c.literal(",") || !c.spaces()) return std::nullopt;
    auto day = c.number(2, 2);
    if (!day || !c.spaces() || !read_month(c, f) || !c.spaces()) return std::nullopt;
    auto year = c.number(4, 4);
    if (!year || !c.spaces() || !read_time(c, f) || !c.spaces()) return std::nullopt;
    if (!c.literal("GMT") || !c.at_end()) return std::nullopt;
    f.day = *day;
    f.year = *year;
    return to_instant(f);
}

// Sunday, 06-Nov-94 08:49:37 GMT
std::optional<FileTime> parse_rfc850(std::string_view text) {
    Cursor c(text);
    Fields f;
    if (!c.name(kLongDays) || !c.literal(",") || !c.spaces()) return std::nullopt;
    auto day = c.number(2, 2);
    if (!day || !c.literal("-") || !read_month(c, f) || !c.literal("-")) return std::nullopt;
    auto year = c.number(2, 2);
    if (!year || !c.spaces() || !read_time(c, f) || !c.spaces()) return std::nullopt;
    if (!(c.literal("GMT") || c.literal("UTC")) || !c.at_end()) return std::nullopt;
    f.day = *day;
    f.year = *year < 69 ? 2000 + *year : 1900 + *year;
    return to_instant(f);
}

// Sun Nov  6 08:49:37 1994
std::optional<FileTime> parse_asctime(std::string_view text) {
    Cursor c(text);
    Fields f;
    if (!c.name(kShortDays) || !c.spaces() || !read_month(c, f) || !c.spaces()) {
        return std::nullopt;
    }
    // One digit is allowed because this form pads the day with a space, which spaces() has already
    // consumed.
    auto day = c.number(1, 2);
    if (!day || !c.spaces() || !read_time(c, f) || !c.spaces()) return std::nullopt;
    auto year = c.number(4, 4);
    if (!year || !c.at_end()) return std::nullopt;
    f.day = *day;
    f.year = *year;
    return to_instant(f);
}

}  // namespace

std::optional<FileTime> parse_http_date(std::string_view text) {
    if (auto t = parse_imf_fixdate(text)) return t;
    if (auto t = parse_rfc850(text)) return t;
    return parse_asctime(text);
}

}  // namespace fileserver
