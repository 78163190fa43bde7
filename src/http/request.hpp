#pragma once
// HttpRequest: one parsed request, owned by the connection for one exchange.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/loop_instant.hpp"

#include "http/header_map.hpp"
#include "http/request_body.hpp"
#include "http/target_uri.hpp"

namespace http {

struct HttpRequest {
    std::string method;    // exactly as received (case-sensitive)
    std::string target;    // request-target exactly as received
    TargetUri uri;         // parsed target
    std::string protocol;  // version text exactly as received
    int major = 0;
    int minor = 0;
    HeaderMap headers;  // never holds Host, Transfer-Encoding or Trailer once accepted
    std::string host;
    std::int64_t content_length = 0;  // -1 unknown (chunked), 0 no body
    bool chunked = false;             // transfer_codings is exactly {"chunked"}
    bool ends_connection = false;
    // Transfer-Encoding came beside a Content-Length, or on HTTP/1.0: whoever
    // forwarded the request may have framed its body otherwise, so the
    // connection ends after this exchange.
    bool framing_ends_connection = false;
    bool has_trailer = false;  // a Trailer header declared names
    HeaderMap trailer;         // declared names as keys; values arrive with the body
    RequestBody body;
    // The peer's address text is the connection's (HttpConnection::remote_address),
    // formatted only when a log line needs it.
    bool keep_alive_10 = false;
    bool close_token = false;
    // The later of the request's arrival and the end of the answer before it
    // on its connection: a result vouched for after this instant may answer
    // it (common/loop_instant). None for a request whose body may still be
    // coming: it shares no result.
    std::optional<common::LoopInstant> moment;

    // Compared as views: a std::string against a literal would call memcmp
    // whatever the lengths, and these run several times per request.
    bool method_is(std::string_view m) const { return std::string_view(method) == m; }
    bool target_is(std::string_view t) const { return std::string_view(target) == t; }

    bool version_at_least(int maj, int min) const {
        return major > maj || (major == maj && minor >= min);
    }

    void clear() {
        method.clear();
        target.clear();
        uri.clear();
        protocol.clear();
        major = minor = 0;
        headers.clear();
        host.clear();
        content_length = 0;
        chunked = false;
        ends_connection = false;
        framing_ends_connection = false;
        has_trailer = false;
        trailer.clear();
        body = RequestBody{};
        keep_alive_10 = false;
        close_token = false;
        moment.reset();
    }
};

}  // namespace http
