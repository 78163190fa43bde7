#pragma once
// TargetUri: the parsed request-target.

#include <string>
#include <string_view>

namespace http {

struct TargetUri {
    std::string scheme;     // lower-cased scheme of an absolute target, else empty
    std::string opaque;     // text after "scheme:" when it does not begin with "/"
    bool has_user = false;  // user information ("...@") was present
    std::string user_name;  // percent-decoded
    bool has_password = false;
    std::string password;      // percent-decoded
    std::string host;          // authority host and port, percent-decoded
    std::string path;          // percent-decoded path; "*" for the asterisk target
    std::string raw_path;      // received path text when escape_url_path(path) differs
    std::string raw_query;     // text after the first "?", not decoded
    bool force_query = false;  // target ended in a lone "?"

    void clear() {
        scheme.clear();
        opaque.clear();
        has_user = false;
        user_name.clear();
        has_password = false;
        password.clear();
        host.clear();
        path.clear();
        raw_path.clear();
        raw_query.clear();
        force_query = false;
    }
};

// Parses a request-target into out (cleared first; its buffers are reused).
// Returns false when the target is malformed; out is then unspecified.
// Control bytes are not rejected here, and a "#" stays part of the path.
bool parse_request_target(std::string_view target, TargetUri& out);

// The target of a CONNECT request. One that does not begin with "/" is an
// authority ("host:port"), parsed as if "http://" stood in front of it, with
// no scheme recorded; one that begins with "/" is parsed as any other target.
bool parse_connect_target(std::string_view target, TargetUri& out);

}  // namespace http
