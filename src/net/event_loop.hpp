#pragma once
// EventLoop: one epoll instance driven by one thread. Sockets are registered
// once, edge-triggered for both directions; a coroutine that meets EAGAIN
// clears the cached readiness and suspends until the next edge. A connection
// coroutine waits for at most one direction at a time, so each event resumes
// at most one coroutine.
//
// Every loop watches the one listening socket (level-triggered, with
// EPOLLEXCLUSIVE so that a new connection wakes one idle loop, not all of
// them); the loop that sees it readable accepts and serves the connection
// itself, so a new connection crosses no thread. SharedAcceptor holds what
// the loops share about accepting: the back-off and the failure for good.
// The cross-thread entries are post_connection() (a loop that holds
// clearly more connections than another hands a new one over: a short
// mutex-guarded push plus an eventfd wake-up) and give_way_kept() (a loop
// short of descriptors asks every other to close what it keeps: a flag plus
// the same wake-up).

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/task.hpp"

namespace net {

class EventLoop;
class SharedAcceptor;

// Readiness state and waiters of one descriptor. On its loop's thread the
// descriptor joins the poller only when a coroutine first has to wait for
// it: a connection that is answered and closed without ever meeting EAGAIN
// costs no epoll_ctl. Adding it late loses nothing: the poller reports at
// once what is already ready.
//
// Each connection's waiter counts in its loop's connections() from add()
// until the waiter is destroyed.
//
// The flags are bits so that the waiter stays 24 bytes: it is most of what
// an idle connection holds.
struct IoWaiter {
    IoWaiter() = default;
    IoWaiter(const IoWaiter&) = delete;
    IoWaiter& operator=(const IoWaiter&) = delete;
    ~IoWaiter();

    std::coroutine_handle<> reader;
    std::coroutine_handle<> writer;
    int fd = -1;
    bool registered : 1 = false;
    bool readable : 1 = true;  // unknown counts as ready: try the call first
    bool writable : 1 = true;
    // The peer closed its side (or the socket failed). Sticky: such an event
    // comes once, possibly together with the last bytes.
    bool peer_closed : 1 = false;
    // The reader waits idle for its next request: the loop resumes it early,
    // for its first read (see EventLoop::read_ahead_done).
    bool read_ahead : 1 = false;
};

struct AcceptedSocket {
    int fd = -1;
    sockaddr_storage peer{};
    socklen_t peer_len = 0;
};

class EventLoop {
public:
    using ConnectionStarter = void (*)(EventLoop& loop, AcceptedSocket socket);

    // Throws when the loop's descriptors can't be had (for a driver that
    // owns its loop, like the connection fuzz target).
    explicit EventLoop(ConnectionStarter starter);
    // Null instead: start-up then does with the loops it got.
    static std::unique_ptr<EventLoop> create(ConnectionStarter starter);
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
    // Connections this loop serves, or has been handed and not yet started.
    int connections() const { return connections_.load(std::memory_order_relaxed); }

    // Thread-safe: starts or stops watching the listening socket; while
    // watched, readiness goes to acceptor.accept_ready on this loop's thread.
    bool watch_listener(int fd, SharedAcceptor& acceptor);
    void unwatch_listener(int fd);
    // Serves an accepted socket on this loop (called on its thread).
    void start(const AcceptedSocket& socket) { starter_(*this, socket); }

    // Ties fd to waiter. On this loop's thread the poller learns of it at
    // the first wait; from any other thread (a driver that starts a
    // connection outside the loop) at once.
    bool add(int fd, IoWaiter& waiter);

    struct ReadableAwaiter {
        IoWaiter& w;
        bool await_ready() const noexcept { return w.readable; }
        bool await_suspend(std::coroutine_handle<> h) noexcept {
            if (!join_poller(w)) return false;
            w.reader = h;
            return true;
        }
        void await_resume() const noexcept {}
    };
    struct WritableAwaiter {
        IoWaiter& w;
        bool await_ready() const noexcept { return w.writable; }
        bool await_suspend(std::coroutine_handle<> h) noexcept {
            if (!join_poller(w)) return false;
            w.writer = h;
            return true;
        }
        void await_resume() const noexcept {}
    };
    static ReadableAwaiter readable(IoWaiter& w) { return {w}; }
    static WritableAwaiter writable(IoWaiter& w) { return {w}; }

