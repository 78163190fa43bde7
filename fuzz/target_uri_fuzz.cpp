// Feeds arbitrary bytes to the request-target parser and checks what must
// hold for every target it accepts.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/escape.hpp"
#include "http/target_uri.hpp"

namespace {

bool same(const http::TargetUri& a, const http::TargetUri& b) {
    return a.scheme == b.scheme && a.opaque == b.opaque && a.has_user == b.has_user &&
           a.user_name == b.user_name && a.has_password == b.has_password &&
           a.password == b.password && a.host == b.host && a.path == b.path &&
           a.raw_path == b.raw_path && a.raw_query == b.raw_query && a.force_query == b.force_query;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "target_uri_fuzz: %s\n", what);
    std::abort();
}

void check_accepted(std::string_view target, const http::TargetUri& u) {
    if (u.force_query && !u.raw_query.empty()) fail("force_query with a query");
    for (char c : u.scheme) {
        if (c >= 'A' && c <= 'Z') fail("scheme not lower-cased");
    }
    if (!u.raw_path.empty() && common::escape_url_path(u.path) == u.raw_path) {
        fail("raw_path kept although encoding reproduces it");
    }
    // In origin form the received path text is everything before the "?",
    // so it is either reproduced by encoding or kept in raw_path.
    if (target.starts_with('/')) {
        const std::string_view path_text = target.substr(0, target.find('?'));
        const std::string reproduced =
            u.raw_path.empty() ? common::escape_url_path(u.path) : u.raw_path;
        if (reproduced != path_text) fail("received path text neither reproduced nor kept");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view target(reinterpret_cast<const char*>(data), size);

    http::TargetUri fresh;
    const bool ok = http::parse_request_target(target, fresh);
    if (ok) check_accepted(target, fresh);

    // A record reused across requests must not remember the previous one.
    static http::TargetUri reused;
    if (http::parse_request_target(target, reused) != ok) fail("reused record changed the verdict");
    if (ok && !same(fresh, reused)) fail("reused record changed the result");

    // The CONNECT shortcut must equal parsing "http://" + target without the scheme.
    if (!target.starts_with('/')) {
        http::TargetUri connect;
        const bool connect_ok = http::parse_connect_target(target, connect);
        http::TargetUri prefixed;
        const bool prefixed_ok =
            http::parse_request_target("http://" + std::string(target), prefixed);
        prefixed.scheme.clear();
        if (connect_ok != prefixed_ok) fail("CONNECT verdict differs from the prefixed parse");
        if (connect_ok && !same(connect, prefixed))
            fail("CONNECT result differs from the prefixed parse");
    }
    return 0;
}
