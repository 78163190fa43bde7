/*
 * Feeds request heads to HeadParser and then to finish_head, and checks the verdict and the
 * request they fill in. The helper parse plays the connection: it offers buffered bytes, drops
 * those the parser used and repeats until the parser is done or fails. Heads are given whole or
 * one byte at a time, and the tables that try both expect the same result, since a line may arrive
 * in any number of pieces. The later tests cover folding, connection semantics, blank lines after
 * a POST and heads large enough to strain the buffers.
 */
#include "http/request_head.hpp"

#include <gtest/gtest.h>

#include <string>

namespace http {
namespace {

// Outcome of one parse. A failure inside the parser sets only kind; reason is filled from
// finish_head, so it stays empty for such heads.
struct Parsed {
    RequestReadError kind = RequestReadError::None;
    std::string reason;
    HttpRequest req;
    std::size_t consumed = 0;
};

// Runs the head through the parser and the checks after it, in the order the
// connection runs them, fed whole or one byte at a time; eof after the input.
Parsed parse(std::string_view bytes, bool byte_by_byte, bool after_post = false) {
    Parsed p;
    HeadParser parser;
    // The parser fills p.req through this pointer, so the request must stay in place until feeding
    // is over.
    parser.reset(&p.req, after_post);
    std::string buffered;
    std::size_t next = 0;
    for (;;) {
        // One new byte goes in before each call. Once the input is used up, the call is repeated
        // with what is still buffered.
        if (byte_by_byte) {
            if (next < bytes.size()) buffered.push_back(bytes[next++]);
        } else {
            buffered.append(bytes.substr(next));
            next = bytes.size();
        }
        // Already true on the call that brings the last byte, so the parser sees that byte and the
        // end of input together.
        bool eof = next == bytes.size();
        std::size_t used = 0;
        HeadParser::Status st = parser.feed(buffered, eof, used);
        // Bytes the parser did not use stay at the front and are offered again, with the new ones
        // behind them.
        buffered.erase(0, used);
        p.consumed += used;
        if (st == HeadParser::Status::Fail) {
            p.kind = parser.failure();
            return p;
        }
        if (st == HeadParser::Status::Done) break;
        // Fed whole, the parser has seen everything and must answer Done or Fail. Byte by byte, it
        // may be called again at the end of input until it does.
        if (eof && !byte_by_byte) {
            ADD_FAILURE() << "parser wants more after end of input";
            return p;
        }
    }
    // Reached only with a complete head. The refusals that carry a reason, such as a missing Host,
    // come from here.
    HeadFailure f = finish_head(p.req, false);
    p.kind = f.kind;
    p.reason = f.reason;
    return p;
}

// The empty default for reason is itself checked: it fits accepted heads and those refused without
// an explanation.
struct Case {
    const char* name;
    std::string_view head;
    RequestReadError kind;
    const char* reason = "";
};

TEST(RequestHead, AcceptsAndRefusesAsAClientSees) {
    using E = RequestReadError;
    // PublicBadRequest rows carry a reason and BadRequest rows none. Where a head has two faults,
    // the row pins which check comes first: "Host " with a blank before its colon is not the Host
    // field, so 1.1 reports the missing Host, while 1.0, which needs none, gets as far as the
    // invalid name.
    const Case cases[] = {
        {"plain 1.1", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", E::None},
        {"LF only", "GET / HTTP/1.1\nHost: a\n\n", E::None},
        {"1.0 without host", "GET / HTTP/1.0\r\n\r\n", E::None},
        {"1.1 without host", "GET / HTTP/1.1\r\n\r\n", E::PublicBadRequest,
         "missing required Host header"},
        {"empty host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", E::None},
        {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", E::PublicBadRequest,
         "too many Host headers"},
        {"host with space", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", E::PublicBadRequest,
         "malformed Host header"},
        {"bracketed host", "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", E::None},
        {"absolute target, no host line", "GET http://x/a HTTP/1.1\r\n\r\n", E::PublicBadRequest,
         "missing required Host header"},
        {"connect authority", "CONNECT example.com:443 HTTP/1.1\r\n\r\n", E::None},
        {"bad escape", "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", E::BadRequest},
        {"two spaces", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", E::BadRequest},
        {"no version", "GET /\r\n\r\n", E::BadRequest},
        {"word after version", "GET / HTTP/1.1 x\r\nHost: a\r\n\r\n", E::BadRequest},
        {"lower-case method", "get / HTTP/1.1\r\nHost: a\r\n\r\n", E::None},
        {"method with paren", "GE(T / HTTP/1.1\r\nHost: a\r\n\r\n", E::BadRequest},
        {"version 1.5 needs host", "GET / HTTP/1.5\r\n\r\n", E::PublicBadRequest,
         "missing required Host header"},
        {"zero-padded 1.1", "GET / HTTP/001.001\r\nHost: a\r\n\r\n", E::None},
        {"http/2 other method", "GET * HTTP/2.0\r\n\r\n", E::PublicBadRequest,
         "unsupported protocol version"},
        {"0.9", "GET / HTTP/0.9\r\n\r\n", E::PublicBadRequest, "unsupported protocol version"},
        {"h2 preface", "PRI * HTTP/2.0\r\n\r\n", E::None},
        {"h2 preface with a field is no preface", "PRI * HTTP/2.0\r\nFoo: bar\r\n\r\n",
         E::PublicBadRequest, "missing required Host header"},
        {"tab before colon", "GET / HTTP/1.1\r\nHost: a\r\nX\t: y\r\n\r\n", E::PublicBadRequest,
         "invalid header name"},
        {"space before colon", "GET / HTTP/1.1\r\nHost: a\r\nX-Test : y\r\n\r\n",
         E::PublicBadRequest, "invalid header name"},
        {"spaces before the colon of the coding, beside a length",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding  : chunked\r\nContent-Length: 5\r\n\r\n",
         E::PublicBadRequest, "invalid header name"},
        {"space before the colon of the length",
         "POST / HTTP/1.1\r\nHost: a\r\nContent-Length : 5\r\n\r\n", E::PublicBadRequest,
         "invalid header name"},
        // Host is checked before the other fields, as with a tab there.
        {"space before the colon of Host", "GET / HTTP/1.1\r\nHost : a\r\n\r\n",
         E::PublicBadRequest, "missing required Host header"},
        {"space before the colon of Host on 1.0", "GET / HTTP/1.0\r\nHost : a\r\n\r\n",
         E::PublicBadRequest, "invalid header name"},
        {"name cut by a fold", "GET / HTTP/1.1\r\nHost: a\r\nX-Test\r\n\t: y\r\n\r\n",
         E::PublicBadRequest, "invalid header name"},
        {"colon in a continuation line belongs to the value",
         "GET / HTTP/1.1\r\nHost: a\r\nX-Test: y\r\n z : w\r\n\r\n", E::None},
        {"space first after request line", "GET / HTTP/1.1\r\n X: y\r\nHost: a\r\n\r\n",
         E::BadRequest},
        {"colon first is ignored", "GET / HTTP/1.1\r\nHost: a\r\n: ignored\r\n\r\n", E::None},
        {"line without colon", "GET / HTTP/1.1\r\nHost: a\r\nnocolon\r\n\r\n", E::BadRequest},
        {"bare CR in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\rb\r\n\r\n", E::PublicBadRequest,
         "invalid header value"},
        {"control byte deep in a long value",
         "GET / HTTP/1.1\r\nHost: a\r\nX: 0123456789abcdef\x01xyz\r\n\r\n", E::PublicBadRequest,
         "invalid header value"},
        {"DEL in a long value", "GET / HTTP/1.1\r\nHost: a\r\nX: 0123456789\x7f\r\n\r\n",
         E::PublicBadRequest, "invalid header value"},
        {"tabs and high bytes in a long value",
         "GET / HTTP/1.1\r\nHost: a\r\nX: a\tb\tc\td\xff\x80\xc3\xa9 long enough\r\n\r\n", E::None},
        {"high bytes in value", "GET / HTTP/1.1\r\nHost: a\r\nX: \xc3\xa9\r\n\r\n", E::None},
        {"ends after request line", "GET / HTTP/1.1\r\n", E::BadRequest},
        {"ends inside a line", "GET / HTTP/1.1\r\nHost: a", E::BadRequest},
        {"nothing at all", "", E::PeerGone},
        {"conflicting lengths",
         "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
         E::BadRequest},
        {"gzip coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
         E::BadRequest},
        {"identity coding",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\nContent-Length: 1\r\n\r\n",
         E::BadRequest},
        {"signed length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +1\r\n\r\n",
         E::BadRequest},
    };
    for (const Case& c : cases) {
        // Both ways of feeding must give the same kind and reason, whatever point a line is cut
        // at.
        for (bool bytewise : {false, true}) {
            Parsed p = parse(c.head, bytewise);
            EXPECT_EQ(p.kind, c.kind) << c.name << (bytewise ? " (byte by byte)" : "");
            EXPECT_EQ(p.reason, c.reason) << c.name;
        }
    }
}

TEST(RequestHead, NormalisesFieldsAndFillsTheRequest) {
    Parsed p = parse(
        "GET http://Example.com:81/a%41b?q=1 HTTP/1.1\r\n"
        "hOST: other\r\n"
        "x-folded: one\r\n"
        "  two  \r\n"
        "\t\r\n"
        "x-colon: a\r\n"
        " b : c\r\n"
        "accept:\t*/*\r\n"
        "Pragma: no-cache\r\n"
        "Connection: keep-alive, close\r\n"
        "\r\n"
        "tail",
        true);
    ASSERT_EQ(p.kind, RequestReadError::None);
    const HttpRequest& r = p.req;
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.uri.scheme, "http");
    // The escape %41 is decoded to A.
    EXPECT_EQ(r.uri.path, "/aAb");
    EXPECT_EQ(r.uri.raw_query, "q=1");
    EXPECT_EQ(r.host, "Example.com:81");  // the target's authority wins over Host
    // The field is taken out of the map even though its value was not used.
    EXPECT_FALSE(r.headers.contains("Host"));
    // Each continuation line is stripped of blanks and joined with one space. The last one holds
    // only a tab, so it adds the space and nothing else: "one", " two", " ".
    EXPECT_EQ(r.headers.first_value("X-Folded"), "one two ");
    EXPECT_EQ(r.headers.first_value("X-Colon"), "a b : c");
    EXPECT_EQ(r.headers.first_value("Accept"), "*/*");
    EXPECT_EQ(r.headers.first_value("Cache-Control"), "no-cache");
    // close counts although it stands in a list after keep-alive.
    EXPECT_TRUE(r.ends_connection);
    EXPECT_TRUE(r.close_token);
    // Stays false despite the keep-alive token, because the request is HTTP/1.1.
    EXPECT_FALSE(r.keep_alive_10);
    // The parser stops right after the empty line.
    EXPECT_EQ(p.consumed, std::string_view("GET http://Example.com:81/a%41b?q=1 HTTP/1.1\r\n"
                                           "hOST: other\r\nx-folded: one\r\n  two  \r\n\t\r\n"
                                           "x-colon: a\r\n b : c\r\naccept:\t*/*\r\n"
                                           "Pragma: no-cache\r\n"
                                           "Connection: keep-alive, close\r\n\r\n")
                              .size());
}

// A field's name is canonicalised and its value joined with its
// continuation lines alike whether a line arrives whole or in pieces; the
// first line's value may be empty or only blanks.
TEST(RequestHead, FoldsAndCanonicalisesWholeOrInPieces) {
    struct C {
        std::string_view fields, key, value;
    };
    // The joining space appears only once the value has some text: an empty first line followed by
    // v gives "v", and blank lines before "y z" leave no mark. In names the first letter and each
    // letter after a hyphen are raised and the others lowered; an underscore, dot or tilde does
    // not start a new word, so x_y.z~1 becomes X_y.z~1.
    const C cases[] = {
        {"x-folded: one\r\n  two  \r\n\t\r\n", "X-Folded", "one two "},
        {"X:\r\n v\r\n", "X", "v"},
        {"X: \t \r\n\t\r\n  y z\r\n", "X", "y z"},
        {"X:\r\n \r\n", "X", ""},
        {"aCCEPT-lANGUAGE-:\tde\r\n", "Accept-Language-", "de"},
        {"x_y.z~1:v\r\n", "X_y.z~1", "v"},
        {"X-Colon: a\r\n b : c\r\n", "X-Colon", "a b : c"},
    };
    for (const C& c : cases) {
        // Host is there only to satisfy the 1.1 check, so that a refusal would point to the field
        // under test.
        const std::string head = "GET / HTTP/1.1\r\nHost: a\r\n" + std::string(c.fields) + "\r\n";
        for (bool bytewise : {false, true}) {
            Parsed p = parse(head, bytewise);
            ASSERT_EQ(p.kind, RequestReadError::None) << c.fields;
            // Looked up under the canonical name; a count of one also shows that no continuation
            // line became a field of its own.
            EXPECT_EQ(p.req.headers.count(c.key), 1U)
                << c.fields << (bytewise ? " (byte by byte)" : "");
            EXPECT_EQ(p.req.headers.first_value(c.key), c.value)
                << c.fields << (bytewise ? " (byte by byte)" : "");
        }
    }
}

// ends_connection and keep_alive_10 are separate facts and not opposites. A 1.0 request with both
// keep-alive and close sets both, so keep_alive_10 alone does not mean that the connection may
// stay open. A plain 1.1 request sets neither.
TEST(RequestHead, ConnectionSemanticsByVersion) {
    struct C {
        std::string_view head;
        bool ends, keep_alive_10;
    };
    const C cases[] = {
        {"GET / HTTP/1.0\r\n\r\n", true, false},
        {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", false, true},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n", true, true},
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", false, false},
        {"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", true, false},
    };
    for (const C& c : cases) {
        Parsed p = parse(c.head, false);
        ASSERT_EQ(p.kind, RequestReadError::None) << c.head;
        EXPECT_EQ(p.req.ends_connection, c.ends) << c.head;
        EXPECT_EQ(p.req.keep_alive_10, c.keep_alive_10) << c.head;
    }
}

// The allowance is counted in bytes, not lines: two CR LF pairs use up all four. In the last case
// a fifth byte, a lone LF, remains and is read as an empty request line, which is refused.
TEST(RequestHead, BlankLinesAfterPostAreSkippedOnlyAfterPost) {
    EXPECT_EQ(parse("\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", false, true).kind,
              RequestReadError::None);
    EXPECT_EQ(parse("\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", true, true).kind,
              RequestReadError::None);
    // Without a preceding POST the same blank line is taken for the request line.
    EXPECT_EQ(parse("\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", false, false).kind,
              RequestReadError::BadRequest);
    // At most four bytes are dropped.
    EXPECT_EQ(parse("\r\n\r\n\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", false, true).kind,
              RequestReadError::BadRequest);
}

TEST(RequestHead, LongLinesAreAssembledAcrossFeeds) {
    std::string value(100000, 'v');
    // Byte by byte, the value spans at least 100000 feeds, so a line's earlier pieces must survive
    // until its end arrives.
    Parsed p = parse("GET / HTTP/1.1\r\nHost: a\r\nX-Long: " + value + "\r\n\r\n", true);
    ASSERT_EQ(p.kind, RequestReadError::None);
    EXPECT_EQ(p.req.headers.first_value("X-Long"), value);
}

// A target long enough that its parse is dropped while the rest of the head
// arrives, and made again at its end; a malformed one is still refused at
// once, before any field line.
TEST(RequestHead, LongTargetsAreParsedWhole) {
    // Used in both path and query, which makes the target more than 140000 bytes long.
    const std::string segment(70000, 'p');
    Parsed p =
        parse("GET /" + segment + "%20x?q=" + segment + " HTTP/1.1\r\nHost: a\r\n\r\n", false);
    ASSERT_EQ(p.kind, RequestReadError::None);
    // Compared as truth values, so that a failure does not print the long strings. The %20 has
    // become a space.
    EXPECT_TRUE(p.req.uri.path == "/" + segment + " x");
    EXPECT_TRUE(p.req.uri.raw_query == "q=" + segment);
    // Stays empty even though the target held an escape.
    EXPECT_TRUE(p.req.uri.raw_path.empty());

    // A CONNECT target that starts with a slash is read as a path and not as an authority, and
    // this must hold for a long one too.
    Parsed connect = parse("CONNECT /" + segment + " HTTP/1.1\r\nHost: a\r\n\r\n", false);
    ASSERT_EQ(connect.kind, RequestReadError::None);
    EXPECT_TRUE(connect.req.uri.path == "/" + segment);

    // Drives the parser directly, because parse would always offer the rest of the head or the end
    // of input. Only the request line is given and eof is false, so a Fail can come from nothing
    // but the bad escape %zz.
    HttpRequest req;
    HeadParser parser;
    parser.reset(&req, false);
    std::size_t used = 0;
    EXPECT_EQ(parser.feed("GET /" + segment + "%zz HTTP/1.1\r\n", false, used),
              HeadParser::Status::Fail);
}

// Enough fields that the map's store moves while lines are pending in it.
TEST(RequestHead, ManyFieldsKeepTheirValuesWhileTheStoreGrows) {
    std::string head = "GET / HTTP/1.1\r\nHost: a\r\n";
    for (int i = 0; i < 8000; ++i) {
        head += "x-" + std::to_string(i) + ":  v" + std::to_string(i) + " \r\n";
        // Eight of the fields, 999, 1999 and so on up to 7999, get a continuation line, so joining
        // is exercised at different sizes of the store.
        if (i % 1000 == 999) head += "\t folded " + std::to_string(i) + "\r\n";
    }
    head += "\r\n";
    for (bool bytewise : {false, true}) {
        Parsed p = parse(head, bytewise);
        ASSERT_EQ(p.kind, RequestReadError::None);
        // Host is not among them, as it is moved out of the map into the request.
        EXPECT_EQ(p.req.headers.size(), 8000u);
        EXPECT_EQ(p.req.headers.first_value("X-0"), "v0");
        EXPECT_EQ(p.req.headers.first_value("X-4321"), "v4321");
        // The blank that ended the first line is dropped before joining, so a single space stands
        // between the two parts.
        EXPECT_EQ(p.req.headers.first_value("X-7999"), "v7999 folded 7999");
        EXPECT_EQ(p.consumed, head.size());
    }
}

}  // namespace
}  // namespace http
