#pragma once
// Escaping shared by the listing, the request parser and the router.

#include <string>
#include <string_view>

namespace common {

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
