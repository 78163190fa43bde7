#pragma once
// Escaping shared by the listing, the request parser and the router.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/byte_class.hpp"

namespace common {

enum class HexCase : std::uint8_t { Upper, Lower };

// Appends text to out with every byte outside kept written as "%" and two hex
// digits in the given case.
void append_percent_encoded(std::string& out, std::string_view text, const ByteClass& kept,
                            HexCase hex_case);

// The value of one hex digit of an escape, in either case; -1 for any other byte.
constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-encodes a URL path: letters, digits and - _ . ~ $ & + , / : ; = @
// stay; every other byte becomes %XX with upper-case hex. "*" alone stays.
std::string escape_url_path(std::string_view text);
// Appends the same encoding to out.
void append_escaped_url_path(std::string& out, std::string_view text);
// True when escape_url_path(text) == text.
bool url_path_needs_no_escape(std::string_view text);

// Replaces & < > " ' by &amp; &lt; &gt; &#34; &#39; in one pass.
std::string escape_html_text(std::string_view text);
void append_escaped_html_text(std::string& out, std::string_view text);

}  // namespace common
