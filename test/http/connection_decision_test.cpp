/*
 * Checks what decide_connection concludes from the facts of a request and its answer: whether the
 * connection stays open, whether an unread body is skipped first, and what is said about it in the
 * Connection field. Constants name the usual facts and decisions, with() changes one fact of an
 * answer, and each table row joins a request, an answer and the decision wanted. The test renders
 * both decisions through describe and compares the texts.
 */
#include "http/connection_decision.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace http {
namespace {

using Field = ConnectionField;
using Body = UnreadBody;

constexpr RequestFacts get11{.http11 = true};
constexpr RequestFacts head11{.head = true, .http11 = true};
constexpr RequestFacts close11{.http11 = true, .close_token = true};
constexpr RequestFacts reframed11{.http11 = true, .framing_ends_connection = true};
// HTTP/1.0 is expressed by leaving http11 unset. With keep_alive_10 unset as well, the connection
// is expected to close.
constexpr RequestFacts get10{};
constexpr RequestFacts keep10{.keep_alive_10 = true};
constexpr RequestFacts head_keep10{.head = true, .keep_alive_10 = true};
constexpr RequestFacts reframed_keep10{.keep_alive_10 = true, .framing_ends_connection = true};

constexpr ResponseFacts sized{.length_known = true};
constexpr ResponseFacts unsized{};
// The length is not known here either, yet a 1.0 keep-alive survives this answer and not unsized:
// without a body, nothing needs the close to mark its end.
constexpr ResponseFacts bodiless{.allows_body = false};

// Takes the answer by value and returns the changed copy, so the shared constants stay as they are
// and calls can nest: with(with(sized, Body::TooLarge), Field::Close) sets both facts.
constexpr ResponseFacts with(ResponseFacts r, Field f) {
    r.connection_field = f;
    return r;
}
constexpr ResponseFacts with(ResponseFacts r, Body b) {
    r.body = b;
    return r;
}

// Expected decisions name only what departs from the defaults, which keep the connection and
// announce nothing.
constexpr ConnectionDecision keep{};
constexpr ConnectionDecision keep_alive{.announce = Announcement::KeepAlive};
constexpr ConnectionDecision skip{.skip_body = true};
// Fits HTTP/1.0, where closing is the default, and answers whose own field already says close.
constexpr ConnectionDecision close_quietly{.keep = false};
constexpr ConnectionDecision close_announced{.keep = false, .announce = Announcement::Close};
// The handler's field has to go when close is announced in its place, or the answer would carry
// both.
constexpr ConnectionDecision close_replacing_field{
    .keep = false, .announce = Announcement::Close, .drop_connection_field = true};

// Turns a decision into text so that a mismatch prints as words: close_replacing_field reads
// "close announce:close drop-field". Only members rendered here are compared, so a new one must be
// added or the table will not notice it.
std::string describe(const ConnectionDecision& d) {
    // Indexed by the numeric value of Announcement, so the order must follow that of the
    // enumeration.
    static constexpr std::string_view announced[] = {"-", "keep-alive", "close"};
    std::string s = d.keep ? "keep" : "close";
    if (d.skip_body) s += " skip-body";
    s += " announce:";
    s += announced[static_cast<int>(d.announce)];
    if (d.drop_connection_field) s += " drop-field";
    return s;
}

struct Case {
    std::string_view what;
    RequestFacts request;
    ResponseFacts response;
    ConnectionDecision expected;
};

TEST(DecideConnection, FollowsTheRequestTheAnswerAndTheBody) {
    // Rows that differ in one fact show which rule wins. TooLarge and Lost both end a 1.0
    // keep-alive, but only TooLarge turns the announcement into close. A handler's exact close
    // settles the matter, so even TooLarge adds nothing to it, while a listed close is replaced in
    // that case.
    const Case cases[] = {
        {"1.1 keeps without a word", get11, sized, keep},
        {"1.1 keeps a chunked answer", get11, unsized, keep},
        {"1.1 asking to close is told so", close11, sized, close_announced},
        {"1.1 whose framing was doubtful is closed", reframed11, sized, close_announced},
        {"the server's own close is announced", get11, ResponseFacts{.close_requested = true},
         close_announced},

        {"1.0 closes by default, saying nothing", get10, sized, close_quietly},
        {"1.0 keep-alive with a length", keep10, sized, keep_alive},
        {"1.0 keep-alive for HEAD without a length", head_keep10, unsized, keep_alive},
        {"1.0 keep-alive for a bodiless status", keep10, bodiless, keep_alive},
        {"1.0 keep-alive whose body ends with the connection", keep10, unsized, close_quietly},
        {"1.0 keep-alive with doubtful framing", reframed_keep10, sized, close_quietly},
        {"1.0 keep-alive with the handler's own field is not told", keep10,
         with(sized, Field::Other), keep},

        {"a handler's exact close closes and stays", get11, with(sized, Field::Close),
         close_quietly},
        {"a handler's close among tokens alone keeps", get11, with(sized, Field::ListsClose), keep},
        {"a handler's close among tokens is enough of an announcement", close11,
         with(sized, Field::ListsClose), close_quietly},
        {"a handler's other field gives way to the close", close11, with(sized, Field::Other),
         close_replacing_field},
        {"on 1.0 the handler's other field goes without a replacement", get10,
         with(sized, Field::Other),
         ConnectionDecision{.keep = false, .drop_connection_field = true}},

        {"a small unread body is skipped first", get11, with(sized, Body::Small), skip},
        {"no skipping on a closing connection", close11, with(sized, Body::Small), close_announced},
        {"a body is skipped before a chunked answer", get11, with(unsized, Body::Small), skip},
        {"a body is skipped for a 1.0 keep-alive", keep10, with(sized, Body::Small), skip},
        {"no skipping when 1.0 closes anyway", get10, with(sized, Body::Small), close_quietly},
        {"a body too large to skip closes", get11, with(sized, Body::TooLarge), close_announced},
        {"a body too large replaces the handler's listed close", get11,
         with(with(sized, Body::TooLarge), Field::ListsClose), close_replacing_field},
        {"a handler's exact close needs no skipping", get11,
         with(with(sized, Body::TooLarge), Field::Close), close_quietly},
        {"a body too large takes back a 1.0 keep-alive", keep10, with(sized, Body::TooLarge),
         close_announced},
        {"a lost body closes", get11, with(sized, Body::Lost), close_announced},
        {"a lost body on 1.0 keep-alive leaves the keep-alive said", keep10,
         with(sized, Body::Lost),
         ConnectionDecision{.keep = false, .announce = Announcement::KeepAlive}},
        {"a body awaiting 100-continue closes without skipping", get11,
         with(sized, Body::AwaitingContinue), close_announced},

        {"an answer cut short closes", get11,
         ResponseFacts{.length_known = true, .body_cut_short = true},
         ConnectionDecision{.keep = false}},
        {"a failed write closes", get11, ResponseFacts{.length_known = true, .write_failed = true},
         ConnectionDecision{.keep = false}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(describe(decide_connection(c.request, c.response)), describe(c.expected))
            << c.what;
    }
}

}  // namespace
}  // namespace http
