#pragma once

#include <string_view>

namespace http {

// The reason phrase of a status code, or empty when the table lacks it.
std::string_view status_text(int code);
// 1xx, 204 and 304 carry no body.
constexpr bool status_allows_body(int code) {
    return !((code >= 100 && code <= 199) || code == 204 || code == 304);
}

}  // namespace http
