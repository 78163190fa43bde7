#pragma once

#include <string_view>

#include "common/task.hpp"
#include "http/response.hpp"

namespace http {

// The plain-text error answer: the message and a line feed, marked
// "text/plain; charset=utf-8" and "nosniff"; other fields already set stay.
common::Task<void> send_error(http::HttpResponse& response, std::string_view message, int code);

}  // namespace http
