#include "net/event_loop.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/unique_fd.hpp"
#include "net/accept_loop.hpp"

namespace net {
namespace {

thread_local EventLoop* current_loop = nullptr;
// The wake-up eventfd and the listening socket are registered with these
// tags instead of a connection's IoWaiter.
IoWaiter wake_tag;
IoWaiter listener_tag;

// Every loop that exists, for the loops' count and for give_way_kept.
std::mutex all_loops_mutex;
std::vector<EventLoop*> all_loops;
std::atomic<EventLoop::ReleaseKept> release_kept_hook{nullptr};
// Rounds of give_way_kept, numbered across the process.
std::atomic<std::uint64_t> give_way_rounds{0};

void add_to_all_loops(EventLoop* loop) {
    std::lock_guard lock(all_loops_mutex);
    all_loops.push_back(loop);
}

// The epoll instance and the wake-up eventfd registered with it.
bool open_loop_descriptors(int& epoll_fd, int& wake_fd) {
    common::UniqueFd e(::epoll_create1(EPOLL_CLOEXEC));
    if (!e) return false;
    common::UniqueFd w(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!w) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &wake_tag;
    if (::epoll_ctl(e.get(), EPOLL_CTL_ADD, w.get(), &ev) != 0) return false;
    epoll_fd = e.release();
    wake_fd = w.release();
    return true;
}

}  // namespace

EventLoop::EventLoop(ConnectionStarter starter) : starter_(starter) {
    if (!open_loop_descriptors(epoll_fd_, wake_fd_)) {
        throw std::runtime_error("event loop set-up failed");
    }
    add_to_all_loops(this);
}

EventLoop::EventLoop(ConnectionStarter starter, int epoll_fd, int wake_fd)
    : epoll_fd_(epoll_fd), wake_fd_(wake_fd), starter_(starter) {
    add_to_all_loops(this);
}

std::unique_ptr<EventLoop> EventLoop::create(ConnectionStarter starter) {
    int epoll_fd = -1;
    int wake_fd = -1;
    if (!open_loop_descriptors(epoll_fd, wake_fd)) return nullptr;
    return std::unique_ptr<EventLoop>(new EventLoop(starter, epoll_fd, wake_fd));
}

EventLoop::~EventLoop() {
    {
        std::lock_guard lock(all_loops_mutex);
        std::erase(all_loops, this);
    }
    ::close(wake_fd_);
    ::close(epoll_fd_);
}

IoWaiter::~IoWaiter() {
    // A connection's waiter ends on its loop's thread.
    if (fd >= 0 && current_loop != nullptr) {
        current_loop->connections_.fetch_sub(1, std::memory_order_relaxed);
    }
}

EventLoop* EventLoop::current() {
    return current_loop;
}

std::size_t EventLoop::loop_count() {
    std::lock_guard lock(all_loops_mutex);
    return all_loops.size();
}

void EventLoop::set_release_kept(ReleaseKept hook) {
    release_kept_hook.store(hook, std::memory_order_release);
}

common::Task<bool> EventLoop::give_way_kept() {
    const ReleaseKept release = release_kept_hook.load(std::memory_order_acquire);
    if (release == nullptr) co_return false;
    if (kept_.load(std::memory_order_relaxed) > 0) release();
    const std::uint64_t round = give_way_rounds.fetch_add(1, std::memory_order_relaxed) + 1;
    std::vector<EventLoop*> asked;
    {
        std::lock_guard lock(all_loops_mutex);
        for (EventLoop* l : all_loops) {
            if (l == this || l->kept_.load(std::memory_order_relaxed) == 0) continue;
            // Rounds only grow: a later round asked of the same loop covers this one.
            std::uint64_t was = l->release_asked_.load(std::memory_order_relaxed);
            while (was < round && !l->release_asked_.compare_exchange_weak(
                                      was, round, std::memory_order_release)) {
            }
            l->wake();
            asked.push_back(l);
        }
    }
    // Even when nothing is kept now, another loop's round may have closed
    // what this one kept after its call failed: the call is made again.
    if (asked.empty()) co_return true;
    const Clock::time_point due = Clock::now() + give_way_wait;
    for (;;) {
        const bool answered = std::all_of(asked.begin(), asked.end(), [round](EventLoop* l) {
            return l->release_done_.load(std::memory_order_acquire) >= round;
        });
        if (answered || Clock::now() >= due) break;
        // A timer, not a blocking wait: this loop may be asked meanwhile too.
        co_await sleep_until(Clock::now() + std::chrono::milliseconds(1));
    }
    co_return true;
}

void EventLoop::release_kept_if_asked() {
    const std::uint64_t asked = release_asked_.load(std::memory_order_acquire);
    if (asked <= release_done_.load(std::memory_order_relaxed)) return;
    if (const ReleaseKept release = release_kept_hook.load(std::memory_order_acquire)) release();
    release_done_.store(asked, std::memory_order_release);
}

void EventLoop::wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

bool EventLoop::add(int fd, IoWaiter& waiter) {
    waiter.fd = fd;
    connections_.fetch_add(1, std::memory_order_relaxed);
    return current_loop == this || register_waiter(waiter);
}

bool EventLoop::register_waiter(IoWaiter& w) noexcept {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = &w;
    w.registered = ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, w.fd, &ev) == 0;
    return w.registered;
}

