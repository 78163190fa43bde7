/*
 * Checks the helpers that work on header names and values: putting names in canonical form,
 * classing bytes, and finding a word in a value. The canonical form is tested through three entry
 * points that must agree on the same table. The two token searches differ on purpose:
 * header_has_token also splits at spaces and tabs, while header_lists_token compares whole
 * elements between commas, so "foo keep-alive" separates them.
 */
#include "http/header_tokens.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/char_classes.hpp"

namespace http {
namespace {

TEST(CanonicalHeaderKey, TokenNamesAreCapitalisedPerWordOthersKeptAsReceived) {
    struct Case {
        std::string_view in, out;
    };
    const Case cases[] = {
        {"if-modified-since", "If-Modified-Since"},
        {"IF-MODIFIED-SINCE", "If-Modified-Since"},
        {"If-modified-Since", "If-Modified-Since"},
        {"ETAG", "Etag"},
        {"content-md5", "Content-Md5"},
        {"x--y-", "X--Y-"},
        {"-a", "-A"},
        {"1a-b", "1a-B"},
        {"foo_bar.baz", "Foo_bar.baz"},
        {"", ""},
        // A single non-token byte anywhere leaves every letter as it was.
        {"host name", "host name"},
        {"x-Caf\xC3\xA9", "x-Caf\xC3\xA9"},
        {"user-agent:", "user-agent:"},
        {"a\tb", "a\tb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "key: \"" << c.in << "\"");
        EXPECT_EQ(canonical_header_key(c.in), c.out);
        // The prefix ends in a colon, which is not a token byte, and starts with a small letter.
        // The result is right only if the appended part alone is judged and changed: "ETAG" must
        // give "prefix:Etag".
        std::string appended = "prefix:";
        append_canonical_header_key(appended, c.in);
        EXPECT_EQ(appended, "prefix:" + std::string(c.out));
        // The table views string literals, which must not be written to, so the in-place variant
        // gets its own copy.
        std::string in_place(c.in);
        canonicalize_header_key_in_place(in_place.data(), in_place.size());
        EXPECT_EQ(in_place, c.out);
    }
}

TEST(CharClasses, BoundariesOfEachClass) {
    EXPECT_TRUE(is_token("!#$%&'*+-.^_`|~09AZaz"));
    for (std::string_view bad : {"", "a b", "a(b", "a:b", "a\"b", "a\x7F", "a\x80", "a/b"}) {
        EXPECT_FALSE(is_token(bad)) << "\"" << bad << "\"";
    }

    for (char c : std::string_view("[::1]:8080!$%&'()*+,-.;=_~"))
        EXPECT_TRUE(is_host_char(c)) << c;
    for (char c : std::string_view(" \"<>/?@#^`{|}\\\t\x7F\x80\xFF")) {
        // The detour through unsigned char prints byte 0x80 as 128, also where char is signed and
        // a direct cast would give -128.
        EXPECT_FALSE(is_host_char(c)) << static_cast<int>(static_cast<unsigned char>(c));
    }

    // HT and everything from 0x80 up may stand in a value; other controls may not.
    for (int b : {0x00, 0x08, 0x0A, 0x0D, 0x1F, 0x7F}) {
        EXPECT_TRUE(is_value_control_byte(static_cast<char>(b))) << b;
    }
    for (int b : {0x09, 0x20, 0x7E, 0x80, 0xFF}) {
        EXPECT_FALSE(is_value_control_byte(static_cast<char>(b))) << b;
    }
}

TEST(HeaderHasToken, WholeWordsBetweenSpacesCommasAndTabs) {
    struct Case {
        std::string_view value, token;
        bool found;
    };
    const Case cases[] = {
        {"close", "close", true},
        {"Close", "close", true},
        {"keep-alive, close", "close", true},
        {"x,close,y", "close", true},
        {"\tclose\t", "close", true},
        {"foo close", "close", true},
        {"Upgrade,Keep-Alive", "keep-alive", true},
        {"closeclose, close", "close", true},  // a false start does not end the search
        {"closed", "close", false},
        {"unclose", "close", false},
        {"close;q=1", "close", false},
        {"clos", "close", false},
        {"", "close", false},
        {"close", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(header_has_token(c.value, c.token), c.found)
            << "value \"" << c.value << "\" token \"" << c.token << "\"";
    }
}

TEST(HeaderListsToken, ComparesWholeTrimmedElementsOfEveryValue) {
    struct Case {
        std::vector<std::string_view> values;
        bool found;
    };
    const Case cases[] = {
        {{"keep-alive"}, true},
        {{" Keep-Alive\t, foo"}, true},
        {{"foo", "bar ,KEEP-ALIVE"}, true},
        {{"foo keep-alive"}, false},  // header_has_token would accept this one
        {{"keep-alive;x"}, false},
        {{"keepalive", "alive"}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        std::string shown;
        HeaderMap headers;
        for (std::string_view v : c.values) {
            headers.add("Connection", v);
            // A decoy that matches under another name. In the row "foo keep-alive" the search must
            // still fail, which shows that the map overload reads just the header it was asked
            // for. The empty row adds nothing at all, so there the name is absent from the map.
            headers.add("Other", "keep-alive");
            shown += "[" + std::string(v) + "]";
        }
        EXPECT_EQ(header_lists_token(c.values, "keep-alive"), c.found) << shown;
        EXPECT_EQ(header_lists_token(headers, "Connection", "keep-alive"), c.found) << shown;
    }
}

}  // namespace
}  // namespace http
