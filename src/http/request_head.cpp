#include "http/request_head.hpp"

#include <cstdint>
#include <cstring>
#include <utility>

#include "http/body_framing.hpp"
#include "http/char_classes.hpp"
#include "http/header_tokens.hpp"
#include "http/request_line.hpp"

namespace http {
namespace {

bool is_crlf(char c) {
    return c == '\r' || c == '\n';
}

// True when the value holds a byte a field value may not carry. Eight bytes
// at a time: a word with no byte below 0x20 and none equal to 0x7F is clean,
// which is nearly every word of a real head; only the others are looked at
// byte by byte (a tab, 0x09, is allowed).
bool has_control_byte(std::string_view v) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    std::size_t i = 0;
    for (; i + 8 <= v.size(); i += 8) {
        std::uint64_t w;
        // memcpy reads the eight bytes without needing v.data() to be aligned; byte order does not
        // matter, since only a zero or non-zero result is used.
        std::memcpy(&w, v.data() + i, 8);
        // The top bit of a byte ends up set when it was below 0x20: 0x09 - 0x20 wraps to 0xE9,
        // while 0x41 gives 0x21. Masking with ~w drops bytes from 0x80 up. A borrow can also flag
        // a neighbour, such as a space next to a tab, so a hit only leads to the exact check
        // below.
        const std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
        const std::uint64_t x = w ^ (ones * 0x7F);
        // XOR turns 0x7F into 0, and subtracting 1 from that sets the top bit.
        const std::uint64_t del = (x - ones) & ~x & highs;
        if ((below_space | del) != 0) {
            for (std::size_t j = i; j < i + 8; ++j) {
                if (is_value_control_byte(v[j])) return true;
            }
        }
    }
    // The last one to seven bytes do not fill a word and are tested singly.
    for (; i < v.size(); ++i) {
        if (is_value_control_byte(v[i])) return true;
    }
    return false;
}

}  // namespace

void HeadParser::reset(HttpRequest* request, bool after_post) {
    req_ = request;
    stage_ = after_post ? Stage::SkipBlankAfterPost : Stage::RequestLine;
    partial_.clear();
    failure_ = RequestReadError::None;
    target_parse_dropped_ = false;
}

bool HeadParser::parse_target() {
    if (req_->method_is("CONNECT")) return parse_connect_target(req_->target, req_->uri);
    return parse_request_target(req_->target, req_->uri);
}

bool HeadParser::take_request_line(std::string_view line) {
    RequestLine parts;
    if (!parse_request_line(line, parts)) return false;
    if (parts.method.empty() || !is_token(parts.method)) return false;
    req_->method.assign(parts.method);
    req_->target.assign(parts.target);
    req_->protocol.assign(parts.version);
    // The version is examined before the target.
    if (!parse_http_version(parts.version, req_->major, req_->minor)) return false;
    if (!parse_target()) return false;
    // A long target is judged now, but its decoded copies (the path, and
    // sometimes the path as received) would double or treble what a client
    // holds while it sends the rest of a head: they are made again at its end.
    if (req_->target.size() >= common::ByteStore::large_store_bytes) {
        TargetUri dropped;  // swapped, not assigned: assigning keeps the strings' buffers
        std::swap(req_->uri, dropped);
        target_parse_dropped_ = true;
    }
    return true;
}

