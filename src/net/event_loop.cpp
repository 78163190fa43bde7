#include "net/event_loop.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>

namespace net {
namespace {

thread_local EventLoop* current_loop = nullptr;
// The wake-up eventfd is registered with this tag instead of an IoWaiter.
IoWaiter wake_tag;

}  // namespace

EventLoop::EventLoop(ConnectionStarter starter) : starter_(starter) {
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll_fd_ < 0 || wake_fd_ < 0) throw std::runtime_error("event loop set-up failed");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &wake_tag;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
}

EventLoop::~EventLoop() {
    ::close(wake_fd_);
    ::close(epoll_fd_);
}

EventLoop* EventLoop::current() {
    return current_loop;
}

bool EventLoop::add(int fd, IoWaiter& waiter) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = &waiter;
    return ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void EventLoop::stop() {
    stopping_.store(true, std::memory_order_release);
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void EventLoop::post_connection(AcceptedSocket socket) {
    bool was_empty;
    {
        std::lock_guard lock(posted_mutex_);
        was_empty = posted_.empty();
        posted_.push_back(socket);
    }
    // Only the first hand-off of a batch needs to wake the loop; the loop
    // takes the whole batch at once.
    if (was_empty) {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
    }
}

void EventLoop::drain_posted() {
    std::uint64_t count;
    [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof count);
    {
        std::lock_guard lock(posted_mutex_);
        draining_.swap(posted_);
    }
    for (const AcceptedSocket& s : draining_)
        starter_(*this, s);
    draining_.clear();
}

std::uint32_t EventLoop::add_timer(Clock::time_point due, std::coroutine_handle<> h,
                                   IoWaiter* reader, bool* expired) {
    std::uint32_t slot;
    if (free_timer_slots_.empty()) {
        slot = static_cast<std::uint32_t>(timer_slots_.size());
        timer_slots_.emplace_back();
    } else {
        slot = free_timer_slots_.back();
        free_timer_slots_.pop_back();
    }
    timer_slots_[slot] = {h, reader, expired, true};
    timers_.push_back({due, slot});
    std::push_heap(timers_.begin(), timers_.end(), std::greater<>{});
    return slot;
}

int EventLoop::next_timeout_ms() {
    // Cancelled timers at the front would only cause empty wake-ups.
    while (!timers_.empty() && !timer_slots_[timers_.front().slot].live) {
        free_timer_slots_.push_back(timers_.front().slot);
        std::pop_heap(timers_.begin(), timers_.end(), std::greater<>{});
        timers_.pop_back();
    }
    if (timers_.empty()) return -1;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(timers_.front().due - Clock::now())
            .count();
    // Round up so that a timer is never woken a little too early.
    return left <= 0 ? 0 : static_cast<int>(left) + 1;
}

bool EventLoop::fire_timer(std::uint32_t slot) {
    const TimerSlot t = timer_slots_[slot];
    timer_slots_[slot].live = false;
    free_timer_slots_.push_back(slot);
    if (!t.live) return false;
    if (t.reader != nullptr) {
        // The deadline came first: the descriptor's readiness must no
        // longer resume the coroutine.
        t.reader->reader = {};
        *t.expired = true;
    }
    t.handle.resume();
    return true;
}

int EventLoop::run_due_timers() {
    auto now = Clock::now();
    int ran = 0;
    while (!timers_.empty() && timers_.front().due <= now) {
        std::pop_heap(timers_.begin(), timers_.end(), std::greater<>{});
        const std::uint32_t slot = timers_.back().slot;
        timers_.pop_back();
        if (fire_timer(slot)) ++ran;
    }
    return ran;
}

std::size_t EventLoop::expire_timers() {
    // Only the timers pending now: a resumed coroutine may set new ones.
    const std::size_t pending = timers_.size();
    std::size_t ran = 0;
    for (std::size_t i = 0; i < pending && !timers_.empty(); ++i) {
        std::pop_heap(timers_.begin(), timers_.end(), std::greater<>{});
        const std::uint32_t slot = timers_.back().slot;
        timers_.pop_back();
        if (fire_timer(slot)) ++ran;
    }
    return ran;
}

int EventLoop::run_once(int max_wait_ms) {
    EventLoop* outer = std::exchange(current_loop, this);
    constexpr int batch = 256;
    epoll_event events[batch];
    int timeout = next_timeout_ms();
    if (max_wait_ms >= 0 && (timeout < 0 || timeout > max_wait_ms)) timeout = max_wait_ms;
    int n = ::epoll_wait(epoll_fd_, events, batch, timeout);
    if (n < 0) {
        current_loop = outer;
        return errno == EINTR ? 0 : -1;
    }
    for (int i = 0; i < n; ++i) {
        auto* w = static_cast<IoWaiter*>(events[i].data.ptr);
        if (w == &wake_tag) {
            drain_posted();
            continue;
        }
        const std::uint32_t e = events[i].events;
        if (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) w->readable = true;
        if (e & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) w->peer_closed = true;
        if (e & (EPOLLOUT | EPOLLHUP | EPOLLERR)) w->writable = true;
        // At most one direction has a waiter; resuming it may end the
        // connection and free w, so w is not touched afterwards.
        std::coroutine_handle<> h;
        if (w->reader && w->readable) {
            h = std::exchange(w->reader, {});
        } else if (w->writer && w->writable) {
            h = std::exchange(w->writer, {});
        }
        if (h) h.resume();
    }
    if (!timers_.empty()) n += run_due_timers();
    current_loop = outer;
    return n;
}

void EventLoop::run() {
    while (!stopping_.load(std::memory_order_acquire)) {
        if (run_once(-1) < 0) break;
    }
}

}  // namespace net
