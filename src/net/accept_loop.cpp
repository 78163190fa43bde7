#include "net/accept_loop.hpp"

#include <cerrno>

#include "common/errno_text.hpp"
#include "common/server_log.hpp"

namespace net {
namespace {

// Connections one loop takes per report of the listener. Few, so that a
// burst of new connections spreads over the loops the kernel wakes instead
// of landing on the first one; what is left stays queued and is reported
// again at the next wait.
constexpr int accepts_per_report = 4;

}  // namespace

std::chrono::milliseconds next_accept_delay(std::chrono::milliseconds current) {
    using std::chrono::milliseconds;
    if (current.count() == 0) return milliseconds(5);
    milliseconds next = current * 2;
    return next > milliseconds(1000) ? milliseconds(1000) : next;
}

std::string format_delay(std::chrono::milliseconds delay) {
    if (delay.count() >= 1000 && delay.count() % 1000 == 0) {
        return std::to_string(delay.count() / 1000) + "s";
    }
    return std::to_string(delay.count()) + "ms";
}

bool is_temporary_accept_error(int err) {
    return err == EINTR || err == EMFILE || err == EAGAIN || err == ETIMEDOUT;
}

bool is_descriptor_shortage(int err) {
    return err == EMFILE || err == ENFILE;
}

SharedAcceptor::SharedAcceptor(Listener& listener, std::span<EventLoop* const> loops)
    : listener_(listener),
      loops_(loops.begin(), loops.end()),
      fd_(listener.fd.get()),
      address_(listener.address),
      sockets_configured_(listener.accepted_sockets_configured) {}

int SharedAcceptor::run() {
    std::unique_lock lock(mutex_);
    // Under the lock: a loop that fails at once must not start its back-off
    // while some loops are still being told to watch.
    watch_all();
    failed_cv_.wait(lock, [this] { return failed_; });
    listener_.fd.reset();
    return failure_;
}

void SharedAcceptor::accept_ready(EventLoop& loop) {
    for (int i = 0; i < accepts_per_report; ++i) {
        // A report harvested just before a back-off began is dropped.
        if (paused_.load(std::memory_order_acquire)) return;
        int err = 0;
        switch (accept_one(loop, err)) {
            case Result::accepted:
                continue;
            case Result::queue_empty:
                return;
            case Result::temporary_failure:
                pause_accepting(loop, err);
                return;
            case Result::failed_for_good:
                // ENFILE ends accepting only if it outlasts the kept descriptors.
                if (is_descriptor_shortage(err)) {
                    pause_accepting(loop, err);
                } else {
                    fail_for_good(err);
                }
                return;
        }
    }
}

SharedAcceptor::Result SharedAcceptor::accept_one(EventLoop& loop, int& err) {
    for (;;) {
        AcceptedSocket s;
        s.peer_len = sizeof s.peer;
        s.fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&s.peer), &s.peer_len,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (s.fd >= 0) {
            note_success();
            if (!sockets_configured_) (void)configure_accepted_socket(s.fd);
            EventLoop& owner = balance_target(loop);
            if (&owner == &loop) {
                loop.start(s);
            } else {
                owner.post_connection(s);
            }
            return Result::accepted;
        }
        err = errno;
        // Another loop took it (or the peer gave up): not a failure.
        if (err == EAGAIN || err == EWOULDBLOCK) return Result::queue_empty;
        // A queued connection that was reset before it was taken.
        if (err == ECONNABORTED) continue;
        return is_temporary_accept_error(err) ? Result::temporary_failure : Result::failed_for_good;
    }
}

EventLoop& SharedAcceptor::balance_target(EventLoop& loop) const {
    // Which loop the kernel wakes is not fair: a burst of new connections
    // can land mostly on one loop, and kept connections stay where they
    // landed. A loop that holds clearly more than the least busy one hands
    // the connection over instead of serving it itself.
    const int mine = loop.connections();
    EventLoop* least = &loop;
    int fewest = mine;
    for (EventLoop* l : loops_) {
        if (int n = l->connections(); n < fewest) {
            least = l;
            fewest = n;
        }
    }
    return mine - fewest > 2 + fewest / 8 ? *least : loop;
}

void SharedAcceptor::note_success() {
    // The common case reads one flag that nobody writes while accepts succeed.
    if (!delay_set_.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(mutex_);
    // A back-off that began meanwhile is for a failure that came after this
    // success (another loop's accept found the descriptor this one had just
    // taken): it stands. The retry that ends a back-off resets the delay
    // itself.
    if (paused_.load(std::memory_order_relaxed)) return;
    delay_ = std::chrono::milliseconds{0};
    delay_set_.store(false, std::memory_order_relaxed);
}

void SharedAcceptor::log_failure(int err) {
    delay_ = next_accept_delay(delay_);
    delay_set_.store(true, std::memory_order_relaxed);
    common::log_message("http: Accept error: accept tcp " + address_ + ": accept4: " +
                        common::errno_text(err) + "; retrying in " + format_delay(delay_));
}

void SharedAcceptor::watch_all() {
    for (EventLoop* l : loops_)
        (void)l->watch_listener(fd_, *this);
}

void SharedAcceptor::unwatch_all() {
    for (EventLoop* l : loops_)
        l->unwatch_listener(fd_);
}

void SharedAcceptor::pause_accepting(EventLoop& loop, int err) {
    {
        std::lock_guard lock(mutex_);
        // Another loop met the same failure first: its recovery covers this one.
        if (paused_.load(std::memory_order_relaxed) || failed_) return;
        paused_.store(true, std::memory_order_release);
        // While the failure lasts the listener stays readable; no loop may
        // keep waking up for it.
        unwatch_all();
    }
    recover(loop, err);
}

common::Detached SharedAcceptor::recover(EventLoop& loop, int err) {
    for (;;) {
        if (is_descriptor_shortage(err)) {
            // Not a condition of its own: GCC 12 loses a co_await that
            // stands in the right operand of && or ||.
            const bool gave_way = co_await loop.give_way_kept();
            if (gave_way) {
                const Result result = accept_one(loop, err);
                if (result == Result::accepted || result == Result::queue_empty) {
                    resume_accepting(result);
                    co_return;
                }
            }
        }
        if (!is_temporary_accept_error(err)) {
            fail_for_good(err);
            co_return;
        }
        std::chrono::milliseconds delay;
        {
            std::lock_guard lock(mutex_);
            if (failed_) co_return;
            log_failure(err);
            delay = delay_;
        }
        co_await loop.sleep_until(EventLoop::Clock::now() + delay);
        const Result result = accept_one(loop, err);
        if (result == Result::accepted || result == Result::queue_empty) {
            resume_accepting(result);
            co_return;
        }
    }
}

void SharedAcceptor::resume_accepting(Result result) {
    std::lock_guard lock(mutex_);
    if (failed_) return;
    if (result == Result::accepted) {
        delay_ = std::chrono::milliseconds{0};
        delay_set_.store(false, std::memory_order_relaxed);
    }
    paused_.store(false, std::memory_order_release);
    watch_all();
}

void SharedAcceptor::fail_for_good(int err) {
    std::lock_guard lock(mutex_);
    if (failed_) return;
    failed_ = true;
    failure_ = err;
    paused_.store(true, std::memory_order_release);
    unwatch_all();
    failed_cv_.notify_one();
}

int run_accept_loop(Listener& listener, std::span<EventLoop* const> loops) {
    // Deliberately leaked, like the loops: a loop thread may still be on its
    // way into it when the process ends.
    auto* acceptor = new SharedAcceptor(listener, loops);
    return acceptor->run();
}

}  // namespace net
