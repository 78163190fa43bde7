#include "http/request_reader.hpp"

namespace http {
namespace {

// A head that ended within the allowance: the checks that need it whole.
HeadFailure accept_head(HttpConnection& conn, HttpRequest& req) {
    HeadFailure failure = finish_head(req, conn.allowance_used_up());
    if (failure.kind != RequestReadError::None) return failure;
    conn.previous_was_post = req.method_is("POST");
    conn.lift_allowance();
    // A request with a body may not have arrived whole: it never shares a
    // file-system result made after its head was read.
    if (req.content_length == 0) req.moment = conn.request_moment();
    return {};
}

HeadFailure parse_failure(const HttpConnection& conn, const HeadParser& parser) {
    // Whatever went wrong, once the allowance is used up the client is
    // told its head was too large.
    if (conn.allowance_used_up()) return {RequestReadError::HeaderTooLarge, {}};
    if (conn.read_failed()) return {RequestReadError::PeerGone, {}};
    return {parser.failure(), {}};
}

}  // namespace

std::optional<HeadFailure> read_buffered_request(HttpConnection& conn, HeadParser& parser,
                                                 HttpRequest& req) {
    parser.reset(&req, conn.previous_was_post);
    std::size_t used = 0;
    const HeadParser::Status st = parser.feed(conn.buffered(), false, used);
    conn.consume(used);
    if (st == HeadParser::Status::Done) return accept_head(conn, req);
    if (st == HeadParser::Status::Fail) return parse_failure(conn, parser);
    return std::nullopt;
}

common::Task<HeadFailure> read_rest_of_request(HttpConnection& conn, HeadParser& parser,
                                               HttpRequest& req) {
    // A head may be a mebibyte, and while a fast client sends it every read
    // finds more: the loop's other connections get a turn after each run of
    // this many head bytes (about a tenth of a millisecond of parsing).
    // (What read_buffered_request parsed is at most one input buffer.)
    constexpr std::size_t head_bytes_between_yields = std::size_t{64} * 1024;
    std::size_t since_yield = 0;
    bool eof = false;
    for (;;) {
        if (!co_await conn.fill()) eof = true;
        std::size_t used = 0;
        HeadParser::Status st = parser.feed(conn.buffered(), eof, used);
        conn.consume(used);
        if (st == HeadParser::Status::Done) break;
        since_yield += used;
        if (since_yield >= head_bytes_between_yields) {
            since_yield = 0;
            co_await conn.loop().yield();
        }
        if (st == HeadParser::Status::Fail) co_return parse_failure(conn, parser);
    }
    co_return accept_head(conn, req);
}

}  // namespace http
