/*
 * Checks how the framing of a request body is decided from its method, version and header fields.
 * Tables of requests go through run_cases, which builds a request, calls decide_body_framing once
 * and compares the text that summarise makes of the changed request, or expects a refusal.
 * Separate tables cover lengths, transfer codings, HEAD and trailer declarations. The last test
 * works without a table, because it needs a request that already carries old state.
 */
#include "http/body_framing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace http {
namespace {

using Fields = std::vector<std::pair<std::string_view, std::string_view>>;

// One request and its expected outcome. Fields are added in the order given and may repeat, since
// agreement between repeated lines is part of what is tested.
struct Case {
    std::string_view method;
    int major, minor;
    Fields fields;
    // nullptr: refused. Otherwise the framing and what is left of the
    // framing fields, as summarise() writes them.
    const char* expect;
};

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when BodyKind grows.
const char* kind_name(BodyKind k) {
    switch (k) {
        case BodyKind::Empty:
            return "empty";
        case BodyKind::LengthDelimited:
            return "length";
        case BodyKind::Chunked:
            return "chunked";
    }
    return "?";
}

// Optional parts are written only when set, so a short expected text also asserts what is absent:
// "len=0 empty" means no coding, no forced close, no Content-Length line left and no trailer.
std::string summarise(const HttpRequest& req) {
    // A chunked body shows len=-1, its length being unknown until the last chunk has been read.
    std::string s = "len=" + std::to_string(req.content_length) + " " + kind_name(req.body.kind);
    if (req.body.kind == BodyKind::LengthDelimited) {
        s += " remaining=" + std::to_string(req.body.remaining);
    }
    if (req.chunked) s += " te=chunked";
    if (req.framing_ends_connection) s += " closes";
    // Brackets make white space and the number of lines visible. A single " 10\t" stays as it was
    // sent, while "5" and "5 " must come out as one [5].
    req.headers.for_each_value("Content-Length",
                               [&](std::string_view v) { s += " cl=[" + std::string(v) + "]"; });
    // Tests the flag rather than the map, so a flag set with no names would show up as a bare
    // "trailer=" and fail the comparison.
    if (req.has_trailer) {
        s += " trailer=";
        std::vector<std::string_view> keys;
        // Sorting makes the text independent of the order of declaration: "x-sum, Expires" is
        // shown as "Expires;X-Sum;".
        req.trailer.sorted_keys(keys);
        for (std::string_view k : keys)
            s += std::string(k) + ";";
    }
    return s;
}

// Each case gets a new HttpRequest, because decide_body_framing changes the request it is given
// and a reused one would carry fields over.
void run_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        HttpRequest req;
        req.method = c.method;
        req.major = c.major;
        req.minor = c.minor;
        std::string shown =
            std::string(c.method) + " " + std::to_string(c.major) + "." + std::to_string(c.minor);
        for (const auto& [k, v] : c.fields) {
            req.headers.add(k, v);
            shown += " | " + std::string(k) + ": " + std::string(v);
        }
        // A field unrelated to framing, added last, to show that removing the framing fields
        // leaves others alone.
        req.headers.add("Accept", "*/*");
        // The trace lasts until the end of this loop pass, so a failure names the request that
        // caused it.
        SCOPED_TRACE(shown);
        const bool ok = decide_body_framing(req);
        // After a refusal the return value is all that is checked; the summary is built just for
        // the failure message, and the state of the request is left open.
        if (c.expect == nullptr) {
            EXPECT_FALSE(ok) << "framed as: " << summarise(req);
            continue;
        }
        // A wrong refusal returns from run_cases here, so the later rows of the same table are not
        // run.
        ASSERT_TRUE(ok);
        EXPECT_EQ(summarise(req), c.expect);
        // Both fields must be gone after success on all paths, including versions below 1.1, where
        // the coding is ignored, and a Trailer that names nothing.
        EXPECT_FALSE(req.headers.contains("Transfer-Encoding"));
        EXPECT_FALSE(req.headers.contains("Trailer"));
        EXPECT_EQ(req.headers.first_value("Accept"), "*/*");
    }
}

