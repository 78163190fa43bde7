#include "net/accept_loop.hpp"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <thread>

#include "common/errno_text.hpp"
#include "common/server_log.hpp"

namespace net {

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

int run_accept_loop(Listener& listener, std::span<EventLoop* const> loops) {
    std::chrono::milliseconds delay{0};
    std::size_t next_loop = 0;
    const int lfd = listener.fd.get();
    // This thread does nothing but accept, so it may as well wait inside
    // accept4 itself: one call per connection instead of poll, accept4 and an
    // accept4 that says EAGAIN. (The EAGAIN path below stays for safety.)
    if (int flags = ::fcntl(lfd, F_GETFL); flags >= 0) {
        (void)::fcntl(lfd, F_SETFL, flags & ~O_NONBLOCK);
    }
    for (;;) {
        AcceptedSocket s;
        s.peer_len = sizeof s.peer;
        s.fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&s.peer), &s.peer_len,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (s.fd >= 0) {
            delay = std::chrono::milliseconds{0};
            // The socket options are set by the loop that takes the socket,
            // before its connection starts: one accept thread serves every
            // loop, so it does as little per connection as it can.
            loops[next_loop]->post_connection(s);
            next_loop = next_loop + 1 == loops.size() ? 0 : next_loop + 1;
            continue;
        }
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            pollfd p{lfd, POLLIN, 0};
            (void)::poll(&p, 1, -1);
            continue;
        }
        if (err == ECONNABORTED) continue;
        if (is_temporary_accept_error(err)) {
            delay = next_accept_delay(delay);
            common::log_message("http: Accept error: accept tcp " + listener.address +
                                ": accept4: " + common::errno_text(err) + "; retrying in " +
                                format_delay(delay));
            // The accept loop has a thread of its own, so this pause stalls
            // no connection.
            std::this_thread::sleep_for(delay);
            continue;
        }
        listener.fd.reset();
        return err;
    }
}

}  // namespace net
