#include "common/escape.hpp"

#include "common/byte_class.hpp"

namespace common {
namespace {

// Bytes a URL path keeps as they are: A-Z a-z 0-9 and - _ . ~ $ & + , / : ; = @
constexpr ByteClass path_safe = make_byte_class(true, "-_.~$&+,/:;=@");
static_assert(count_members(path_safe) == 75);

constexpr char upper_hex[] = "0123456789ABCDEF";

}  // namespace

bool url_path_needs_no_escape(std::string_view text) {
    if (text == "*") return true;
    for (char c : text) {
        if (!path_safe[static_cast<unsigned char>(c)]) return false;
    }
    return true;
}

void append_escaped_url_path(std::string& out, std::string_view text) {
    if (text == "*") {
        out.append(text);
        return;
    }
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if (path_safe[b]) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(upper_hex[b >> 4]);
            out.push_back(upper_hex[b & 15]);
        }
    }
}

std::string escape_url_path(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped_url_path(out, text);
    return out;
}

void append_escaped_html_text(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '&':
                out.append("&amp;");
                break;
            case '<':
                out.append("&lt;");
                break;
            case '>':
                out.append("&gt;");
                break;
            case '"':
                out.append("&#34;");
                break;
            case '\'':
                out.append("&#39;");
                break;
            default:
                out.push_back(c);
                break;
        }
    }
}

std::string escape_html_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped_html_text(out, text);
    return out;
}

}  // namespace common
