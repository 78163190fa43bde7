#pragma once
// EventLoop: one epoll instance driven by one thread. Sockets are registered
// once, edge-triggered for both directions; a coroutine that meets EAGAIN
// clears the cached readiness and suspends until the next edge. A connection
// coroutine waits for at most one direction at a time, so each event resumes
// at most one coroutine.
//
// The only cross-thread entry is post_connection(), used by the accept loop:
// a short mutex-guarded hand-off plus an eventfd wake-up, once per accepted
// connection and never on the per-request path.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace net {

class EventLoop;

// Readiness state and waiters of one registered descriptor.
struct IoWaiter {
    std::coroutine_handle<> reader;
    std::coroutine_handle<> writer;
    bool readable = true;  // unknown counts as ready: try the call first
    bool writable = true;
    // The peer closed its side (or the socket failed). Sticky: such an event
    // comes once, possibly together with the last bytes.
    bool peer_closed = false;
};

struct AcceptedSocket {
    int fd = -1;
    sockaddr_storage peer{};
    socklen_t peer_len = 0;
};

class EventLoop {
public:
    using ConnectionStarter = void (*)(EventLoop& loop, AcceptedSocket socket);

    explicit EventLoop(ConnectionStarter starter);
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Runs until stop() is called.
    void run();
    // Thread-safe.
    void stop();
    // Thread-safe: hands an accepted socket to this loop.
    void post_connection(AcceptedSocket socket);

    bool add(int fd, IoWaiter& waiter);

    struct ReadableAwaiter {
        IoWaiter& w;
        bool await_ready() const noexcept { return w.readable; }
        void await_suspend(std::coroutine_handle<> h) noexcept { w.reader = h; }
        void await_resume() const noexcept {}
    };
    struct WritableAwaiter {
        IoWaiter& w;
        bool await_ready() const noexcept { return w.writable; }
        void await_suspend(std::coroutine_handle<> h) noexcept { w.writer = h; }
        void await_resume() const noexcept {}
    };
    static ReadableAwaiter readable(IoWaiter& w) { return {w}; }
    static WritableAwaiter writable(IoWaiter& w) { return {w}; }

    struct SleepAwaiter {
        EventLoop& loop;
        std::chrono::milliseconds delay;
        bool await_ready() const noexcept { return delay.count() <= 0; }
        void await_suspend(std::coroutine_handle<> h) { loop.add_timer(delay, h); }
        void await_resume() const noexcept {}
    };
    SleepAwaiter sleep(std::chrono::milliseconds delay) { return {*this, delay}; }

    // Suspends and resumes from the loop itself, after the current batch of
    // events. A coroutine that keeps finding its work ready (a long pipeline,
    // a long listing) calls this now and then: without optimisation the
    // compiler does not turn a hand-off between coroutines into a tail call,
    // so the stack would otherwise grow until something really waits.
    struct YieldAwaiter {
        EventLoop& loop;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) {
            loop.add_timer(std::chrono::milliseconds(0), h);
        }
        void await_resume() const noexcept {}
    };
    YieldAwaiter yield() { return {*this}; }

    // The loop of the calling thread (null outside loop threads).
    static EventLoop* current();

private:
    struct Timer {
        std::chrono::steady_clock::time_point due;
        std::coroutine_handle<> handle;
        bool operator>(const Timer& o) const { return due > o.due; }
    };
    void add_timer(std::chrono::milliseconds delay, std::coroutine_handle<> h);
    int next_timeout_ms() const;
    void run_due_timers();
    void drain_posted();

    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    ConnectionStarter starter_;
    std::atomic<bool> stopping_{false};
    std::mutex posted_mutex_;
    std::vector<AcceptedSocket> posted_;
    std::vector<AcceptedSocket> draining_;
    std::vector<Timer> timers_;  // min-heap on due
};

}  // namespace net
