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
    std::string password;   // percent-decoded
    std::string host;       // authority host and port, percent-decoded
    std::string path;       // percent-decoded path; "*" for the asterisk target
    std::string raw_path;   // received path text when escape_url_path(path) differs
    std::string raw_query;  // text after the first "?", not decoded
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

// Parses a request-target. Returns false when the target is malformed.
// CONNECT handling (the "http://" prefix) is the caller's.
bool parse_request_target(std::string_view target, TargetUri& out);

}  // namespace http
