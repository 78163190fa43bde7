#pragma once
// Whether a connection carries another request after an answer, and what
// the answer's head says about it. One pure decision over what the request
// asked and what the answer found, so that the head, the skipping of an
// unread body and the reuse check after the answer can never disagree.
//
// It is taken when the head is committed and again once the exchange is
// over, with what happened in between (a body cut short, a failed write, a
// body left undrained); a close, once decided, is passed back in as
// close_requested, so later facts can only add to it.

#include <cstdint>
#include <string_view>

#include "http/request.hpp"

namespace http {

// The answer's own "Connection" field (its first value), as far as closing
// goes.
enum class ConnectionField : std::uint8_t {
    Absent,
    Other,       // without a "close" token
    ListsClose,  // "close" among other tokens
    Close,       // exactly "close"
};

// The request body, as the answer finds it.
enum class UnreadBody : std::uint8_t {
    None,              // nothing of it left on the connection
    Small,             // left unread, small enough to skip before the next request
    TooLarge,          // too much left to skip
    Lost,              // closed before its end, or skipping or draining it failed
    AwaitingContinue,  // wrapped for "100-continue", and the wrapper has not met its end
};

struct RequestFacts {
    bool head = false;
    bool http11 = false;  // version 1.1 or later
    bool keep_alive_10 = false;
    bool close_token = false;  // the first "Connection" value lists "close"
    bool framing_ends_connection = false;
};

struct ResponseFacts {
    // The connection closes whatever the rest says: the HTTP/2 preface, an
    // oversized OPTIONS body, or a close decided before.
    bool close_requested = false;
    bool allows_body = true;
    bool length_known = false;  // a Content-Length is (or will be) sent
    ConnectionField connection_field = ConnectionField::Absent;
    UnreadBody body = UnreadBody::None;
    // Known only once the answer is written.
    bool body_cut_short = false;  // the body written differs from its declared length
    bool write_failed = false;
};

// The extra "Connection" field the server adds to the head.
enum class Announcement : std::uint8_t { None, KeepAlive, Close };

struct ConnectionDecision {
    bool keep = true;
    // Read the small unread body through first, then decide again with
    // what that found; nothing else of this decision holds yet.
    bool skip_body = false;
    Announcement announce = Announcement::None;
    // The answer's own "Connection" field is left out of the head.
    bool drop_connection_field = false;

    bool operator==(const ConnectionDecision&) const = default;
};

// Inline: built where it is used, the facts stay in registers, while a
// call returned them packed into one word through the stack, a byte at a
// time, and the load of that word waited on those stores.
inline RequestFacts request_facts(const HttpRequest& req) {
    return RequestFacts{
        .head = std::string_view(req.method) == "HEAD",
        .http11 = req.version_at_least(1, 1),
        .keep_alive_10 = req.keep_alive_10,
        .close_token = req.close_token,
        .framing_ends_connection = req.framing_ends_connection,
    };
}
ConnectionDecision decide_connection(const RequestFacts& request, const ResponseFacts& response);

}  // namespace http
