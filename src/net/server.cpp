#include "net/server.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <memory>
#include <thread>
#include <vector>

#include "net/accept_loop.hpp"
#include "net/event_loop.hpp"
#include "net/listener.hpp"

namespace net {
namespace {

std::vector<int> affinity_cpus() {
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (CPU_ISSET(c, &set)) cpus.push_back(c);
        }
    }
    if (cpus.empty()) cpus.push_back(-1);
    return cpus;
}

}  // namespace

void run_server(EventLoop::ConnectionStarter start_connection, const ServerConfig& config) {
    // A peer that goes away while we write must surface as EPIPE on that
    // write, not end the process. Only SIGPIPE is touched: hang-up,
    // interrupt and termination keep their default actions.
    ::signal(SIGPIPE, SIG_IGN);

    std::optional<Listener> listener = open_listener(config.port);
    if (!listener) return;
    if (config.on_listening) config.on_listening(listener->port);

    std::vector<int> cpus = affinity_cpus();
    std::size_t count =
        config.loop_count > 0 ? static_cast<std::size_t>(config.loop_count) : cpus.size();
    std::vector<std::unique_ptr<EventLoop>> loops;
    std::vector<EventLoop*> loop_ptrs;
    for (std::size_t i = 0; i < count; ++i) {
        loops.push_back(std::make_unique<EventLoop>(start_connection));
        loop_ptrs.push_back(loops.back().get());
    }
    for (std::size_t i = 0; i < count; ++i) {
        std::thread t([loop = loops[i].get()] { loop->run(); });
        int cpu = cpus[i % cpus.size()];
        if (config.loop_count == 0 && cpu >= 0) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            (void)::pthread_setaffinity_np(t.native_handle(), sizeof one, &one);
        }
        // The loops run for the life of the process; when the accept loop
        // fails for good the process ends and takes them with it.
        t.detach();
    }
    (void)run_accept_loop(*listener, loop_ptrs);
    // Deliberately leak the loops: detached threads may still be inside them.
    for (auto& l : loops)
        (void)l.release();
}

}  // namespace net
