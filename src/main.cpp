// staticd: serves the directory named by WWWROOT (the working directory when
// unset or empty) over HTTP/1.x on port 8080. No options, no configuration.

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/server_log.hpp"
#include "fileserver/static_file_handler.hpp"
#include "http/connection.hpp"
#include "http/router.hpp"
#include "net/server.hpp"

extern char** environ;

namespace {

// The first WWWROOT in the environment counts, even when it occurs twice.
std::string first_wwwroot() {
    constexpr std::string_view key = "WWWROOT=";
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (std::strncmp(*e, key.data(), key.size()) == 0) return std::string(*e + key.size());
    }
    return {};
}

}  // namespace

int main() {
    common::settle_log_time_zone();
    static fileserver::StaticFileHandler handler{fileserver::DocumentRoot(first_wwwroot())};
    http::process_router().handle("/", &handler);
    net::ServerConfig config;
    // The connection's socket and what the file service opens for a request.
    config.descriptors_per_connection = 1 + fileserver::descriptors_per_request;
    net::run_server(&http::start_connection, config);
    // The listener failed for good: end at once, abandoning open connections.
    std::_Exit(0);
}
