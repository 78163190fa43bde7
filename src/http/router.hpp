#pragma once
// RequestRouter: the table from path pattern to handler, filled at start-up
// and read-only afterwards (so lookups need no lock), and the routing rules
// that answer some requests before any handler sees them: asterisk targets,
// CONNECT without a path, and unclean paths (301 to the clean form).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/task.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace http {

class RequestHandler {
public:
    virtual ~RequestHandler() = default;
    virtual common::Task<void> serve(HttpResponse& response, HttpRequest& request) = 0;
};

class RequestRouter {
public:
    // Registers handler under pattern (a pattern occurs at most once).
    void handle(std::string pattern, RequestHandler* handler);
    common::Task<void> route_request(HttpResponse& response, HttpRequest& request) const;

private:
    RequestHandler* match(std::string_view path) const;
    // Every rule of route_request, for the requests its shortcut leaves.
    common::Task<void> route_by_rules(HttpResponse& response, HttpRequest& request) const;
    std::vector<std::pair<std::string, RequestHandler*>> entries_;
};

// The process's router, filled before the listener opens.
RequestRouter& process_router();

// "/" for an empty path, a leading "/" added, lexically cleaned, one
// trailing slash kept.
std::string clean_request_path(std::string_view path);
// True when clean_request_path would give the path back unchanged.
bool is_clean_request_path(std::string_view path);
// The request URI with its path replaced.
std::string format_target_uri(const TargetUri& uri, std::string_view path);
// Bytes below 0x20, 0x7F and bytes of 0x80 and above as %xx in lower-case
// hex: the form of a redirect's Location.
std::string hex_escape_for_location(std::string_view text);
// A redirect with an absolute path and, for GET, a short HTML body.
common::Task<void> redirect_absolute(HttpResponse& response, HttpRequest& request, std::string url,
                                     int code);

}  // namespace http
