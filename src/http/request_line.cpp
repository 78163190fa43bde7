#include "http/request_line.hpp"

#include "common/decimal.hpp"

namespace http {
namespace {

// One version number: optional sign, then at least one decimal digit, any
// number of them. "-0" (and "-000") is zero; any other negative number is out
// of range.
bool parse_version_number(std::string_view text, int& out) {
    const std::optional<std::int64_t> value =
        common::parse_signed_decimal(text, 0, max_version_number);
    if (!value) return false;
    out = static_cast<int>(*value);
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