bool EventLoop::join_poller(IoWaiter& w) noexcept {
    if (w.registered) return true;
    if (current_loop != nullptr && current_loop->register_waiter(w)) return true;
    ::shutdown(w.fd, SHUT_RDWR);
    w.readable = true;
    w.writable = true;
    return false;
}

bool EventLoop::watch_listener(int fd, SharedAcceptor& acceptor) {
    acceptor_.store(&acceptor, std::memory_order_release);
    epoll_event ev{};
    // Level-triggered: a loop takes only a few connections per wake-up, and
    // whatever is still queued is reported again at its next wait.
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.ptr = &listener_tag;
    return ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0 || errno == EEXIST;
}

void EventLoop::unwatch_listener(int fd) {
    (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
}

void EventLoop::stop() {
    stopping_.store(true, std::memory_order_release);
    wake();
}

void EventLoop::post_connection(AcceptedSocket socket) {
    // Counted at once, so that a burst does not pick the same loop each time.
    connections_.fetch_add(1, std::memory_order_relaxed);
    bool was_empty;
    {
        std::lock_guard lock(posted_mutex_);
        was_empty = posted_.empty();
        posted_.push_back(socket);
    }
    // Only the first hand-off of a batch needs to wake the loop; the loop
    // takes the whole batch at once.
    if (was_empty) wake();
}

void EventLoop::drain_posted() {
    std::uint64_t count;
    [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof count);
    // Read after the wake-up was taken: an ask made before it is seen here.
    release_kept_if_asked();
    {
        std::lock_guard lock(posted_mutex_);
        draining_.swap(posted_);
    }
    for (const AcceptedSocket& s : draining_) {
        // add() counts it again.
        connections_.fetch_sub(1, std::memory_order_relaxed);
        starter_(*this, s);
    }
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

bool EventLoop::may_step_aside() noexcept {
    const EventLoop* loop = current_loop;
    if (loop == nullptr || loop->aside_.size() >= round_width) return false;
    // Something else is ready now.
    return loop->batch_left_ > 0 || loop->round_next_ < loop->round_.size() ||
           !loop->aside_.empty();
}

void EventLoop::step_aside_now(std::coroutine_handle<> h) {
    current_loop->aside_.push_back(h);
}

int EventLoop::run_aside_round() {
    round_.swap(aside_);
    int ran = 0;
    // Resuming may step aside again, which adds to aside_, never to round_.
    while (round_next_ < round_.size()) {
        round_[round_next_++].resume();
        ++ran;
    }
    round_.clear();
    round_next_ = 0;
    return ran;
}

int EventLoop::next_timeout_ms() {
    // Coroutines that stepped aside wait only for the poll between rounds.
    if (!aside_.empty()) return 0;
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
    // The batch goes in pieces: first each descriptor's state and the reads
    // of the connections waiting idle for a request, then the piece's
    // coroutines, in order. Nothing runs between the two but those reads, so
    // every waiter is still alive, and the requests read ahead have all
    // arrived before the first of them is served.
    //
    // Each read ahead holds an input buffer until its request has been
    // served, and the pool keeps what it once gave out; so a piece ends after
    // a few reads ahead. Eight share most of the saving (one file-system
    // check instead of eight) for at most seven buffers more per loop.
    constexpr int reads_ahead_per_piece = 8;
    std::coroutine_handle<> ready[batch];
    for (int start = 0; start < n;) {
        int end = start;
        for (int reads_ahead = 0; end < n && reads_ahead < reads_ahead_per_piece; ++end) {
            auto* w = static_cast<IoWaiter*>(events[end].data.ptr);
            ready[end] = {};
            if (w == &listener_tag || w == &wake_tag) continue;
            const std::uint32_t e = events[end].events;
            if (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) w->readable = true;
            if (e & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) w->peer_closed = true;
            if (e & (EPOLLOUT | EPOLLHUP | EPOLLERR)) w->writable = true;
            // At most one direction has a waiter.
            if (w->reader && w->readable) {
                const std::coroutine_handle<> reader = std::exchange(w->reader, {});
                if (w->read_ahead) {
                    // It reads now and parks in its place in the piece, or
                    // waits again, or ends: w is not touched after this.
                    ++reads_ahead;
                    read_ahead_slot = &ready[end];
                    reader.resume();
                    read_ahead_slot = nullptr;
                    continue;
                }
                ready[end] = reader;
            } else if (w->writer && w->writable) {
                ready[end] = std::exchange(w->writer, {});
            }
        }
        for (; start < end; ++start) {
            auto* w = static_cast<IoWaiter*>(events[start].data.ptr);
            if (w == &listener_tag) {
                acceptor_.load(std::memory_order_acquire)->accept_ready(*this);
            } else if (w == &wake_tag) {
                drain_posted();
            } else if (ready[start]) {
                // Resuming may end the connection and free its waiter, so w
                // is not touched here.
                batch_left_ = n - start - 1;
                ready[start].resume();
            }
        }
    }
    batch_left_ = 0;
    if (!timers_.empty()) n += run_due_timers();
    if (!aside_.empty()) n += run_aside_round();
    current_loop = outer;
    return n;
}

void EventLoop::run() {
    while (!stopping_.load(std::memory_order_acquire)) {
        if (run_once(-1) < 0) break;
    }
}

}  // namespace net
