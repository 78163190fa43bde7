#pragma once
// The Unicode White_Space characters, written out here on their own so that
// the fuzz targets judge the server's splitting and trimming against a list
// that shares no code with it.

#include <array>
#include <cstddef>
#include <string_view>

namespace fuzz_support {

// Tab, LF, VT, FF, CR and space, then every White_Space character beyond
// ASCII in UTF-8.
inline constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// Byte length of the white-space character that text starts with, or 0.
inline std::size_t leading_white_space(std::string_view text) {
    for (std::string_view w : kWhiteSpace) {
        if (text.starts_with(w)) return w.size();
    }
    return 0;
}

// Byte length of the white-space character that text ends with, or 0.
inline std::size_t trailing_white_space(std::string_view text) {
    for (std::string_view w : kWhiteSpace) {
        if (text.ends_with(w)) return w.size();
    }
    return 0;
}

inline std::string_view trim_white_space(std::string_view text) {
    while (std::size_t n = leading_white_space(text))
        text.remove_prefix(n);
    while (std::size_t n = trailing_white_space(text))
        text.remove_suffix(n);
    return text;
}

}  // namespace fuzz_support
