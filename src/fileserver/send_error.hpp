#pragma once

#include <string_view>

#include "http/response.hpp"
#include "net/task.hpp"

namespace fileserver {

// The plain-text error answer: the message and a line feed, marked
// "text/plain; charset=utf-8" and "nosniff"; other fields already set stay.
net::Task<void> send_error(http::HttpResponse& response, std::string_view message, int code);

}  // namespace fileserver
