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

void EventLoop::add_timer(std::chrono::milliseconds delay, std::coroutine_handle<> h) {
    timers_.push_back({std::chrono::steady_clock::now() + delay, h});
    std::push_heap(timers_.begin(), timers_.end(), std::greater<>{});
}

int EventLoop::next_timeout_ms() const {
    if (timers_.empty()) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    timers_.front().due - std::chrono::steady_clock::now())
                    .count();
    // Round up so that a timer is never woken a little too early.
    return left <= 0 ? 0 : static_cast<int>(left) + 1;
}

void EventLoop::run_due_timers() {
    auto now = std::chrono::steady_clock::now();
    while (!timers_.empty() && timers_.front().due <= now) {
        std::pop_heap(timers_.begin(), timers_.end(), std::greater<>{});
        auto h = timers_.back().handle;
        timers_.pop_back();
        h.resume();
    }
}

void EventLoop::run() {
    current_loop = this;
    constexpr int batch = 256;
    epoll_event events[batch];
    while (!stopping_.load(std::memory_order_acquire)) {
        int n = ::epoll_wait(epoll_fd_, events, batch, next_timeout_ms());
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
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
        if (!timers_.empty()) run_due_timers();
    }
    current_loop = nullptr;
}

}  // namespace net
