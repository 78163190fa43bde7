#pragma once
// Byte classes of the request grammar, one 256-entry table per class.
//
// Each table is built from the literal list of its members, so the list in
// the builder is the whole truth about which bytes are in; the counts are
// checked at compile time so an edit that drops or adds a byte is caught.

#include <array>
#include <cstddef>
#include <string_view>

#include "common/byte_class.hpp"

namespace http {

using common::ByteClass;

namespace detail {

using common::count_members;

constexpr ByteClass make_class(bool letters_and_digits, std::string_view extra) {
    return common::make_byte_class(letters_and_digits, extra);
}

constexpr ByteClass make_value_controls() {
    ByteClass t{};
    for (std::size_t c = 0x00; c <= 0x1F; ++c)
        t[c] = c != '\t';
    t[0x7F] = true;
    return t;
}

}  // namespace detail

// Token characters (method names, field names, transfer codings):
// A-Z a-z 0-9 and ! # $ % & ' * + - . ^ _ ` | ~
// Nothing of 0x7F and above is a token character.
inline constexpr ByteClass token_chars = detail::make_class(true, "!#$%&'*+-.^_`|~");
static_assert(detail::count_members(token_chars) == 77);

// Bytes a Host field value may hold:
// A-Z a-z 0-9 and ! $ % & ' ( ) * + , - . : ; = [ ] _ ~
// No byte of 0x80 and above: an internationalised name must arrive encoded.
inline constexpr ByteClass host_chars = detail::make_class(true, "!$%&'()*+,-.:;=[]_~");
static_assert(detail::count_members(host_chars) == 81);

// Control bytes that make a field value invalid: 0x00-0x08, 0x0A-0x1F and 0x7F.
// HT (0x09) is ordinary white space in a value, and bytes of 0x80 and above
// are opaque data (often UTF-8), so neither is in.
inline constexpr ByteClass value_control_chars = detail::make_value_controls();
static_assert(detail::count_members(value_control_chars) == 32);

constexpr bool in_class(const ByteClass& t, char c) {
    return t[static_cast<unsigned char>(c)];
}
constexpr bool is_token_char(char c) {
    return in_class(token_chars, c);
}
constexpr bool is_host_char(char c) {
    return in_class(host_chars, c);
}
constexpr bool is_value_control_byte(char c) {
    return in_class(value_control_chars, c);
}

}  // namespace http
