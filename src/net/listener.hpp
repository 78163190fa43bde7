#pragma once
// The listening socket: address-family choice, options, bind and listen.

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/unique_fd.hpp"

namespace net {

struct Listener {
    common::UniqueFd fd;
    std::string address;  // local address text, "[::]:8080" or "0.0.0.0:8080"
    int port = 0;         // the bound port (useful when 0 was asked for)
    // The per-connection TCP options are set on the listener too, and an
    // accepted socket inherits them: nothing is left to set per connection.
    bool accepted_sockets_configured = false;
};

// Opens the wildcard listener on port (8080 in production; tests may pass 0).
// Returns nothing on any failure; the socket is closed again.
std::optional<Listener> open_listener(int port);

// The backlog for listen(): from /proc/sys/net/core/somaxconn, computed once.
int listen_backlog();
// The rule applied to the first line of that file (nullopt: no line at all).
int listen_backlog_from(std::optional<std::string_view> first_line);

// Per-connection TCP options; failures are ignored. Returns whether all
// were set.
bool configure_accepted_socket(int fd);

// "host:port" of a socket address, IPv6 in brackets ("[::1]:5000").
std::string socket_address_text(const sockaddr* addr, socklen_t len);

}  // namespace net
