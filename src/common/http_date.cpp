/*
 * Turns seconds since the epoch into fixed-width date text by integer arithmetic alone, without
 * the C library's calendar or locale. The memo calls the formatter only when the requested second
 * differs from the one it holds. Each thread has its own memo for the current time, so no lock is
 * needed.
 */
#include "common/http_date.hpp"

#include <ctime>

namespace common {

void format_http_date(std::int64_t unix_seconds, char (&out)[http_date_length]) {
    static constexpr char days[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Civil-from-days (proleptic Gregorian), valid for any 64-bit day count
    // that yields a four-digit year.
    std::int64_t days_since = unix_seconds / 86400;
    std::int64_t secs = unix_seconds % 86400;
    // Division truncates toward zero, so times before 1970 need flooring: -1 gives day 0 and
    // second -1, corrected to day -1 and 86399 (23:59:59).
    if (secs < 0) {
        secs += 86400;
        --days_since;
    }
    std::int64_t weekday = (4 + days_since) % 7;  // 1970-01-01 was a Thursday
    if (weekday < 0) weekday += 7;
    // Counts days from 0000-03-01, so a leap day ends its year. Day 0 gives z 719468, era 4, doe
    // 135080, yoe 369, doy 306, mp 10: January 1 of March-based year 1969, which the month test
    // below makes 1970.
    std::int64_t z = days_since + 719468;
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t year = yoe + era * 400;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    if (month <= 2) ++year;

    auto two = [](char* p, std::int64_t v) {
        p[0] = static_cast<char>('0' + v / 10);
        p[1] = static_cast<char>('0' + v % 10);
    };
    char* p = out;
    const char* d = days[weekday];
    p[0] = d[0], p[1] = d[1], p[2] = d[2], p[3] = ',', p[4] = ' ';
    two(p + 5, day);
    p[7] = ' ';
    const char* m = months[month - 1];
    p[8] = m[0], p[9] = m[1], p[10] = m[2], p[11] = ' ';
    std::int64_t y = year % 10000;
    if (y < 0) y += 10000;
    p[12] = static_cast<char>('0' + y / 1000);
    p[13] = static_cast<char>('0' + y / 100 % 10);
    p[14] = static_cast<char>('0' + y / 10 % 10);
    p[15] = static_cast<char>('0' + y % 10);
    p[16] = ' ';
    two(p + 17, secs / 3600);
    p[19] = ':';
    two(p + 20, secs / 60 % 60);
    p[22] = ':';
    two(p + 23, secs % 60);
    // Fills the array to its last byte; no terminating zero follows.
    p[25] = ' ', p[26] = 'G', p[27] = 'M', p[28] = 'T';
}

std::string_view HttpDateMemo::text(std::int64_t unix_seconds) {
    // The flag is needed because the initial second_, -1, is itself a valid time.
    if (!formatted_ || unix_seconds != second_) {
        format_http_date(unix_seconds, text_);
        second_ = unix_seconds;
        formatted_ = true;
    }
    return {text_, http_date_length};
}

std::string_view current_http_date() {
    thread_local HttpDateMemo now_text;
    return now_text.text(static_cast<std::int64_t>(std::time(nullptr)));
}

}  // namespace common
