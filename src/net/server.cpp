#include "net/server.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "net/accept_loop.hpp"
#include "net/cpu_quota.hpp"
#include "net/descriptor_room.hpp"
#include "net/event_loop.hpp"
#include "net/listener.hpp"

namespace net {
namespace {

std::vector<int> affinity_cpus() {
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        for (std::size_t c = 0; c < CPU_SETSIZE; ++c) {
            if (CPU_ISSET(c, &set)) cpus.push_back(static_cast<int>(c));
        }
    }
    if (cpus.empty()) cpus.push_back(-1);
    return cpus;
}

// Makes count loops; when descriptors turn out shorter than counted (another
// thread took some meanwhile), as many as still leave room for a connection
// each.
std::vector<std::unique_ptr<EventLoop>> make_loops(EventLoop::ConnectionStarter start_connection,
                                                   std::size_t count, std::size_t per_connection) {
    std::vector<std::unique_ptr<EventLoop>> loops;
    while (loops.size() < count) {
        std::unique_ptr<EventLoop> loop = EventLoop::create(start_connection);
        if (!loop) {
            while (!loops.empty() && count_free_descriptors(loops.size() * per_connection) <
                                         loops.size() * per_connection) {
                loops.pop_back();
            }
            break;
        }
        loops.push_back(std::move(loop));
    }
    return loops;
}

// One loop per CPU the process may use: the CPUs of its affinity mask, but
// no more than its cgroup's CPU quota, rounded up, lets run at once.
std::size_t wanted_loops(std::size_t mask_cpus) {
    std::optional<std::size_t> quota = cgroup_cpu_quota("/");
    return quota ? std::min(mask_cpus, *quota) : mask_cpus;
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
    const std::size_t wanted = config.loop_count > 0 ? static_cast<std::size_t>(config.loop_count)
                                                     : wanted_loops(cpus.size());
    const std::size_t per_connection = config.descriptors_per_connection;
    const std::size_t count =
        loops_that_fit(wanted, count_free_descriptors(wanted * (loop_descriptors + per_connection)),
                       per_connection);
    std::vector<std::unique_ptr<EventLoop>> loops =
        make_loops(start_connection, count, per_connection);
    // Not even one loop with room for one connection: nothing could ever be
    // served, so end as when the listener can't be opened.
    if (loops.empty()) return;
    // A loop per CPU of the mask is pinned to its CPU. Fewer loops because
    // of a CPU quota are left free to run on any CPU of the mask: the quota
    // bounds their time, not their place, and loops pinned to CPUs picked
    // blindly wait whenever other work holds those (measured with a quota of
    // two CPUs on a mask of twelve: as many requests per second, and a
    // lower p99, unpinned).
    const bool pin = config.loop_count == 0 && wanted == cpus.size();
    std::vector<EventLoop*> loop_ptrs;
    for (std::size_t i = 0; i < loops.size(); ++i) {
        std::thread t;
        try {
            t = std::thread([loop = loops[i].get()] { loop->run(); });
        } catch (const std::system_error&) {
            // Out of threads: serve with the loops already running.
            break;
        }
        int cpu = cpus[i % cpus.size()];
        if (pin && cpu >= 0) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(static_cast<std::size_t>(cpu), &one);
            (void)::pthread_setaffinity_np(t.native_handle(), sizeof one, &one);
        }
        // The loops run for the life of the process; when accepting fails
        // for good the process ends and takes them with it.
        t.detach();
        loop_ptrs.push_back(loops[i].get());
    }
    loops.resize(loop_ptrs.size());
    if (loops.empty()) return;
    (void)run_accept_loop(*listener, loop_ptrs);
    // Deliberately leak the loops: detached threads may still be inside them.
    for (auto& l : loops)
        (void)l.release();
}

}  // namespace net
