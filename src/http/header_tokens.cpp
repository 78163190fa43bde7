/*
 * Puts header names into one canonical spelling and searches header values for tokens, ignoring
 * ASCII case. Two searches differ in strictness: header_has_token accepts a token between blanks
 * or commas anywhere in the value, while value_lists_token wants it to be a whole comma-separated
 * element. For "foo close", a search for "close" succeeds with the first and fails with the
 * second.
 */
#include "http/header_tokens.hpp"

#include <algorithm>

#include "http/char_classes.hpp"

namespace http {
namespace {

constexpr char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
constexpr char ascii_upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

bool all_token_chars(std::string_view text) {
    return std::all_of(text.begin(), text.end(), is_token_char);
}

constexpr bool is_token_boundary(char c) {
    return c == ' ' || c == ',' || c == '\t';
}

std::string_view trim_spaces_tabs(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

}  // namespace

bool is_token(std::string_view text) {
    // all_of is true for empty text, so emptiness needs its own test.
    return !text.empty() && all_token_chars(text);
}

// A name with a non-token character is left untouched; otherwise "content-LENGTH" becomes
// "Content-Length", with a capital at the start and after each hyphen.
void canonicalize_header_key_in_place(std::span<char> key) {
    if (!all_token_chars(std::string_view(key.data(), key.size()))) return;
    bool upper = true;
    for (char& c : key) {
        c = upper ? ascii_upper(c) : ascii_lower(c);
        upper = c == '-';
    }
}

void append_canonical_header_key(std::string& out, std::string_view key) {
    const std::size_t start = out.size();
    out.append(key);
    // The span is taken after the append, which may move the string, and covers only the new
    // bytes.
    canonicalize_header_key_in_place(std::span<char>(out.data() + start, key.size()));
}

std::string canonical_header_key(std::string_view key) {
    std::string out;
    append_canonical_header_key(out, key);
    return out;
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

bool header_has_token(std::string_view value, std::string_view token) {
    // An empty token has to be turned away before front() is called on it.
    if (token.empty() || token.size() > value.size()) return false;
    const char first = ascii_lower(token.front());
    for (std::size_t start = 0; start + token.size() <= value.size(); ++start) {
        if (ascii_lower(value[start]) != first) continue;
        // Both neighbours must be boundaries, so "close" is not found in "x-close": the byte
        // before it is a hyphen.
        if (start > 0 && !is_token_boundary(value[start - 1])) continue;
        const std::size_t end = start + token.size();
        if (end != value.size() && !is_token_boundary(value[end])) continue;
        if (equals_ignore_case(value.substr(start, token.size()), token)) return true;
    }
    return false;
}

bool value_lists_token(std::string_view value, std::string_view token) {
    for (;;) {
        const std::size_t comma = value.find(',');
        // Without a comma, substr(0, npos) yields the whole remainder, so the last element is
        // compared too.
        if (equals_ignore_case(trim_spaces_tabs(value.substr(0, comma)), token)) return true;
        // This must come before the removal below, because npos + 1 wraps to 0 and the loop would
        // never advance.
        if (comma == std::string_view::npos) return false;
        value.remove_prefix(comma + 1);
    }
}

bool header_lists_token(std::span<const std::string_view> values, std::string_view token) {
    return std::any_of(values.begin(), values.end(),
                       [&](std::string_view v) { return value_lists_token(v, token); });
}

bool header_lists_token(const HeaderMap& headers, std::string_view key, std::string_view token) {
    bool found = false;
    headers.for_each_value(key, [&](std::string_view v) {
        // The visit cannot be stopped early, so later values are skipped once one has matched.
        if (!found) found = value_lists_token(v, token);
    });
    return found;
}

}  // namespace http
