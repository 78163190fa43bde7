#pragma once
// Unicode simple lower-case mapping and the White_Space property over UTF-8.
//
// Media-type files are read as UTF-8, split at Unicode white space, and their
// extensions are compared after lower-casing. Bytes that are not valid UTF-8
// are never altered: each stands for itself, is not white space and has no
// lower case, so a file in some other encoding still round-trips byte for byte.
//
// The tables behind this live in the generated unicode_case.cpp
// (tools/gen_unicode_tables.py).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fileserver {

struct Utf8Char {
    // For an invalid sequence: the value of its first byte.
    char32_t code_point;
    // Bytes taken from the input: 1 to 4, 1 for an invalid sequence, 0 for empty input.
    std::uint8_t length;
    bool valid;
};

// Decodes the character at the start of text. Overlong forms, surrogates,
// values above U+10FFFF and truncated sequences are invalid.
Utf8Char decode_utf8(std::string_view text);

// Simple (one-to-one) lower-case mapping; code points without one map to themselves.
char32_t simple_lower(char32_t c);

bool is_white_space(char32_t c);

// Byte length of the white-space character at the start of text, or 0 when
// text is empty or does not start with one.
std::size_t white_space_length(std::string_view text);

// Lower-cases every valid character of text; invalid bytes are copied unchanged.
// The result may be longer or shorter than text (U+023A takes 2 bytes, its
// lower case 3; U+0130 takes 2, its lower case "i" 1).
std::string to_lower_utf8(std::string_view text);
void append_lower_utf8(std::string& out, std::string_view text);

}  // namespace fileserver
