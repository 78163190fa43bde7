#include "http/router.hpp"

#include "common/escape.hpp"
#include "common/path_clean.hpp"
#include "http/send_error.hpp"
#include "http/status_text.hpp"

namespace http {
namespace {

// Bytes a user name or password keeps in a redirect target:
// A-Z a-z 0-9 and - _ . ~ $ & + , ; =
constexpr common::ByteClass userinfo_kept = common::make_byte_class(true, "-_.~$&+,;=");
static_assert(common::count_members(userinfo_kept) == 72);

// Bytes a host keeps in a redirect target:
// A-Z a-z 0-9 and - _ . ~ ! " $ & ' ( ) * + , ; = : [ ] < >
constexpr common::ByteClass host_kept = common::make_byte_class(true, "-_.~!\"$&'()*+,;=:[]<>");
static_assert(common::count_members(host_kept) == 83);

// Bytes a Location value keeps: 0x20 to 0x7E. Control bytes and DEL are
// escaped as well as non-ASCII: the query and an opaque target are copied as
// received, and a raw control byte in a field value makes proxies refuse the
// whole answer.
constexpr common::ByteClass location_kept = [] {
    common::ByteClass t{};
    for (std::size_t c = 0x20; c < 0x7F; ++c)
        t[c] = true;
    return t;
}();
static_assert(common::count_members(location_kept) == 95);

bool has_scheme(std::string_view url) {
    // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
    for (std::size_t i = 0; i < url.size(); ++i) {
        char c = url[i];
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (letter) continue;
        if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
        // The first character that cannot be part of a scheme decides: "mailto:x" stops at the
        // colon and has one, "a/b:c" stops at the slash and has none.
        return c == ':' && i > 0;
    }
    return false;
}

}  // namespace

RequestRouter& process_router() {
    static RequestRouter router;
    return router;
}

void RequestRouter::handle(std::string pattern, RequestHandler* handler) {
    // Registering a pattern again replaces its handler, so the last call wins.
    for (auto& e : entries_) {
        if (e.first == pattern) {
            e.second = handler;
            return;
        }
    }
    entries_.emplace_back(std::move(pattern), handler);
}

RequestHandler* RequestRouter::match(std::string_view path) const {
    RequestHandler* best = nullptr;
    std::size_t best_len = 0;
    for (const auto& [pattern, handler] : entries_) {
        if (pattern == path) return handler;
        // Without an exact match, the longest pattern ending in "/" that starts the path wins.
        // With "/" and "/img/" registered, "/img/a.png" goes to "/img/" (5 bytes beat 1), while
        // "/img" goes to "/".
        if (!pattern.empty() && pattern.back() == '/' &&
            path.substr(0, pattern.size()) == pattern && pattern.size() > best_len) {
            best = handler;
            best_len = pattern.size();
        }
    }
    return best;
}

std::string clean_request_path(std::string_view path) {
    if (path.empty()) return "/";
    std::string p;
    if (path.front() != '/') p.push_back('/');
    p.append(path);
    std::string cleaned = common::clean_path(p);
    // The root already ends in a slash; without the exception it would become "//".
    if (p.back() == '/' && cleaned != "/") cleaned.push_back('/');
    return cleaned;
}

bool is_clean_request_path(std::string_view path) {
    if (path.size() == 1) return path.front() == '/';
    // One trailing slash is kept by cleaning, but not after a bare "/".
    if (path.size() > 2 && path.back() == '/') path.remove_suffix(1);
    return common::is_clean_rooted_path(path);
}

std::string format_target_uri(const TargetUri& uri, std::string_view path) {
    std::string out;
    if (!uri.scheme.empty()) {
        out.append(uri.scheme);
        out.push_back(':');
    }
    if (!uri.opaque.empty()) {
        out.append(uri.opaque);
    } else {
        if (!uri.scheme.empty() || !uri.host.empty() || uri.has_user) {
            out.append("//");
            if (uri.has_user) {
                common::append_percent_encoded(out, uri.user_name, userinfo_kept,
                                               common::HexCase::Upper);
                if (uri.has_password) {
                    out.push_back(':');
                    common::append_percent_encoded(out, uri.password, userinfo_kept,
                                                   common::HexCase::Upper);
                }
                out.push_back('@');
            }
            common::append_percent_encoded(out, uri.host, host_kept, common::HexCase::Upper);
        }
        common::append_escaped_url_path(out, path);
    }
    if (uri.force_query || !uri.raw_query.empty()) {
        out.push_back('?');
        out.append(uri.raw_query);
    }
    return out;
}

std::string hex_escape_for_location(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    common::append_percent_encoded(out, text, location_kept, common::HexCase::Lower);
    return out;
}

common::Task<void> redirect_absolute(HttpResponse& response, HttpRequest& request, std::string url,
                                     int code) {
    // A relative reference is resolved against the request path.
    // (A reference with a scheme or an authority is used as it is.)
    if (!has_scheme(url) && url.rfind("//", 0) != 0) {
        std::string old = request.uri.path.empty() ? "/" : request.uri.path;
        if (url.empty() || url.front() != '/') {
            url.insert(0, old.substr(0, old.rfind('/') + 1));
        }
        std::string query;
        if (std::size_t q = url.find('?'); q != std::string::npos) {
            query = url.substr(q);
            url.resize(q);
        }
        bool trailing = !url.empty() && url.back() == '/';
        url = common::clean_path(url);
        if (trailing && url.back() != '/') url.push_back('/');
        url += query;
    }
    HeaderMap& h = response.header_map();
    const bool had_type = h.contains("Content-Type");
    h.set("Location", hex_escape_for_location(url));
    const bool get = request.method_is("GET");
    if (!had_type && (get || request.method_is("HEAD"))) {
        h.set("Content-Type", "text/html; charset=utf-8");
    }
    response.set_status(code);
    if (!had_type && get) {
        std::string body = "<a href=\"";
        common::append_escaped_html_text(body, url);
        body.append("\">");
        body.append(status_text(code));
        body.append("</a>.\n\n");
        (void)co_await response.write_body(body);
    }
}

common::Task<void> RequestRouter::route_request(HttpResponse& response,
                                                HttpRequest& request) const {
    // Nearly every request has a clean path that a handler is registered
    // for: its answer is the handler's task itself, with no frame of the
    // router's around it and no cleaned copy of the path.
    if (!request.target_is("*") && !request.method_is("CONNECT") &&
        is_clean_request_path(request.uri.path)) {
        if (RequestHandler* h = match(request.uri.path); h != nullptr) {
            return h->serve(response, request);
        }
    }
    return route_by_rules(response, request);
}

common::Task<void> RequestRouter::route_by_rules(HttpResponse& response,
                                                 HttpRequest& request) const {
    if (request.target_is("*")) {
        if (request.version_at_least(1, 1)) response.header_map().set("Connection", "close");
        response.set_status(400);
        co_return;
    }
    if (request.method_is("CONNECT")) {
        RequestHandler* h = nullptr;
        if (!request.uri.path.empty() && request.uri.path.front() == '/')
            h = match(request.uri.path);
        if (h == nullptr) {
            co_await http::send_error(response, "404 page not found", 404);
            co_return;
        }
        co_await h->serve(response, request);
        co_return;
    }
    std::string clean = clean_request_path(request.uri.path);
    if (clean != request.uri.path) {
        co_await redirect_absolute(response, request, format_target_uri(request.uri, clean), 301);
        co_return;
    }
    RequestHandler* h = match(clean);
    if (h == nullptr) {
        co_await http::send_error(response, "404 page not found", 404);
        co_return;
    }
    co_await h->serve(response, request);
}

}  // namespace http
