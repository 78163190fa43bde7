#pragma once
// Reading (and discarding) a request body through the connection input.
// No handler of this server looks at body contents, so bodies are only ever
// discarded: by the response writer before it commits, by the server-wide
// OPTIONS answer, and when the exchange finishes.

#include <cstdint>

#include "common/task.hpp"
#include "http/connection.hpp"
#include "http/request.hpp"

namespace http {

inline constexpr std::int64_t drain_limit = 262144;

struct BodyDiscard {
    std::int64_t bytes = 0;    // body bytes read and dropped (may pass the limit
                               // by what one buffered read handed over)
    bool reached_end = false;  // the body ended cleanly
    bool failed = false;       // premature end, malformed chunk, read failure
    bool was_closed = false;   // the body was already closed: nothing was read
};

// Reads and drops body bytes until the end of the body or until at least
// limit bytes were dropped.
common::Task<BodyDiscard> discard_body(HttpConnection& conn, HttpRequest& req, std::int64_t limit);

// What closing a body at the end of an exchange left on the connection.
enum class BodyClosing : std::uint8_t {
    Closed,      // nothing of the body is left unread
    LeftUnread,  // too much was left to drain: the input stands inside the body
    Failed,      // a read failed while draining
};

// Closes the body at the end of an exchange, draining at most drain_limit
// bytes.
common::Task<BodyClosing> close_request_body(HttpConnection& conn, HttpRequest& req);

}  // namespace http
