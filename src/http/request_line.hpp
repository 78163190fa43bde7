#pragma once
// The first line of a request, split into its three texts, and the version
// numbers read from the third.

#include <string_view>

namespace http {

// Views into the line handed to parse_request_line.
struct RequestLine {
    std::string_view method;
    std::string_view target;
    std::string_view version;  // everything after the second space; may hold spaces
};

// Splits line at its first two spaces. Returns false when it has fewer than
// two. Nothing is validated here: the method is checked with is_token, the
// version with parse_http_version and the target with parse_request_target,
// in that order.
bool parse_request_line(std::string_view line, RequestLine& out);

// Largest major or minor number a version may carry.
inline constexpr int max_version_number = 1000000;

// Reads "HTTP/<major>.<minor>": each number decimal with an optional "+" or
// "-" and any number of leading zeros, between 0 and max_version_number; the
// minor number is everything after the first ".". Returns false (and leaves
// major and minor untouched) for any other text.
bool parse_http_version(std::string_view text, int& major, int& minor);

}  // namespace http