HeadParser::Status HeadParser::feed(std::string_view input, bool eof, std::size_t& consumed) {
    consumed = 0;
    if (stage_ == Stage::SkipBlankAfterPost) {
        if (input.size() < 4 && !eof) return Status::NeedMore;
        std::size_t n = 0;
        while (n < 4 && n < input.size() && is_crlf(input[n]))
            ++n;
        consumed = n;
        stage_ = Stage::RequestLine;
    }
    if (stage_ == Stage::RequestLine) {
        std::string_view rest = input.substr(consumed);
        const char* lf = static_cast<const char*>(std::memchr(rest.data(), '\n', rest.size()));
        std::string_view line;
        if (lf == nullptr) {
            if (!eof) {
                partial_.append(rest);
                consumed = input.size();
                return Status::NeedMore;
            }
            if (partial_.empty() && rest.empty()) {
                failure_ = RequestReadError::PeerGone;
                return Status::Fail;
            }
            // Input ended inside the line: what came is the line.
            partial_.append(rest);
            consumed = input.size();
            line = partial_.view();
        } else {
            std::size_t len = static_cast<std::size_t>(lf - rest.data());
            consumed += len + 1;
            if (partial_.empty()) {
                line = rest.substr(0, len);
            } else {
                partial_.append(rest.substr(0, len));
                line = partial_.view();
            }
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        }
        if (!take_request_line(line)) {
            failure_ = RequestReadError::BadRequest;
            return Status::Fail;
        }
        // A long request line's bytes are copied into the request by now;
        // its store is not kept for the rest of a head that may be long too.
        if (partial_.capacity() >= common::ByteStore::large_store_bytes) {
            partial_ = common::ByteStore{};
        }
        partial_.clear();
        headers_.reset(&req_->headers);
        stage_ = Stage::Headers;
    }
    if (stage_ == Stage::Headers) {
        std::size_t used = 0;
        HeaderBlockParser::Status s = headers_.feed(input.substr(consumed), eof, used);
        consumed += used;
        if (s == HeaderBlockParser::Status::NeedMore) return Status::NeedMore;
        if (s == HeaderBlockParser::Status::Fail) {
            failure_ = RequestReadError::BadRequest;
            return Status::Fail;
        }
        stage_ = Stage::Done;
        if (target_parse_dropped_) {
            target_parse_dropped_ = false;
            (void)parse_target();  // the same bytes, found sound before
        }
    }
    return Status::Done;
}

bool is_http2_preface(const HttpRequest& req) {
    return req.method_is("PRI") && req.headers.empty() && std::string_view(req.uri.path) == "*" &&
           std::string_view(req.protocol) == "HTTP/2.0";
}

bool settle_head_framing(HttpRequest& req) {
    if (req.uri.host.empty()) {
        req.host.assign(req.headers.first_value("Host"));
    } else {
        req.host.assign(req.uri.host);
    }
    if (req.headers.first_value("Pragma") == "no-cache" && !req.headers.contains("Cache-Control")) {
        req.headers.add("Cache-Control", "no-cache");
    }
    if (req.major == 1 && req.minor == 0) {
        req.ends_connection = !header_lists_token(req.headers, "Connection", "keep-alive") ||
                              header_lists_token(req.headers, "Connection", "close");
    } else if (req.major < 1) {
        req.ends_connection = true;
    } else {
        req.ends_connection = header_lists_token(req.headers, "Connection", "close");
    }
    if (!decide_body_framing(req)) return false;
    if (is_http2_preface(req)) {
        req.content_length = -1;
        req.ends_connection = true;
    }
    return true;
}

HeadFailure check_version_support(const HttpRequest& req) {
    if (req.major == 1) return {};
    if (req.major == 2 && req.minor == 0 && req.method_is("PRI") && req.target_is("*")) return {};
    return {RequestReadError::PublicBadRequest, "unsupported protocol version"};
}

HeadFailure validate_head_fields(HttpRequest& req) {
    const std::size_t hosts = req.headers.count("Host");
    if (req.version_at_least(1, 1) && hosts == 0 && !is_http2_preface(req) &&
        !req.method_is("CONNECT")) {
        return {RequestReadError::PublicBadRequest, "missing required Host header"};
    }
    if (hosts > 1) return {RequestReadError::PublicBadRequest, "too many Host headers"};
    if (hosts == 1) {
        for (char c : req.headers.first_value("Host")) {
            if (!is_host_char(c)) {
                return {RequestReadError::PublicBadRequest, "malformed Host header"};
            }
        }
    }
    const bool names_checked = req.headers.names_are_tokens();
    for (std::size_t i = 0; i < req.headers.size(); ++i) {
        HeaderMap::Field f = req.headers.field(i);
        if (!names_checked && (f.key.empty() || !is_token(f.key))) {
            return {RequestReadError::PublicBadRequest, "invalid header name"};
        }
        if (has_control_byte(f.value)) {
            return {RequestReadError::PublicBadRequest, "invalid header value"};
        }
    }
    req.headers.remove("Host");
    std::string_view connection = req.headers.first_value("Connection");
    req.keep_alive_10 =
        req.major == 1 && req.minor == 0 && header_has_token(connection, "keep-alive");
    req.close_token = header_has_token(connection, "close");
    return {};
}

HeadFailure finish_head(HttpRequest& req, bool allowance_used_up) {
    if (!settle_head_framing(req)) {
        return {allowance_used_up ? RequestReadError::HeaderTooLarge : RequestReadError::BadRequest,
                {}};
    }
    HeadFailure version = check_version_support(req);
    if (version.kind != RequestReadError::None) return version;
    return validate_head_fields(req);
}

}  // namespace http
