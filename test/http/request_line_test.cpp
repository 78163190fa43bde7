/*
 * Checks the two steps that take a request line apart. parse_request_line merely cuts at the first
 * two spaces and accepts empty or odd parts, so "GET / " passes with an empty version. Judging the
 * version text is left to parse_http_version, which wants the exact prefix "HTTP/" and two bounded
 * numbers.
 */
#include "http/request_line.hpp"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(ParseRequestLine, SplitsAtTheFirstTwoSpaces) {
    struct Case {
        std::string_view line;
        bool ok;
        std::string_view method, target, version;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1", true, "GET", "/", "HTTP/1.1"},
        {"get /a?b HTTP/1.0", true, "get", "/a?b", "HTTP/1.0"},
        // Two spaces after the method: empty target, and the version text
        // starts with what was meant as the target.
        {"GET  / HTTP/1.1", true, "GET", "", "/ HTTP/1.1"},
        {"GET / HTTP/1.1 extra", true, "GET", "/", "HTTP/1.1 extra"},
        {"GET / ", true, "GET", "/", ""},
        {" / HTTP/1.1", true, "", "/", "HTTP/1.1"},
        {"GET\t/ HTTP/1.1", false, {}, {}, {}},  // only spaces separate
        {"GET /", false, {}, {}, {}},
        {"GET", false, {}, {}, {}},
        {"", false, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "line: \"" << c.line << "\"");
        RequestLine out;
        ASSERT_EQ(parse_request_line(c.line, out), c.ok);
        // Refused rows list no parts, and what out holds after a refusal is left unspecified here.
        if (!c.ok) continue;
        EXPECT_EQ(out.method, c.method);
        EXPECT_EQ(out.target, c.target);
        EXPECT_EQ(out.version, c.version);
    }
}

TEST(ParseHttpVersion, AcceptsSignedPaddedNumbersUpToAMillion) {
    struct Case {
        std::string_view text;
        bool ok;
        int major, minor;
    };
    // The limit applies to the value, not to the number of digits: 22 digits of padding still give
    // 1, and 1000000 is the largest number accepted. A minus sign passes only before zero, so "-0"
    // is read as 0 while "-1" is refused.
    const Case cases[] = {
        {"HTTP/1.1", true, 1, 1},
        {"HTTP/1.0", true, 1, 0},
        {"HTTP/1.5", true, 1, 5},
        {"HTTP/2.0", true, 2, 0},
        {"HTTP/0.9", true, 0, 9},
        {"HTTP/01.01", true, 1, 1},
        {"HTTP/0000000000000000000001.000000000000000000001", true, 1, 1},
        {"HTTP/+1.-0", true, 1, 0},
        {"HTTP/-0.+1", true, 0, 1},
        {"HTTP/1000000.1000000", true, 1000000, 1000000},
        {"HTTP/1000001.0", false, 0, 0},
        {"HTTP/1.99999999999999999999", false, 0, 0},  // would overflow an int
        {"HTTP/-1.0", false, 0, 0},
        {"HTTP/+.1", false, 0, 0},
        {"HTTP/1", false, 0, 0},
        {"HTTP/1.", false, 0, 0},
        {"HTTP/.1", false, 0, 0},
        {"HTTP/1.1.1", false, 0, 0},
        {"HTTP/1.1 ", false, 0, 0},
        {"HTTP/ 1.1", false, 0, 0},
        {"HTTP/1.1x", false, 0, 0},
        {"HTTP/0x1.1", false, 0, 0},
        {"http/1.1", false, 0, 0},
        {"HTTP1.1", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "version: \"" << c.text << "\"");
        // No accepted version is negative, so -7 shows whether an output was written. A refusal
        // must leave both untouched, even in "HTTP/1.99999999999999999999", where the major number
        // is fine and the minor one fails.
        int major = -7;
        int minor = -7;
        ASSERT_EQ(parse_http_version(c.text, major, minor), c.ok);
        EXPECT_EQ(major, c.ok ? c.major : -7);
        EXPECT_EQ(minor, c.ok ? c.minor : -7);
    }
}

}  // namespace
}  // namespace http
