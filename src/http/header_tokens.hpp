#pragma once
// Field-name canonicalisation and the token tests that Connection, Expect
// and similar list-valued fields are read with.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "http/header_map.hpp"

namespace http {

// True when text is non-empty and made only of token characters.
bool is_token(std::string_view text);

// The stored form of a field name: when every byte is a token character, the
// first byte and every byte after a "-" are upper-cased and all other ASCII
// letters lower-cased ("if-modified-since" -> "If-Modified-Since", "ETAG" ->
// "Etag"); a name with any other byte is returned as received.
std::string canonical_header_key(std::string_view key);
// Appends the canonical form of key to out (no allocation once out has room).
void append_canonical_header_key(std::string& out, std::string_view key);
// Rewrites key in place; a name that is not all token characters is left alone.
void canonicalize_header_key_in_place(std::span<char> key);
inline void canonicalize_header_key_in_place(char* key, std::size_t len) {
    canonicalize_header_key_in_place(std::span<char>(key, len));
}

// ASCII-case-insensitive equality.
bool equals_ignore_case(std::string_view a, std::string_view b);

// True when token (given in lower case) occurs in value, case-insensitively,
// as a whole word: starting at the beginning of the value or after a space,
// comma or tab, and ending at the end of the value or before one. An empty
// token is never found.
bool header_has_token(std::string_view value, std::string_view token);

// True when one of the comma-separated elements of value, with surrounding
// spaces and tabs removed, equals token case-insensitively.
bool value_lists_token(std::string_view value, std::string_view token);
// value_lists_token over every value, in order.
bool header_lists_token(std::span<const std::string_view> values, std::string_view token);
// value_lists_token over every value stored under key.
bool header_lists_token(const HeaderMap& headers, std::string_view key, std::string_view token);

}  // namespace http
