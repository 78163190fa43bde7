#include "http/request_reader.hpp"

namespace http {

common::Task<HeadFailure> read_request(HttpConnection& conn, HeadParser& parser, HttpRequest& req) {
    parser.reset(&req, conn.previous_was_post);
    // A head may be a mebibyte, and while a fast client sends it every read
    // finds more: the loop's other connections get a turn after each run of
    // this many head bytes (about a tenth of a millisecond of parsing).
    constexpr std::size_t head_bytes_between_yields = std::size_t{64} * 1024;
    std::size_t since_yield = 0;
    bool eof = false;
    for (;;) {
        std::size_t used = 0;
        HeadParser::Status st = parser.feed(conn.buffered(), eof, used);
        conn.consume(used);
        if (st == HeadParser::Status::Done) break;
        since_yield += used;
        if (since_yield >= head_bytes_between_yields) {
            since_yield = 0;
            co_await conn.loop().yield();
        }
        if (st == HeadParser::Status::Fail) {
            // Whatever went wrong, once the allowance is used up the client is
            // told its head was too large.
            if (conn.allowance_used_up())
                co_return HeadFailure{RequestReadError::HeaderTooLarge, {}};
            if (conn.read_failed()) co_return HeadFailure{RequestReadError::PeerGone, {}};
            co_return HeadFailure{parser.failure(), {}};
        }
        if (!co_await conn.fill()) eof = true;
    }
    HeadFailure failure = finish_head(req, conn.allowance_used_up());
    if (failure.kind != RequestReadError::None) co_return failure;
    conn.previous_was_post = req.method_is("POST");
    conn.lift_allowance();
    // A request with a body may not have arrived whole: it never shares a
    // file-system result made after its head was read.
    if (req.content_length == 0) req.moment = conn.request_moment();
    co_return HeadFailure{};
}

}  // namespace http
