#include "http/body_framing.hpp"

#include <limits>
#include <string>

#include "common/decimal.hpp"
#include "common/trim.hpp"
#include "http/header_tokens.hpp"

namespace http {
namespace {

constexpr std::string_view transfer_encoding_key = "Transfer-Encoding";
constexpr std::string_view content_length_key = "Content-Length";
constexpr std::string_view trailer_key = "Trailer";

// Calls fn on every ","-separated element of value, trimmed; stops early and
// returns false as soon as fn does.
template <class Fn>
bool for_each_element(std::string_view value, Fn&& fn) {
    for (;;) {
        const std::size_t comma = value.find(',');
        if (!fn(common::trim_header_space(value.substr(0, comma)))) return false;
        if (comma == std::string_view::npos) return true;
        value.remove_prefix(comma + 1);
    }
}

// All Transfer-Encoding lines form one list, and the only list this server
// can frame by is a single "chunked". Any other coding, "identity" included,
// or "chunked" anywhere but alone, leaves the body length unknowable.
bool is_chunked_alone(const HeaderMap& headers) {
    int elements = 0;
    bool chunked = false;
    headers.for_each_value(transfer_encoding_key, [&](std::string_view value) {
        for_each_element(value, [&](std::string_view element) {
            ++elements;
            chunked = equals_ignore_case(element, "chunked");
            return elements == 1;
        });
    });
    return elements == 1 && chunked;
}

// Several Content-Length lines are one length only when they all agree;
// they are then folded into a single line.
bool fold_content_length(HeaderMap& headers) {
    if (headers.count(content_length_key) < 2) return true;
    // A copy: set() writes into the store the view points into.
    const std::string first(common::trim_header_space(headers.first_value(content_length_key)));
    bool same = true;
    headers.for_each_value(content_length_key, [&](std::string_view v) {
        if (common::trim_header_space(v) != first) same = false;
    });
    if (!same) return false;
    headers.set(content_length_key, first);
    return true;
}

bool is_framing_field(std::string_view name) {
    return name == transfer_encoding_key || name == trailer_key || name == content_length_key;
}

// Declared trailer names become the keys of req.trailer. A name that would
// change the framing after the fact is refused, and so is any declaration
// on a body that has no trailer to carry it.
bool read_trailer_declaration(HttpRequest& req) {
    if (!req.headers.contains(trailer_key)) return true;
    bool ok = true;
    std::string name;
    req.headers.for_each_value(trailer_key, [&](std::string_view value) {
        for_each_element(value, [&](std::string_view element) {
            if (element.empty()) return true;
            name.clear();
            append_canonical_header_key(name, element);
            if (is_framing_field(name)) {
                ok = false;
                return false;
            }
            // Repeated names are kept as they come: looking each one up would
            // make a long declaration cost quadratic time.
            req.trailer.add(name, {});
            req.has_trailer = true;
            return true;
        });
    });
    req.headers.remove(trailer_key);
    if (!ok) return false;
    return !req.has_trailer || req.chunked;
}

}  // namespace

std::optional<std::int64_t> parse_content_length(std::string_view text) {
    const std::optional<std::uint64_t> v =
        common::parse_decimal(text, std::numeric_limits<std::int64_t>::max());
    if (!v) return std::nullopt;
    return static_cast<std::int64_t>(*v);
}

bool decide_body_framing(HttpRequest& req) {
    HeaderMap& headers = req.headers;
    req.chunked = false;
    req.framing_ends_connection = false;
    req.has_trailer = false;
    req.trailer.clear();

    if (headers.contains(transfer_encoding_key)) {
        // 0.0 is the version of a request that never had one set, and is
        // read as 1.1.
        const bool counts = req.version_at_least(1, 1) || (req.major == 0 && req.minor == 0);
        if (counts) {
            if (!is_chunked_alone(headers)) return false;
            req.chunked = true;
        }
        // A length beside the coding, or a coding an HTTP/1.0 peer sent
        // without knowing it: a front end may have framed the body the other
        // way, so whatever follows this request must not be read as the next
        // one. The chunked coding frames the body (its length goes); on
        // HTTP/1.0 the length does.
        req.framing_ends_connection = !counts || headers.contains(content_length_key);
        headers.remove(transfer_encoding_key);
        if (req.chunked) headers.remove(content_length_key);
    }

    if (!fold_content_length(headers)) return false;

    std::int64_t length = 0;
    if (req.method_is("HEAD") && !req.chunked) {
        if (headers.contains(content_length_key) &&
            headers.first_value(content_length_key) != "0") {
            return false;
        }
    } else if (req.chunked) {
        length = -1;
    } else if (headers.contains(content_length_key)) {
        const std::optional<std::int64_t> n = parse_content_length(
            common::trim_header_space(headers.first_value(content_length_key)));
        if (!n) return false;
        length = *n;
    }
    // Neither header: no body, whatever the method.

    if (!read_trailer_declaration(req)) return false;

    req.content_length = length;
    req.body = RequestBody{};
    req.body.ends_connection = req.ends_connection;
    if (req.chunked) {
        req.body.kind = BodyKind::Chunked;
    } else if (length > 0) {
        req.body.kind = BodyKind::LengthDelimited;
        req.body.remaining = length;
    }
    return true;
}

}  // namespace http
