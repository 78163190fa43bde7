#pragma once
// Accepting connections. Every event loop watches the one listening socket
// and serves what it accepts itself; the main thread only waits for the
// failure that ends accepting for good.
//
// What the loops share is one logical accept loop: a temporary failure
// (EMFILE and the like) stops every loop from accepting, logs one line and
// sleeps on the loop that met it; that loop alone tries again after the
// delay, and only a success, or a queue found empty, lets every loop accept
// again. So the back-off runs 5ms, 10ms, ... 1s as one sequence, whichever
// loops happen to be accepting, and the first success starts it over.
//
// A failure for want of descriptors (EMFILE, ENFILE) counts only once the
// descriptors every loop keeps for later requests have given way and the
// accept still fails: until then it logs nothing and starts no back-off.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/task.hpp"
#include "net/event_loop.hpp"
#include "net/listener.hpp"

namespace net {

// Back-off after a temporary accept failure: 5ms, doubling, at most 1s.
std::chrono::milliseconds next_accept_delay(std::chrono::milliseconds current);
// "5ms" ... "640ms", "1s".
std::string format_delay(std::chrono::milliseconds delay);
// True for the accept errors that are retried after a pause.
bool is_temporary_accept_error(int err);
// True for the errors of a process or system out of descriptors.
bool is_descriptor_shortage(int err);

class SharedAcceptor {
public:
    SharedAcceptor(Listener& listener, std::span<EventLoop* const> loops);
    SharedAcceptor(const SharedAcceptor&) = delete;
    SharedAcceptor& operator=(const SharedAcceptor&) = delete;

    // Main thread: lets every loop accept, then waits until accepting fails
    // for good; closes the listener and returns that error number.
    int run();
    // Loop thread: the listener was reported readable to loop.
    void accept_ready(EventLoop& loop);

private:
    enum class Result { accepted, queue_empty, temporary_failure, failed_for_good };
    // One accept4 (again at once after ECONNABORTED); an accepted socket is
    // started on loop.
    Result accept_one(EventLoop& loop, int& err);
    // The loop that is to serve a socket that loop accepted.
    EventLoop& balance_target(EventLoop& loop) const;
    void note_success();
    // Called with mutex_ held.
    void log_failure(int err);
    void watch_all();
    void unwatch_all();
    // Stops every loop from accepting and starts recover() on loop, unless
    // another loop's recovery runs already.
    void pause_accepting(EventLoop& loop, int err);
    // Kept descriptors give way and the accept is retried; then, while it
    // fails, the logged back-off; accepting resumes at the first success or
    // queue found empty.
    common::Detached recover(EventLoop& loop, int err);
    void resume_accepting(Result result);
    void fail_for_good(int err);

    Listener& listener_;  // touched only by run(), on the main thread
    const std::vector<EventLoop*> loops_;
    const int fd_;
    const std::string address_;
    const bool sockets_configured_;
    // Read by every accept; written only when a back-off starts or ends.
    std::atomic<bool> paused_{false};
    std::atomic<bool> delay_set_{false};

    std::mutex mutex_;
    std::chrono::milliseconds delay_{0};
    std::condition_variable failed_cv_;
    bool failed_ = false;
    int failure_ = 0;
};

// Accepts on every loop until a failure that is not temporary; then closes
// the listener and returns that error number.
int run_accept_loop(Listener& listener, std::span<EventLoop* const> loops);

}  // namespace net
