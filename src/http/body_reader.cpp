/*
 * Drops what is left of a request body from the connection's input, so that the bytes after it can
 * be read as the next request. Progress lives in the request's body (remaining, decoder and the
 * end, failed and closed flags), so a discard that stops at its limit can be resumed by a later
 * call. Closing applies the drain limit, runs one last discard and marks the body closed.
 */
#include "http/body_reader.hpp"

#include "http/header_block.hpp"

namespace http {
namespace {

// The block is a view into the connection's input buffer, so this must run before the caller
// consumes those bytes. A block that does not parse closes the body as well as failing it, so
// later discards report it closed.
void take_trailer(HttpRequest& req, std::string_view block, RequestBody& body) {
    HeaderMap received;
    if (!parse_header_block(block, received)) {
        body.failed = true;
        body.closed = true;
        return;
    }
    // Received fields are added behind the declared names; nothing in this
    // server reads trailer values, and replacing entry by entry would cost
    // quadratic time against a long declaration.
    for (std::size_t i = 0; i < received.size(); ++i) {
        HeaderMap::Field f = received.field(i);
        req.trailer.add(f.key, f.value);
    }
    req.has_trailer = true;
    body.saw_end = true;
}

}  // namespace

common::Task<BodyDiscard> discard_body(HttpConnection& conn, HttpRequest& req, std::int64_t limit) {
    RequestBody& body = req.body;
    BodyDiscard out;
    if (body.closed) {
        out.was_closed = true;
        co_return out;
    }
    if (body.kind == BodyKind::Empty || body.saw_end) {
        out.reached_end = true;
        co_return out;
    }
    if (body.failed) {
        out.failed = true;
        co_return out;
    }
    if (body.kind == BodyKind::LengthDelimited) {
        while (out.bytes < limit) {
            std::string_view have = conn.buffered();
            if (have.empty()) {
                if (!co_await conn.fill()) {
                    body.failed = true;
                    out.failed = true;
                    co_return out;
                }
                continue;
            }
            // Taking no more than remaining leaves a following request in the buffer: with 5000
            // bytes buffered and 3000 remaining, 3000 go and 2000 stay.
            std::int64_t take = std::min<std::int64_t>(
                {static_cast<std::int64_t>(have.size()), body.remaining, limit - out.bytes});
            conn.consume(static_cast<std::size_t>(take));
            body.remaining -= take;
            out.bytes += take;
            if (body.remaining == 0) {
                body.saw_end = true;
                out.reached_end = true;
                co_return out;
            }
        }
        // The limit came first: no flag is set, and remaining still counts the unread bytes.
        co_return out;
    }
    // Chunked.
    bool ended = false;
    while (out.bytes < limit) {
        ChunkedDecoder::Step step = body.decoder.step(conn.buffered(), ended);
        std::string_view have = conn.buffered();
        switch (step.status) {
            case ChunkedDecoder::Status::Data:
                // Only chunk data counts towards the limit, not size lines. A slice is dropped
                // whole: 262000 plus 4000 gives 266000.
                out.bytes += static_cast<std::int64_t>(step.data_len);
                conn.consume(step.consumed);
                break;
            case ChunkedDecoder::Status::Trailer:
                take_trailer(req, have.substr(step.data_offset, step.data_len), body);
                conn.consume(step.consumed);
                if (body.failed) {
                    out.failed = true;
                    co_return out;
                }
                out.reached_end = true;
                co_return out;
            case ChunkedDecoder::Status::End:
                conn.consume(step.consumed);
                body.saw_end = true;
                out.reached_end = true;
                co_return out;
            case ChunkedDecoder::Status::Error:
                conn.consume(step.consumed);
                body.failed = true;
                // A fault in the trailer leaves the body unusable.
                if (body.decoder.in_trailer()) body.closed = true;
                out.failed = true;
                co_return out;
            case ChunkedDecoder::Status::NeedMore:
                conn.consume(step.consumed);
                // After consuming something, the decoder is tried again on the rest before any
                // read. A failed fill only sets ended; the next step then turns the shortage into
                // Error.
                if (step.consumed == 0 && !co_await conn.fill()) ended = true;
                break;
        }
    }
    co_return out;
}

common::Task<BodyClosing> close_request_body(HttpConnection& conn, HttpRequest& req) {
    RequestBody& body = req.body;
    if (body.kind == BodyKind::Empty || body.closed) co_return BodyClosing::Closed;
    if (body.saw_end) {
        body.closed = true;
        co_return BodyClosing::Closed;
    }
    if (body.kind == BodyKind::LengthDelimited && body.ends_connection) {
        body.closed = true;
        co_return BodyClosing::Closed;
    }
    // A declared length shows beforehand that draining is pointless: 262145 bytes are left without
    // a read, while 262144 are still drained. A chunked body has to be tried.
    if (body.kind == BodyKind::LengthDelimited && body.remaining > drain_limit) {
        body.closed = true;
        co_return BodyClosing::LeftUnread;
    }
    // A body that fills the whole allowance counts as left unread even when
    // those bytes were all of it.
    BodyDiscard d = co_await discard_body(conn, req, drain_limit);
    // Set only after the drain, since discard_body reads nothing from a closed body.
    body.closed = true;
    if (d.bytes >= drain_limit) co_return BodyClosing::LeftUnread;
    co_return d.failed ? BodyClosing::Failed : BodyClosing::Closed;
}

}  // namespace http