// A request without a length has an empty body, not one that runs until the connection closes. The
// largest length is 9223372036854775807, the maximum of a signed 64-bit integer, and one more is
// refused instead of wrapping. Repeated values are compared after trimming, but agreement does not
// excuse bad syntax: two lines of "+5" are refused.
TEST(DecideBodyFraming, ContentLength) {
    run_cases({
        {"GET", 1, 1, {}, "len=0 empty"},
        {"POST", 1, 1, {}, "len=0 empty"},
        {"POST", 1, 0, {{"Content-Length", "10"}}, "len=10 length remaining=10 cl=[10]"},
        {"POST", 1, 1, {{"Content-Length", " 10\t"}}, "len=10 length remaining=10 cl=[ 10\t]"},
        {"POST", 1, 1, {{"Content-Length", "00010"}}, "len=10 length remaining=10 cl=[00010]"},
        {"POST", 1, 1, {{"Content-Length", "0"}}, "len=0 empty cl=[0]"},
        {"POST",
         1,
         1,
         {{"Content-Length", "9223372036854775807"}},
         "len=9223372036854775807 length remaining=9223372036854775807 cl=[9223372036854775807]"},
        {"POST", 1, 1, {{"Content-Length", "9223372036854775808"}}, nullptr},
        // Digits only: a sign or an empty value is a length some reader
        // would take differently.
        {"POST", 1, 1, {{"Content-Length", "+10"}}, nullptr},
        {"POST", 1, 1, {{"Content-Length", "-0"}}, nullptr},
        {"POST", 1, 1, {{"Content-Length", ""}}, nullptr},
        {"POST", 1, 1, {{"Content-Length", " \t"}}, nullptr},
        {"POST", 1, 1, {{"Content-Length", "-1"}}, nullptr},
        {"POST", 1, 1, {{"Content-Length", "+"}}, nullptr},
        {"POST", 1, 1, {{"Content-Length", "+-0"}}, nullptr},
        {"POST", 1, 1, {{"Content-Length", "1a"}}, nullptr},
        {"POST", 1, 1, {{"Content-Length", "0x10"}}, nullptr},
        {"POST", 1, 1, {{"Content-Length", "1 0"}}, nullptr},
        {"POST", 1, 1, {{"Content-Length", "1,1"}}, nullptr},
        // Repeated lines must agree and are folded into one.
        {"POST",
         1,
         1,
         {{"Content-Length", "5"}, {"Content-Length", "5 "}},
         "len=5 length remaining=5 cl=[5]"},
        {"POST", 1, 1, {{"Content-Length", "5"}, {"Content-Length", "6"}}, nullptr},
        {"POST", 1, 1, {{"Content-Length", "5"}, {"Content-Length", ""}}, nullptr},
        {"POST", 1, 1, {{"Content-Length", ""}, {"Content-Length", ""}}, nullptr},
        {"POST", 1, 1, {{"Content-Length", "+5"}, {"Content-Length", "5"}}, nullptr},
        {"POST", 1, 1, {{"Content-Length", "+5"}, {"Content-Length", "+5"}}, nullptr},
    });
}

