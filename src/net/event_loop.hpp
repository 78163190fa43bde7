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
#include <cstddef>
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
    // One round of run(): waits at most max_wait_ms (-1: until the next
    // timer or event) and handles what is ready and the timers that are due.
    // Returns how many events and timers it handled, or -1 when the poller
    // failed. For a driver that interleaves the loop with its own work on the
    // same thread (the connection fuzz target).
    int run_once(int max_wait_ms);
    // Resumes every timer pending now as though its delay had passed, so such
    // a driver never has to wait out a linger. Returns how many it resumed.
    std::size_t expire_timers();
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

    using Clock = std::chrono::steady_clock;

    // Waits until the descriptor is readable or the deadline passes, whichever
    // comes first; resumes with true when it is readable. Whichever of the
    // two wakes the coroutine withdraws the other, so the waiter may be gone
    // as soon as the coroutine has resumed.
    struct ReadableUntilAwaiter {
        EventLoop& loop;
        IoWaiter& w;
        Clock::time_point due;
        std::uint32_t timer = 0;
        bool armed = false;
        bool expired = false;
        bool await_ready() const noexcept { return w.readable; }
        void await_suspend(std::coroutine_handle<> h) {
            timer = loop.add_timer(due, h, &w, &expired);
            armed = true;
            w.reader = h;
        }
        bool await_resume() noexcept {
            if (armed && !expired) loop.cancel_timer(timer);
            return !expired;
        }
    };
    ReadableUntilAwaiter readable_until(IoWaiter& w, Clock::time_point due) {
        return {*this, w, due};
    }

    // Resumes the coroutine from the loop once due has passed.
    struct SleepAwaiter {
        EventLoop& loop;
        Clock::time_point due;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) { loop.add_timer(due, h); }
        void await_resume() const noexcept {}
    };
    SleepAwaiter sleep_until(Clock::time_point due) { return {*this, due}; }

    // Suspends and resumes from the loop itself, after the current batch of
    // events. A coroutine that keeps finding its work ready (a long pipeline,
    // a long listing) calls this now and then: without optimisation the
    // compiler does not turn a hand-off between coroutines into a tail call,
    // so the stack would otherwise grow until something really waits.
    struct YieldAwaiter {
        EventLoop& loop;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) { loop.add_timer(Clock::now(), h); }
        void await_resume() const noexcept {}
    };
    YieldAwaiter yield() { return {*this}; }

    // The loop of the calling thread (null outside loop threads).
    static EventLoop* current();

private:
    // Timers live in slots so that one can be withdrawn: the heap entry of a
    // cancelled timer stays until it comes due and is then skipped.
    struct Timer {
        Clock::time_point due;
        std::uint32_t slot;
        bool operator>(const Timer& o) const { return due > o.due; }
    };
    struct TimerSlot {
        std::coroutine_handle<> handle;
        // For a timed read: the waiter to withdraw and the flag that tells the
        // coroutine its deadline passed.
        IoWaiter* reader = nullptr;
        bool* expired = nullptr;
        bool live = false;
    };
    std::uint32_t add_timer(Clock::time_point due, std::coroutine_handle<> h,
                            IoWaiter* reader = nullptr, bool* expired = nullptr);
    void cancel_timer(std::uint32_t slot) { timer_slots_[slot].live = false; }
    int next_timeout_ms();
    int run_due_timers();
    // Takes the timer out of its slot and resumes it; false if it was withdrawn.
    bool fire_timer(std::uint32_t slot);
    void drain_posted();

    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    ConnectionStarter starter_;
    std::atomic<bool> stopping_{false};
    std::mutex posted_mutex_;
    std::vector<AcceptedSocket> posted_;
    std::vector<AcceptedSocket> draining_;
    std::vector<Timer> timers_;  // min-heap on due
    std::vector<TimerSlot> timer_slots_;
    std::vector<std::uint32_t> free_timer_slots_;
};

}  // namespace net
