#pragma once
// Start-up of the serving machinery: one event loop per CPU of the process's
// affinity mask, each on a thread pinned to its CPU (fewer and unpinned
// under a smaller cgroup CPU quota; only as many as the descriptor limit
// leaves room for), and the accept loop on the calling thread.

#include <cstddef>
#include <functional>

#include "net/event_loop.hpp"

namespace net {

struct ServerConfig {
    int port = 8080;
    int loop_count = 0;  // 0: one per CPU of the affinity mask, within the CPU quota
    // Descriptors one connection may hold at once: its socket and whatever
    // its handler opens for one request. A loop is made only with room for
    // one such connection beside it.
    std::size_t descriptors_per_connection = 1;
    // Called with the bound port once the listener is open (tests use port 0).
    std::function<void(int port)> on_listening;
};

// Opens the listener and serves until the accept loop fails for good; every
// accepted socket is handed to start_connection on the loop that takes it, so
// the runtime needs to know nothing of the protocol spoken on it.
// Returns normally in every case (the process then ends with status 0).
void run_server(EventLoop::ConnectionStarter start_connection, const ServerConfig& config);

}  // namespace net
