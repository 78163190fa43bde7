#pragma once
// StaticFileHandler: answers every request that reaches it from one
// DocumentRoot, in a fixed order: the index-page redirect, open and status,
// the canonical-slash redirects, index-page substitution, then a directory
// listing or the file (preconditions, media type, ranges, body).

#include <cstddef>

#include "fileserver/document_root.hpp"
#include "http/router.hpp"

namespace fileserver {

// Descriptors one request may hold at once: a directory and its index page
// (a listing tries the index first). Start-up leaves room for them.
inline constexpr std::size_t descriptors_per_request = 2;

class StaticFileHandler final : public http::RequestHandler {
public:
    // Reads the media-type table now, before any connection.
    explicit StaticFileHandler(DocumentRoot root);
    common::Task<void> serve(http::HttpResponse& response, http::HttpRequest& request) override;

private:
    DocumentRoot root_;
};

// The relative redirect of the handler: Location is target plus any raw
// query, unescaped; status 301 and no body.
void redirect_relative(http::HttpResponse& response, const http::HttpRequest& request,
                       std::string target);

// The 304 answer: drops Content-Type and Content-Length.
void answer_not_modified(http::HttpResponse& response);

}  // namespace fileserver