// Whether Content-Length is checked depends on who frames the body. With chunked at 1.1 the length
// is discarded unread, so "+5" does no harm; at 1.0 the coding is discarded instead, and the same
// "+5" makes the request fail. Version 2.0 follows the 1.1 rules, so gzip is refused there but
// merely dropped at 1.0.
TEST(DecideBodyFraming, TransferEncoding) {
    run_cases({
        {"POST", 1, 1, {{"Transfer-Encoding", "chunked"}}, "len=-1 chunked te=chunked"},
        {"POST", 1, 1, {{"Transfer-Encoding", " Chunked "}}, "len=-1 chunked te=chunked"},
        {"POST", 1, 2, {{"Transfer-Encoding", "CHUNKED"}}, "len=-1 chunked te=chunked"},
        // The coding frames the body; the length goes, and so does the
        // connection after the answer, whatever the length said.
        {"POST",
         1,
         1,
         {{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}},
         "len=-1 chunked te=chunked closes"},
        {"POST",
         1,
         1,
         {{"Transfer-Encoding", "chunked"}, {"Content-Length", "+5"}},
         "len=-1 chunked te=chunked closes"},
        {"HEAD",
         1,
         1,
         {{"Transfer-Encoding", "chunked"}, {"Content-Length", "0"}},
         "len=-1 chunked te=chunked closes"},
        // The list must be exactly one "chunked"; "identity" is a coding
        // like any other.
        {"POST", 1, 1, {{"Transfer-Encoding", "identity"}}, nullptr},
        {"POST", 1, 1, {{"Transfer-Encoding", "identity"}, {"Content-Length", "3"}}, nullptr},
        {"POST", 1, 1, {{"Transfer-Encoding", "identity, chunked"}}, nullptr},
        {"POST",
         1,
         1,
         {{"Transfer-Encoding", "identity, chunked"}, {"Content-Length", "3"}},
         nullptr},
        {"POST", 1, 1, {{"Transfer-Encoding", "chunked, identity"}}, nullptr},
        {"POST", 1, 1, {{"Transfer-Encoding", "chunked,identity,gzip"}}, nullptr},
        {"POST", 1, 1, {{"Transfer-Encoding", "gzip, chunked"}}, nullptr},
        {"POST", 1, 1, {{"Transfer-Encoding", "chunked, chunked"}}, nullptr},
        {"POST", 1, 1, {{"Transfer-Encoding", ""}}, nullptr},
        {"POST", 1, 1, {{"Transfer-Encoding", "chunked,"}}, nullptr},
        {"POST", 1, 1, {{"Transfer-Encoding", ",chunked"}}, nullptr},
        // All lines form one list.
        {"POST",
         1,
         1,
         {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "identity"}},
         nullptr},
        {"POST",
         1,
         1,
         {{"Transfer-Encoding", "identity"}, {"Transfer-Encoding", "chunked"}},
         nullptr},
        {"POST", 1, 1, {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "gzip"}}, nullptr},
        {"POST",
         1,
         1,
         {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}},
         nullptr},
        {"POST", 1, 1, {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", ""}}, nullptr},
        // Below 1.1 the field is dropped unread and the length frames the
        // body, but the connection closes after it; 0.0 counts as 1.1.
        {"POST",
         1,
         0,
         {{"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}},
         "len=5 length remaining=5 closes cl=[5]"},
        {"POST", 1, 0, {{"Transfer-Encoding", "gzip"}}, "len=0 empty closes"},
        {"POST", 1, 0, {{"Transfer-Encoding", "chunked"}, {"Content-Length", "+5"}}, nullptr},
        {"POST", 0, 9, {{"Transfer-Encoding", "chunked"}}, "len=0 empty closes"},
        {"POST", 0, 0, {{"Transfer-Encoding", "chunked"}}, "len=-1 chunked te=chunked"},
        {"POST", 2, 0, {{"Transfer-Encoding", "gzip"}}, nullptr},
    });
}

// HEAD may declare a length only as the exact digit 0: "00" is refused although its value is zero
// and other methods may pad with zeros. Two "0" lines fold into one as usual, and a chunked HEAD
// is framed like any other chunked request.
TEST(DecideBodyFraming, HeadRequests) {
    run_cases({
        {"HEAD", 1, 1, {}, "len=0 empty"},
        {"HEAD", 1, 1, {{"Content-Length", "0"}}, "len=0 empty cl=[0]"},
        {"HEAD", 1, 1, {{"Content-Length", "0"}, {"Content-Length", "0"}}, "len=0 empty cl=[0]"},
        {"HEAD", 1, 1, {{"Content-Length", "5"}}, nullptr},
        {"HEAD", 1, 1, {{"Content-Length", "00"}}, nullptr},
        {"HEAD", 1, 1, {{"Content-Length", "+0"}}, nullptr},
        {"HEAD", 1, 1, {{"Content-Length", ""}}, nullptr},
        {"HEAD", 1, 1, {{"Transfer-Encoding", "chunked"}}, "len=-1 chunked te=chunked"},
        // Methods are case-sensitive: these are not HEAD.
        {"head", 1, 1, {{"Content-Length", "5"}}, "len=5 length remaining=5 cl=[5]"},
        {"HEADX", 1, 1, {{"Content-Length", "5"}}, "len=5 length remaining=5 cl=[5]"},
    });
}

// Names are put in canonical case and merged across lines, so "\tA ,,a" and "b\r" give A and B,
// with empty elements skipped. A list of nothing but separators declares no trailer and is
// accepted without chunked. A real name needs a chunked body, which a 1.0 request cannot have
// because its coding was dropped. Content-Length, Transfer-Encoding and Trailer itself are refused
// as trailer names in any case.
TEST(DecideBodyFraming, TrailerDeclarations) {
    run_cases({
        {"POST",
         1,
         1,
         {{"Transfer-Encoding", "chunked"}, {"Trailer", "x-sum, Expires"}},
         "len=-1 chunked te=chunked trailer=Expires;X-Sum;"},
        {"POST",
         1,
         1,
         {{"Transfer-Encoding", "chunked"}, {"Trailer", "\tA ,,a"}, {"Trailer", "b\r"}},
         "len=-1 chunked te=chunked trailer=A;B;"},
        {"POST", 1, 1, {{"Trailer", " , "}}, "len=0 empty"},
        {"POST", 1, 1, {{"Trailer", "X-Sum"}}, nullptr},
        {"POST", 1, 1, {{"Trailer", "X-Sum"}, {"Content-Length", "5"}}, nullptr},
        {"POST", 1, 0, {{"Transfer-Encoding", "chunked"}, {"Trailer", "X-Sum"}}, nullptr},
        {"POST", 1, 1, {{"Transfer-Encoding", "chunked"}, {"Trailer", "content-length"}}, nullptr},
        {"POST", 1, 1, {{"Transfer-Encoding", "chunked"}, {"Trailer", "A, TRAILER"}}, nullptr},
        {"POST",
         1,
         1,
         {{"Transfer-Encoding", "chunked"}, {"Trailer", "transfer-encoding"}},
         nullptr},
    });
}

// Separates what the decision takes as input from what it must overwrite.
TEST(DecideBodyFraming, BodyCarriesTheConnectionFlagAndFreshState) {
    HttpRequest req;
    req.method = "POST";
    req.major = req.minor = 1;
    // An input, decided before framing, which has to reach the body as well.
    req.ends_connection = true;
    req.body.saw_end = true;  // left over from an earlier exchange
    // A stale result: nothing in this request forces a close, so the call has to clear it rather
    // than just set it when needed.
    req.framing_ends_connection = true;
    req.headers.add("Content-Length", "7");
    ASSERT_TRUE(decide_body_framing(req));
    EXPECT_TRUE(req.body.ends_connection);
    EXPECT_FALSE(req.framing_ends_connection);
    EXPECT_FALSE(req.body.saw_end);
    // The full declared length, as no body byte has been read yet.
    EXPECT_EQ(req.body.unread_size(), 7);
}

}  // namespace
}  // namespace http
