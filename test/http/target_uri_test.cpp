#include "http/target_uri.hpp"

#include <gtest/gtest.h>

#include <string>

namespace http {
namespace {

// Every field on one line, fields left at their defaults omitted, so a table
// row reads like the result and a failure shows all that differed.
std::string describe(const TargetUri& u) {
    std::string s;
    auto put = [&](const char* name, const std::string& v) {
        if (v.empty()) return;
        if (!s.empty()) s += ' ';
        s += name;
        s += '=';
        s += v;
    };
    put("scheme", u.scheme);
    put("opaque", u.opaque);
    if (u.has_user) put("user", "<" + u.user_name + ">");
    if (u.has_password) put("password", "<" + u.password + ">");
    put("host", u.host);
    put("path", u.path);
    put("raw_path", u.raw_path);
    put("query", u.raw_query);
    if (u.force_query) put("force_query", "1");
    return s;
}

struct Case {
    std::string_view target;
    const char* expect;  // nullptr: the target must be refused
};

void check(const Case& c, bool (*parse)(std::string_view, TargetUri&)) {
    SCOPED_TRACE(testing::Message() << "target: \"" << c.target << "\"");
    TargetUri u;
    const bool ok = parse(c.target, u);
    if (c.expect == nullptr) {
        EXPECT_FALSE(ok) << "parsed as: " << describe(u);
    } else {
        ASSERT_TRUE(ok);
        EXPECT_EQ(describe(u), c.expect);
    }
}

TEST(ParseRequestTarget, OriginFormPathsAndQueries) {
    const Case cases[] = {
        {"*", "path=*"},
        {"/", "path=/"},
        {"/a/b.html", "path=/a/b.html"},
        {"/a:b", "path=/a:b"},
        {"/a+b", "path=/a+b"},  // "+" is not a space in a path
        // Escapes that encoding reproduces leave no raw_path ...
        {"/a%3Fb", "path=/a?b"},
        {"/%25/%20", "path=/%/ "},
        // ... while other spellings of the same path keep the received text,
        // also when the escape was needless.
        {"/%41", "path=/A raw_path=/%41"},
        {"/a%3fb", "path=/a?b raw_path=/a%3fb"},
        {"/a%2Fb", "path=/a/b raw_path=/a%2Fb"},
        {"/%7e", "path=/~ raw_path=/%7e"},
        {"/a b", "path=/a b raw_path=/a b"},
        {"/caf%C3%A9", "path=/caf\xC3\xA9"},
        // Neither "#" nor control bytes are special to the parser.
        {"/a#frag", "path=/a#frag raw_path=/a#frag"},
        {"/a\x01", "path=/a\x01 raw_path=/a\x01"},
        {"/p?q=1&r=%zz", "path=/p query=q=1&r=%zz"},
        {"/p?", "path=/p force_query=1"},
        {"/p??", "path=/p query=?"},
        {"/p?a?", "path=/p query=a?"},
        {"/?", "path=/ force_query=1"},
        {"/%zz", nullptr},
        {"/%4", nullptr},
        {"/a%", nullptr},
        {"/%g1", nullptr},
        {"", nullptr},
        {"?x", nullptr},
        {"a", nullptr},
        {"a/b", nullptr},
        {"1http://h/", nullptr},  // a scheme starts with a letter, so this is no scheme
        {":/a", nullptr},
        {"://h/", nullptr},
    };
    for (const Case& c : cases)
        check(c, parse_request_target);
}

TEST(ParseRequestTarget, AbsoluteAndOpaqueForms) {
    const Case cases[] = {
        {"HTTP://Example.COM/x", "scheme=http host=Example.COM path=/x"},
        {"http://h", "scheme=http host=h"},
        {"http://h?x=1", "scheme=http host=h query=x=1"},
        {"http://h/a%2Fb?y", "scheme=http host=h path=/a/b raw_path=/a%2Fb query=y"},
        {"http:/x", "scheme=http path=/x"},
        {"http:///x", "scheme=http path=/x"},
        {"a+b-c.9:/x", "scheme=a+b-c.9 path=/x"},
        {"mailto:a@b", "scheme=mailto opaque=a@b"},
        {"urn:x?y", "scheme=urn opaque=x query=y"},
        {"http:", "scheme=http"},
        // Without a scheme "//" is just the start of a path.
        {"//h/x", "path=//h/x"},
    };
    for (const Case& c : cases)
        check(c, parse_request_target);
}

TEST(ParseRequestTarget, AuthorityUserInformation) {
    const Case cases[] = {
        {"http://u:p%40ss@h:80/", "scheme=http user=<u> password=<p@ss> host=h:80 path=/"},
        {"http://u@h/", "scheme=http user=<u> host=h path=/"},
        {"http://@h/", "scheme=http user=<> host=h path=/"},
        {"http://u:@h/", "scheme=http user=<u> password=<> host=h path=/"},
        // The host follows the last "@"; only the first ":" splits.
        {"http://a@b:c:d@h/", "scheme=http user=<a@b> password=<c:d> host=h path=/"},
        {"http://u+v:a%20b@h/", "scheme=http user=<u+v> password=<a b> host=h path=/"},
        {"http://u%zz@h/", nullptr},
        {"http://u:%2@h/", nullptr},
        {"http://u^@h/", nullptr},
        {"http://u/v@h/", "scheme=http host=u path=/v@h/"},  // the authority ends at "/"
    };
    for (const Case& c : cases)
        check(c, parse_request_target);
}

TEST(ParseRequestTarget, AuthorityHosts) {
    const Case cases[] = {
        {"http://[::1]:8080/", "scheme=http host=[::1]:8080 path=/"},
        {"http://[::1]/", "scheme=http host=[::1] path=/"},
        {"http://[::1]:/", "scheme=http host=[::1]: path=/"},
        {"http://[::1/", nullptr},
        {"http://[::1]x/", nullptr},
        {"http://[::1]:8a/", nullptr},
        {"http://[::1]]:1/", "scheme=http host=[::1]]:1 path=/"},  // the last "]" closes
        // A zone may encode ASCII host bytes, a space or "%", which a host may not.
        {"http://[fe80::1%25en0]:80/", "scheme=http host=[fe80::1%en0]:80 path=/"},
        {"http://[fe80::1%25%41%20b%25]/", "scheme=http host=[fe80::1%A b%] path=/"},
        {"http://[fe80::1%25%00]/", nullptr},
        {"http://[fe80::1%25%2F]/", nullptr},
        {"http://[fe80::1%25%C3%A9]/", nullptr},
        {"http://[fe80::1%25a b]/", nullptr},
        {"http://[%41::1]/", nullptr},  // without a zone the host rules apply
        // Outside brackets: escapes only for bytes of 0x80 and above, and "%25".
        {"http://ex%C3%A4mple/", "scheme=http host=ex\xC3\xA4mple path=/"},
        {"http://h%25/", "scheme=http host=h% path=/"},
        {"http://h\xC3\xA4/", "scheme=http host=h\xC3\xA4 path=/"},
        {"http://h<>\"!$&'()*+,;=:[]_~-./", "scheme=http host=h<>\"!$&'()*+,;=:[]_~-. path=/"},
        {"http://h:port/", "scheme=http host=h:port path=/"},  // the port is not examined
        {"http://%41/", nullptr},
        {"http://h%2/", nullptr},
        {"http://h^/", nullptr},
        {"http://h{/", nullptr},
        {"http://h%/", nullptr},
        {"http://h\x01/", nullptr},
    };
    for (const Case& c : cases)
        check(c, parse_request_target);
}

TEST(ParseConnectTarget, AuthorityFormLandsInHost) {
    const Case cases[] = {
        {"example.com:443", "host=example.com:443"},
        {"[::1]:443", "host=[::1]:443"},
        {"h:1/x?y", "host=h:1 path=/x query=y"},
        {"h:1?", "host=h:1 force_query=1"},
        {"u@h:1", "user=<u> host=h:1"},
        {"", ""},
        {"*", "host=*"},
        {"/path", "path=/path"},
        {"http://h:1/", "host=http: path=//h:1/"},
        {"bad^host:1", nullptr},
        {"/%zz", nullptr},
    };
    for (const Case& c : cases)
        check(c, parse_connect_target);
}

TEST(ParseRequestTarget, ReusedRecordKeepsNothingOfTheLastTarget) {
    TargetUri u;
    ASSERT_TRUE(parse_request_target("HTTP://u:p@h/a%2Fb?q", u));
    ASSERT_TRUE(parse_request_target("/x", u));
    EXPECT_EQ(describe(u), "path=/x");
    ASSERT_TRUE(parse_request_target("/a%2Fb", u));
    ASSERT_TRUE(parse_request_target("/a%3F", u));
    EXPECT_EQ(describe(u), "path=/a?");
}

}  // namespace
}  // namespace http
