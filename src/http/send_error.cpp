/*
 * Sends a plain-text error; the fields are set before set_status, which freezes the header map,
 * and a refused body write is ignored.
 */
#include "http/send_error.hpp"

#include <string>

namespace http {

common::Task<void> send_error(http::HttpResponse& response, std::string_view message, int code) {
    http::HeaderMap& h = response.header_map();
    h.set("Content-Type", "text/plain; charset=utf-8");
    h.set("X-Content-Type-Options", "nosniff");
    response.set_status(code);
    std::string body(message);
    body.push_back('\n');
    (void)co_await response.write_body(body);
}

}  // namespace http
