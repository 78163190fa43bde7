#include "http/request_line.hpp"

namespace http {
namespace {

// One version number: optional sign, then at least one decimal digit. The
// digits are unbounded in count (leading zeros are allowed), so the value is
// capped as it is read instead of being allowed to overflow.
bool parse_version_number(std::string_view text, int& out) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
        if (value > max_version_number) return false;
    }
    // "-0" (and "-000") is zero; any other negative number is out of range.
    if (negative && value != 0) return false;
    out = value;
    return true;
}

}  // namespace

bool parse_request_line(std::string_view line, RequestLine& out) {
    const std::size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return false;
    const std::size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return false;
    out.method = line.substr(0, sp1);
    out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    out.version = line.substr(sp2 + 1);
    return true;
}

bool parse_http_version(std::string_view text, int& major, int& minor) {
    // Nearly every request says one of these two.
    if (text == "HTTP/1.1") {
        major = 1;
        minor = 1;
        return true;
    }
    if (text == "HTTP/1.0") {
        major = 1;
        minor = 0;
        return true;
    }
    constexpr std::string_view prefix = "HTTP/";
    if (!text.starts_with(prefix)) return false;
    text.remove_prefix(prefix.size());
    const std::size_t dot = text.find('.');
    if (dot == std::string_view::npos) return false;
    int maj = 0;
    int min = 0;
    if (!parse_version_number(text.substr(0, dot), maj)) return false;
    if (!parse_version_number(text.substr(dot + 1), min)) return false;
    major = maj;
    minor = min;
    return true;
}

}  // namespace http
