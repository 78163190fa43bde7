#pragma once
// Start-up of the serving machinery: one event loop per CPU of the process's
// affinity mask, each on a thread pinned to its CPU (fewer and unpinned
// under a smaller cgroup CPU quota; only as many as the descriptor limit
// leaves room for, fewer still if threads run out). Every loop accepts on the
// one listener; the calling thread only waits for accepting to fail for good.

#include <cstddef>
#include <functional>

#include "net/event_loop.hpp"

namespace net {

struct ServerConfig {
    int port = 8080;
    // 0: one per CPU of the affinity mask within the CPU quota, pinned when
    // the quota cuts none; otherwise that many, unpinned.
    int loop_count = 0;
    // Descriptors one connection may hold at once: its socket and whatever
    // its handler opens for one request. A loop is made only with room for
    // one such connection beside it.
    std::size_t descriptors_per_connection = 1;
    // Called with the bound port once the listener is open (tests use port 0).
    std::function<void(int port)> on_listening;
};

// Opens the listener and serves until accepting fails for good; every
// accepted socket is handed to start_connection on the loop that accepted it,
// or on the least busy loop when that one holds clearly more connections, so
// the runtime needs to know nothing of the protocol spoken on it.
// Returns at once when the listener can't be opened or not even one loop with
// room for a connection can be made, and normally in every case (the process
// then ends with status 0).
void run_server(EventLoop::ConnectionStarter start_connection, const ServerConfig& config);

}  // namespace net
