#include "http/target_uri.hpp"

#include <cstdint>

#include "common/escape.hpp"
#include "http/char_classes.hpp"

namespace http {
namespace {

// Unescaped bytes below 0x80 that a host may hold:
// A-Z a-z 0-9 and ! $ & ' ( ) * + , ; = : [ ] < > " - _ . ~
// (":" and "[ ]" because the port and IPv6 brackets are part of the host text).
constexpr ByteClass host_plain = detail::make_class(true, "!$&'()*+,;=:[]<>\"-_.~");

// Bytes of user information before the "@": A-Z a-z 0-9 and
// - . _ : ~ ! $ & ' ( ) * + , ; = % @
constexpr ByteClass userinfo_chars = detail::make_class(true, "-._:~!$&'()*+,;=%@");

constexpr bool is_alpha(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

enum class Decode : std::uint8_t {
    Any,   // path and user information: every well-formed escape decodes
    Host,  // escapes only for bytes of 0x80 and above (and "%25")
    Zone,  // IPv6 zone: escapes for ASCII host bytes, a space, or "%"
};

// Appends the percent-decoding of in to out. "+" is an ordinary byte.
bool percent_decode(std::string_view in, Decode mode, std::string& out) {
    out.reserve(out.size() + in.size());
    for (std::size_t i = 0; i < in.size();) {
        const char c = in[i];
        if (c != '%') {
            // A host spells its ASCII bytes out; only bytes of 0x80 and above
            // (internationalised names) pass through unexamined.
            const auto b = static_cast<unsigned char>(c);
            if (mode != Decode::Any && b < 0x80 && !host_plain[b]) return false;
            out.push_back(c);
            ++i;
            continue;
        }
        if (in.size() - i < 3) return false;
        const int hi = common::hex_digit_value(in[i + 1]);
        const int lo = common::hex_digit_value(in[i + 2]);
        if (hi < 0 || lo < 0) return false;
        const int v = hi * 16 + lo;
        if (mode == Decode::Host && v < 0x80 && v != '%') return false;
        if (mode == Decode::Zone && v != '%' && v != ' ' &&
            !(v < 0x80 && host_plain[static_cast<std::size_t>(v)])) {
            return false;
        }
        out.push_back(static_cast<char>(v));
        i += 3;
    }
    return true;
}

// ":" followed by zero or more digits, or nothing.
bool valid_optional_port(std::string_view s) {
    if (s.empty()) return true;
    if (s.front() != ':') return false;
    for (char c : s.substr(1)) {
        if (!is_digit(c)) return false;
    }
    return true;
}

bool parse_host(std::string_view host, std::string& out) {
    if (host.starts_with('[')) {
        const std::size_t close = host.rfind(']');
        if (close == std::string_view::npos) return false;
        if (!valid_optional_port(host.substr(close + 1))) return false;
        // "%25" is the encoded "%" that introduces a zone ("[fe80::1%25eth0]");
        // the zone may encode bytes a host name may not.
        const std::size_t zone = host.substr(0, close).find("%25");
        if (zone != std::string_view::npos) {
            return percent_decode(host.substr(0, zone), Decode::Host, out) &&
                   percent_decode(host.substr(zone, close - zone), Decode::Zone, out) &&
                   percent_decode(host.substr(close), Decode::Host, out);
        }
    }
    return percent_decode(host, Decode::Host, out);
}

bool parse_authority(std::string_view authority, TargetUri& out) {
    // The host follows the last "@": user information may itself hold "@".
    const std::size_t at = authority.rfind('@');
    const std::string_view host =
        at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (!parse_host(host, out.host)) return false;
    if (at == std::string_view::npos) return true;

    const std::string_view userinfo = authority.substr(0, at);
    for (char c : userinfo) {
        if (!in_class(userinfo_chars, c)) return false;
    }
    out.has_user = true;
    const std::size_t colon = userinfo.find(':');
    if (!percent_decode(userinfo.substr(0, colon), Decode::Any, out.user_name)) return false;
    if (colon == std::string_view::npos) return true;
    out.has_password = true;
    return percent_decode(userinfo.substr(colon + 1), Decode::Any, out.password);
}

// Decodes the path and keeps the received text only when re-encoding the
// decoded path would not give it back (so "%41" is forgotten but "%2F" is
// kept: encoding would write "/" there).
bool set_path(std::string_view raw, TargetUri& out) {
    if (raw.find('%') == std::string_view::npos) {
        out.path.assign(raw);
        if (!common::url_path_needs_no_escape(raw)) out.raw_path.assign(raw);
        return true;
    }
    if (!percent_decode(raw, Decode::Any, out.path)) return false;
    // raw_path's own buffer holds the re-encoding, so a reused TargetUri
    // compares without allocating.
    common::append_escaped_url_path(out.raw_path, out.path);
    if (out.raw_path == raw) {
        out.raw_path.clear();
    } else {
        out.raw_path.assign(raw);
    }
    return true;
}

// The text after "//": authority up to the next "/", then the path.
bool parse_authority_and_path(std::string_view s, TargetUri& out) {
    const std::size_t slash = s.find('/');
    if (!parse_authority(s.substr(0, slash), out)) return false;
    return set_path(slash == std::string_view::npos ? std::string_view{} : s.substr(slash), out);
}

// Splits off the query. A lone trailing "?" is remembered, since "/a?" and
// "/a" are different targets even though both have an empty query.
std::string_view cut_query(std::string_view rest, TargetUri& out) {
    const std::size_t q = rest.find('?');
    if (q == std::string_view::npos) return rest;
    if (q == rest.size() - 1) {
        out.force_query = true;
    } else {
        out.raw_query.assign(rest.substr(q + 1));
    }
    return rest.substr(0, q);
}

// Length of the scheme at the front of target, 0 when there is none; npos
// when the target begins with ":".
std::size_t scheme_length(std::string_view target) {
    for (std::size_t i = 0; i < target.size(); ++i) {
        const char c = target[i];
        if (is_alpha(c)) continue;
        if (is_digit(c) || c == '+' || c == '-' || c == '.') {
            if (i == 0) return 0;
            continue;
        }
        if (c == ':') return i == 0 ? std::string_view::npos : i;
        return 0;
    }
    return 0;
}

}  // namespace

bool parse_request_target(std::string_view target, TargetUri& out) {
    out.clear();
    if (target.empty()) return false;
    if (target == "*") {
        out.path.assign(1, '*');
        return true;
    }

    const std::size_t scheme_len = scheme_length(target);
    if (scheme_len == std::string_view::npos) return false;
    const bool has_scheme = scheme_len > 0;
    std::string_view rest = target;
    if (has_scheme) {
        out.scheme.assign(target.substr(0, scheme_len));
        for (char& c : out.scheme) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        }
        rest.remove_prefix(scheme_len + 1);
    }

    rest = cut_query(rest, out);
    if (!rest.starts_with('/')) {
        if (!has_scheme) return false;
        out.opaque.assign(rest);
        return true;
    }
    if (has_scheme && rest.starts_with("//")) {
        return parse_authority_and_path(rest.substr(2), out);
    }
    return set_path(rest, out);
}

bool parse_connect_target(std::string_view target, TargetUri& out) {
    if (target.starts_with('/')) return parse_request_target(target, out);
    // Same result as parsing "http://" + target and dropping the scheme, but
    // without building that text: the prefix holds no "?" and always makes
    // the rest an authority followed by an optional path.
    out.clear();
    return parse_authority_and_path(cut_query(target, out), out);
}

}  // namespace http
