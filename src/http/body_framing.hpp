#pragma once
// How long a request's body is: none, a declared length, or chunked.

#include <cstdint>
#include <optional>
#include <string_view>

#include "http/request.hpp"

namespace http {

// Decides the framing of req from its header map, once the head has been read
// and req.method, req.major/minor, req.headers and req.ends_connection are set.
// Removes Transfer-Encoding and Trailer from the headers (and Content-Length
// when the body is chunked), and fills content_length (-1 for chunked),
// chunked, framing_ends_connection, has_trailer/trailer (each declared name
// with one empty value until the trailer arrives) and body (kind, remaining,
// ends_connection). Returns false when the framing is refused; the request is
// then answered with a bare 400 and the connection closed.
bool decide_body_framing(HttpRequest& req);

// A Content-Length value, surrounding white space already removed: one or
// more decimal digits, nothing else (no sign), that fit in a signed 64-bit
// number. Exposed for the tests and the fuzz targets.
std::optional<std::int64_t> parse_content_length(std::string_view text);

}  // namespace http
