/*
 * Holds the URL path escaper, the general percent encoder and the HTML text escaper to exact
 * expected bytes. Three of the tests are tables whose rows give an input and its full output.
 * Functions that append start from a string that already has one character, so that overwriting or
 * escaping the earlier content shows up. The remaining test walks through all 256 byte values and
 * works out the expected text itself.
 */
#include "common/escape.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace common {
namespace {

TEST(EscapeUrlPath, EncodesEverythingOutsideTheKeptSet) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    // The row that starts with a NUL states its length, because a view made from the literal alone
    // would stop at that NUL and be empty.
    const Case cases[] = {
        {"", ""},
        {"plain/path.txt", "plain/path.txt"},
        {"AZaz09-_.~$&+,/:;=@", "AZaz09-_.~$&+,/:;=@"},
        {"my dir/", "my%20dir/"},
        {"!\"#%'()*<>?[\\]^`{|}", "%21%22%23%25%27%28%29%2A%3C%3E%3F%5B%5C%5D%5E%60%7B%7C%7D"},
        {"%41", "%2541"},
        // Only the whole text "*" stays.
        {"*", "*"},
        {"**", "%2A%2A"},
        {"*/", "%2A/"},
        {"/*", "/%2A"},
        {std::string_view("\x00\x1F\x7F", 3), "%00%1F%7F"},
        // Upper-case hex, byte by byte.
        {"\xC3\xA9", "%C3%A9"},
        {"\x80\xFF\xab", "%80%FF%AB"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escape_url_path(c.in), c.out) << testing::PrintToString(std::string(c.in));
        // The quick check has to agree with the escaper: true for "*", whose output equals its
        // input, and false for "**".
        EXPECT_EQ(url_path_needs_no_escape(c.in), c.in == c.out)
            << testing::PrintToString(std::string(c.in));
        std::string appended = "x";
        append_escaped_url_path(appended, c.in);
        EXPECT_EQ(appended, "x" + std::string(c.out));
    }
}

TEST(EscapeUrlPath, KeepsExactlyLettersDigitsAndThirteenMarks) {
    const std::string_view kept_marks = "-_.~$&+,/:;=@";
    constexpr char hex[] = "0123456789ABCDEF";
    // The counter is an int because an 8-bit char cannot reach 256, and the loop would not end.
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        const bool kept = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                          (b >= '0' && b <= '9') || kept_marks.find(c) != std::string_view::npos;
        // "a" in front so that the lone "*" rule does not apply.
        const std::string in = std::string("a") + c;
        // The high four bits pick the first digit and the low four the second: "*" is 0x2A, so
        // "a*" must become "a%2A".
        const std::string expected = kept ? in : std::string("a%") + hex[b >> 4] + hex[b & 15];
        EXPECT_EQ(escape_url_path(in), expected) << "byte " << b;
    }
}

TEST(PercentEncode, EscapesWhatTheClassLeavesOutInEitherCase) {
    // This class keeps just "a" and "-", which is why "ab1" turns into "a%62%31". Being constexpr,
    // it also requires that a class can be built at compile time.
    constexpr ByteClass kept = make_byte_class(false, "a-");
    struct Case {
        std::string_view in;
        HexCase hex_case;
        std::string_view out;
    };
    const Case cases[] = {
        {"", HexCase::Upper, ""},
        {"a-a", HexCase::Upper, "a-a"},
        // Letters and digits are escaped too when the class leaves them out.
        {"ab1", HexCase::Upper, "a%62%31"},
        {"\xAB\xff", HexCase::Upper, "%AB%FF"},
        {"\xAB\xff", HexCase::Lower, "%ab%ff"},
        {"a\x7F-\x1F a", HexCase::Lower, "a%7f-%1f%20a"},
        // "%" and "*" are bytes like any other here.
        {"%*", HexCase::Upper, "%25%2A"},
        {std::string_view("\0a", 2), HexCase::Upper, "%00a"},
    };
    for (const Case& c : cases) {
        std::string out = "x";
        append_percent_encoded(out, c.in, kept, c.hex_case);
        EXPECT_EQ(out, "x" + std::string(c.out)) << testing::PrintToString(std::string(c.in));
    }
}

TEST(EscapeHtmlText, ReplacesFiveBytesInOnePass) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    const Case cases[] = {
        {"", ""},
        {"plain text / 100%", "plain text / 100%"},
        {"&", "&amp;"},
        {"<", "&lt;"},
        {">", "&gt;"},
        {"\"", "&#34;"},
        {"'", "&#39;"},
        {"a&b<c>.txt", "a&amp;b&lt;c&gt;.txt"},
        {"it's \"q\"", "it&#39;s &#34;q&#34;"},
        // The output is never scanned again.
        {"&amp;", "&amp;amp;"},
        {"&lt;<", "&amp;lt;&lt;"},
        // Other bytes, valid UTF-8 or not, pass through.
        {std::string_view("\xC3\xA9\xFF\x00\n", 5), std::string_view("\xC3\xA9\xFF\x00\n", 5)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escape_html_text(c.in), c.out) << testing::PrintToString(std::string(c.in));
        // The "<" already there must stay as it is; escaping the whole string instead of the new
        // text would turn it into "&lt;".
        std::string appended = "<";
        append_escaped_html_text(appended, c.in);
        EXPECT_EQ(appended, "<" + std::string(c.out));
    }
}

}  // namespace
}  // namespace common
