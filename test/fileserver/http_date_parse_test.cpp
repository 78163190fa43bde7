#include "fileserver/http_date_parse.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace fileserver {
namespace {

constexpr std::int64_t kNov6 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

struct Case {
    std::string_view text;
    bool ok;
    std::int64_t sec = 0;
    std::int32_t nsec = 0;
};

TEST(HttpDateParse, AcceptsTheThreeFormsAndRejectsNearMisses) {
    const Case cases[] = {
        // The same instant in each form, with the leeway each form allows.
        {"Sun, 06 Nov 1994 08:49:37 GMT", true, kNov6},
        {"sUN,   06  nOV 1994 8:49:37   GMT", true, kNov6},
        {"Mon, 06 Nov 1994 08:49:37 GMT", true, kNov6},  // day name is not checked against the date
        {"Sunday, 06-Nov-94 08:49:37 GMT", true, kNov6},
        {"SUNDAY, 06-nov-94 08:49:37 UTC", true, kNov6},
        {"Sun Nov  6 08:49:37 1994", true, kNov6},
        {"Sun Nov 06 08:49:37 1994", true, kNov6},
        // Fractions are kept to the nanosecond.
        {"Sun, 06 Nov 1994 08:49:37.25 GMT", true, kNov6, 250'000'000},
        {"Sun Nov 6 08:49:37.1234567891 1994", true, kNov6, 123'456'789},
        // Two-digit years pivot at 69.
        {"Wednesday, 01-Jan-69 00:00:00 GMT", true, -31536000},
        {"Thursday, 01-Jan-70 00:00:00 GMT", true, 0},
        {"Sunday, 01-Jan-68 00:00:00 GMT", true, 3092601600},
        // Leap days and the ends of the four-digit range.
        {"Tue, 29 Feb 2000 00:00:00 GMT", true, 951782400},
        {"Thu, 29 Feb 2024 00:00:00 GMT", true, 1709164800},
        {"Fri, 31 Dec 9999 23:59:59 GMT", true, 253402300799},
        {"Mon, 01 Jan 0001 00:00:00 GMT", true, -62135596800},
        {"Mon, 29 Feb 1900 00:00:00 GMT", false},
        {"Wed, 29 Feb 2023 00:00:00 GMT", false},
        {"Sat, 31 Apr 2021 00:00:00 GMT", false},
        {"Sun, 00 Nov 1994 08:49:37 GMT", false},
        // Exact literals and no trimming.
        {"", false},
        {"Sun, 06 Nov 1994 08:49:37 gmt", false},
        {"Sun, 06 Nov 1994 08:49:37 GMTX", false},
        {"Sun, 06 Nov 1994 08:49:37 GMT ", false},
        {" Sun, 06 Nov 1994 08:49:37 GMT", false},
        {"Sun,06 Nov 1994 08:49:37 GMT", false},
        {"Sun, 06\tNov 1994 08:49:37 GMT", false},
        {"Sun Nov  6 08:49:37 1994 GMT", false},
        // Field widths and ranges.
        {"Sun, 6 Nov 1994 08:49:37 GMT", false},
        {"Sun, 06 Nov 94 08:49:37 GMT", false},
        {"Sunday, 06-Nov-1994 08:49:37 GMT", false},
        {"Sun, 06 Nov 1994 008:49:37 GMT", false},
        {"Sun, 06 Nov 1994 24:00:00 GMT", false},
        {"Sun, 06 Nov 1994 08:60:00 GMT", false},
        {"Sun, 06 Nov 1994 08:49:60 GMT", false},
        {"Sun, 06 Nov 1994 08:49:7 GMT", false},
        {"Sun, 06 Nov 1994 08:49:37. GMT", false},
        // Names belong to their form.
        {"Sux, 06 Nov 1994 08:49:37 GMT", false},
        {"Sun, 06 Nox 1994 08:49:37 GMT", false},
        {"Sunday, 06 Nov 1994 08:49:37 GMT", false},
        {"Sun, 06-Nov-94 08:49:37 GMT", false},
        // Only GMT and UTC are known zones.
        {"Sunday, 06-Nov-94 08:49:37 PST", false},
    };
    for (const Case& c : cases) {
        std::optional<FileTime> t = parse_http_date(c.text);
        ASSERT_EQ(t.has_value(), c.ok) << '"' << c.text << '"';
        if (!t) continue;
        EXPECT_TRUE(t->set) << c.text;
        EXPECT_EQ(t->sec, c.sec) << c.text;
        EXPECT_EQ(t->nsec, c.nsec) << c.text;
    }
}

}  // namespace
}  // namespace fileserver
