#pragma once
// read_request: one request head from the connection, through its input
// buffer and within the read allowance.

#include "common/task.hpp"
#include "http/connection.hpp"
#include "http/request.hpp"
#include "http/request_head.hpp"

namespace http {

// On success returns a failure of kind None and the request is ready.
common::Task<HeadFailure> read_request(HttpConnection& conn, HeadParser& parser, HttpRequest& req);

}  // namespace http
