/*
 * Escapes raw bytes for a URL path or for HTML text, appending to a string the caller owns. Both
 * escapers copy unchanged runs whole and replace the bytes between them. The path check and the
 * path escaper read one byte table, so they agree on what needs encoding.
 */
#include "common/escape.hpp"

namespace common {
namespace {

// Bytes a URL path keeps as they are: A-Z a-z 0-9 and - _ . ~ $ & + , / : ; = @
constexpr ByteClass path_safe = make_byte_class(true, "-_.~$&+,/:;=@");
// 62 letters and digits plus 13 listed bytes; a byte listed twice would lower the count and stop
// the build.
static_assert(count_members(path_safe) == 75);

}  // namespace

void append_percent_encoded(std::string& out, std::string_view text, const ByteClass& kept,
                            HexCase hex_case) {
    const char* const hex = hex_case == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // Runs of bytes that stay go in one append: most names are one run.
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t run = i;
        while (run < text.size() && kept[static_cast<unsigned char>(text[run])])
            ++run;
        out.append(text.substr(i, run - i));
        for (i = run; i < text.size() && !kept[static_cast<unsigned char>(text[i])]; ++i) {
            auto b = static_cast<unsigned char>(text[i]);
            // Being unsigned, b gives indexes from 0 to 15: 0xC3 becomes %C3 in upper case.
            const char encoded[3] = {'%', hex[b >> 4], hex[b & 15]};
            out.append(encoded, sizeof encoded);
        }
    }
}

bool url_path_needs_no_escape(std::string_view text) {
    if (text == "*") return true;
    for (char c : text) {
        if (!path_safe[static_cast<unsigned char>(c)]) return false;
    }
    return true;
}

void append_escaped_url_path(std::string& out, std::string_view text) {
    // The table lacks the asterisk, so a lone one would become %2A; url_path_needs_no_escape makes
    // the same exception and must stay in step.
    if (text == "*") {
        out.append(text);
        return;
    }
    // The percent sign is not kept, so encoded input is encoded again: %41 becomes %2541.
    append_percent_encoded(out, text, path_safe, HexCase::Upper);
}

std::string escape_url_path(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped_url_path(out, text);
    return out;
}

void append_escaped_html_text(std::string& out, std::string_view text) {
    // Runs of bytes that stay go in one append.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::string_view entity;
        switch (text[i]) {
            case '&':
                entity = "&amp;";
                break;
            case '<':
                entity = "&lt;";
                break;
            case '>':
                entity = "&gt;";
                break;
            case '"':
                entity = "&#34;";
                break;
            case '\'':
                entity = "&#39;";
                break;
            default:
                continue;
        }
        // For a<b this writes a, then the entity, and run becomes 2; the append after the loop
        // writes b.
        out.append(text.substr(run, i - run));
        out.append(entity);
        run = i + 1;
    }
    out.append(text.substr(run));
}

std::string escape_html_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped_html_text(out, text);
    return out;
}

}  // namespace common