    // When a batch of events comes in, the loop first resumes every ready
    // reader marked read_ahead, which does its read and then awaits this;
    // only then does the loop resume the coroutines of the batch in order,
    // those parked here among them. So the requests read in one batch have
    // all arrived before the first of them is served, and one file-system
    // check made while serving that one vouches for all. A reader that found
    // nothing waits again instead. Outside that first half of the batch this
    // does not suspend. (Empty, so that it costs the frame of an idle
    // connection nothing.)
    struct ReadAheadDoneAwaiter {
        bool await_ready() const noexcept { return read_ahead_slot == nullptr; }
        void await_suspend(std::coroutine_handle<> h) noexcept {
            *std::exchange(read_ahead_slot, nullptr) = h;
        }
        void await_resume() const noexcept {}
    };
    static ReadAheadDoneAwaiter read_ahead_done() { return {}; }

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
        bool await_suspend(std::coroutine_handle<> h) {
            if (!join_poller(w)) return false;
            timer = loop.add_timer(due, h, &w, &expired);
            armed = true;
            w.reader = h;
            return true;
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

    // Steps aside until the other coroutines the loop has ready now (the rest
    // of the current batch of events, and those that stepped aside before)
    // have had their turn; those that step aside are resumed in the order
    // they did, after the batch. A connection that has its next pipelined
    // request buffered does this, so that the loop serves one request of
    // each such connection per round, and one file-system check made in a
    // round vouches for the requests of all of them. When nothing else is
    // ready (a lone connection), or outside the loop, it does not suspend;
    // the loop polls once between rounds, so new events are not starved.
    // Each that steps aside holds its buffers, its pipelined requests and
    // the answers gathered for them, until its turn; so at most
    // round_width wait at once, and another goes straight on meanwhile.
    // (Empty, so that it costs the frame of an idle connection nothing.)
    static constexpr std::size_t round_width = 32;
    struct StepAsideAwaiter {
        bool await_ready() const noexcept { return !may_step_aside(); }
        void await_suspend(std::coroutine_handle<> h) { step_aside_now(h); }
        void await_resume() const noexcept {}
    };
    static StepAsideAwaiter step_aside() { return {}; }

    // The loop of the calling thread (null outside loop threads).
    static EventLoop* current();
    // Loops that exist now; all of them are made before the first one runs.
    static std::size_t loop_count();

    // Descriptors that a service above keeps open on a loop's thread for
    // later requests (the file service's open files) must never make an
    // accept or an open fail that a server without them would have room for.
    // So before such a call fails for want of descriptors, every loop gives
    // up what it keeps, and the call is made again.
    //
    // The hook closes, on the calling loop's thread, every descriptor that
    // thread keeps; those in use at the moment are closed when their user
    // lets go. Set once; thread-safe.
    using ReleaseKept = void (*)();
    static void set_release_kept(ReleaseKept hook);
    // On this loop's thread: how many descriptors it keeps now.
    void note_kept(std::size_t count) { kept_.store(count, std::memory_order_relaxed); }
    // On this loop's thread: this loop gives up what it keeps at once; every
    // other loop that keeps any is asked to (a flag and a wake-up) and does
    // so on its own thread, while this coroutine waits for their answers on
    // a timer, at most give_way_wait. The loop goes on serving meanwhile, so
    // two loops short at the same moment each answer the other. True when
    // a service keeps descriptors at all (a hook is set): the failed call is
    // then worth making again, even if nothing is kept now, as another
    // loop's round may have closed this one's files since the call failed.
    common::Task<bool> give_way_kept();
    static constexpr std::chrono::milliseconds give_way_wait{50};

private:
    EventLoop(ConnectionStarter starter, int epoll_fd, int wake_fd);
    friend struct IoWaiter;
    // Registers w's descriptor with the calling thread's loop, once. When the
    // poller refuses it, the socket is shut down and the wait not begun: the
    // caller's next call then fails, and the connection ends.
    static bool join_poller(IoWaiter& w) noexcept;
    bool register_waiter(IoWaiter& w) noexcept;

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
    static bool may_step_aside() noexcept;
    static void step_aside_now(std::coroutine_handle<> h);
    // Resumes, in order, the coroutines that stepped aside before it began;
    // those that step aside again wait for the next round.
    int run_aside_round();
    // Wakes the loop's thread from its wait.
    void wake();
    // On this loop's thread: gives up what it keeps if another loop asked.
    void release_kept_if_asked();

    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    ConnectionStarter starter_;
    // While a reader marked read_ahead runs its read on this thread's loop:
    // where it parks.
    static inline thread_local std::coroutine_handle<>* read_ahead_slot = nullptr;
    std::atomic<bool> stopping_{false};
    std::atomic<SharedAcceptor*> acceptor_{nullptr};
    std::atomic<int> connections_{0};
    // Kept descriptors (note_kept), and the rounds of give_way_kept this loop
    // was asked to join and has joined.
    std::atomic<std::size_t> kept_{0};
    std::atomic<std::uint64_t> release_asked_{0};
    std::atomic<std::uint64_t> release_done_{0};
    std::mutex posted_mutex_;
    std::vector<AcceptedSocket> posted_;
    std::vector<AcceptedSocket> draining_;
    std::vector<Timer> timers_;  // min-heap on due
    std::vector<TimerSlot> timer_slots_;
    std::vector<std::uint32_t> free_timer_slots_;
    // While the loop resumes the coroutines of a batch: how many events come
    // after the one running (counted whether or not they resume anything).
    int batch_left_ = 0;
    // Coroutines that stepped aside, for the next round; the round running
    // now, and the next of it to resume.
    std::vector<std::coroutine_handle<>> aside_;
    std::vector<std::coroutine_handle<>> round_;
    std::size_t round_next_ = 0;
};

}  // namespace net
