#pragma once
// Trimming of field values and list elements. Header code trims two sets:
// space and tab inside one line, and those plus CR and LF where a value may
// still carry line ends (list elements, tags, numbers).

#include <string_view>

namespace common {

// Removes the leading and trailing bytes that are in `bytes`.
constexpr std::string_view trim_bytes(std::string_view text, std::string_view bytes) {
    const std::size_t first = text.find_first_not_of(bytes);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(bytes) - first + 1);
}

// Space and tab only.
constexpr std::string_view trim_blanks(std::string_view text) {
    return trim_bytes(text, " \t");
}

// Space, tab, line feed and carriage return; nothing else.
constexpr std::string_view trim_header_space(std::string_view text) {
    return trim_bytes(text, " \t\n\r");
}

}  // namespace common
