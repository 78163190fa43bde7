#pragma once
// Reading one request head from the connection, through its input buffer
// and within the read allowance. Nearly every head is already whole in the
// buffer when its turn comes (a pipelined batch, or a head that arrived in
// one segment), so it is read by a plain call first; only a head that needs
// more input goes on in a coroutine that waits for it.

#include <optional>

#include "common/task.hpp"
#include "http/connection.hpp"
#include "http/request.hpp"
#include "http/request_head.hpp"

namespace http {

// Starts the next request and parses what the buffer holds. The result
// (kind None: the request is ready) when that decided it; nothing when the
// head goes on past the buffered bytes: read_rest_of_request finishes it.
std::optional<HeadFailure> read_buffered_request(HttpConnection& conn, HeadParser& parser,
                                                 HttpRequest& req);
common::Task<HeadFailure> read_rest_of_request(HttpConnection& conn, HeadParser& parser,
                                               HttpRequest& req);

}  // namespace http
