#pragma once
// HeadParser: turns the bytes of a request head into an HttpRequest,
// incrementally, without I/O. The connection feeds it whatever its input
// buffer holds; the parser consumes complete lines (keeping a partial line
// itself) and stops at the empty line that ends the head.
//
// The checks that need the whole head (body framing, the version, Host
// rules and field validation) are finish_head(), run in the order that
// decides which failure a client is told about.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/byte_store.hpp"
#include "http/header_block.hpp"
#include "http/request.hpp"

namespace http {

enum class RequestReadError {
    None,
    HeaderTooLarge,    // the read allowance was used up while the head was read
    PeerGone,          // input ended before any byte of a request, or a read failed
    PublicBadRequest,  // a defect whose reason is shown to the client
    BadRequest,        // any other defect
};

struct HeadFailure {
    RequestReadError kind = RequestReadError::None;
    std::string_view reason;  // for PublicBadRequest
};

class HeadParser {
public:
    enum class Status { NeedMore, Done, Fail };

    // after_post: the previous request on the connection was a POST, so up
    // to four CR or LF bytes before this request line are dropped.
    void reset(HttpRequest* request, bool after_post);
    Status feed(std::string_view input, bool eof, std::size_t& consumed);
    // The failure of the last feed() that returned Fail (BadRequest or PeerGone).
    RequestReadError failure() const { return failure_; }
    std::size_t retained_bytes() const { return partial_.capacity(); }

private:
    enum class Stage { SkipBlankAfterPost, RequestLine, Headers, Done };
    bool take_request_line(std::string_view line);
    bool parse_target();

    HttpRequest* req_ = nullptr;
    Stage stage_ = Stage::RequestLine;
    common::ByteStore partial_;  // an unfinished request line
    HeaderBlockParser headers_;
    RequestReadError failure_ = RequestReadError::None;
    // A long target was checked and its parse dropped while the rest of the
    // head arrives; it is parsed again once the head is whole.
    bool target_parse_dropped_ = false;
};

// Steps after the head is parsed, in the order their failures take priority.
// Framing: Host, Pragma, ends_connection, body framing, the HTTP/2 preface.
// Failures are BadRequest (HeaderTooLarge when the allowance is used up; the
// caller decides that).
bool settle_head_framing(HttpRequest& req);
// Version support: "unsupported protocol version".
HeadFailure check_version_support(const HttpRequest& req);
// Host rules and field checks; then Host leaves the map and the connection
// flags are computed.
HeadFailure validate_head_fields(HttpRequest& req);

bool is_http2_preface(const HttpRequest& req);

// The three steps above in their order, as every reader of a head runs
// them. A framing failure once the read allowance is used up is told as a
// head too large (allowance_used_up), any other as a bad request.
HeadFailure finish_head(HttpRequest& req, bool allowance_used_up);

}  // namespace http
