#include "http/connection.hpp"

#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "common/file_calls.hpp"
#include "common/frame_pool.hpp"
#include "net/listener.hpp"
#include "net/socket_calls.hpp"

namespace http {

HttpConnection::HttpConnection(net::EventLoop& loop, const net::AcceptedSocket& s)
    : loop_(loop), fd_(s.fd) {
    peer_len_ = s.peer_len < sizeof peer_ ? s.peer_len : static_cast<socklen_t>(sizeof peer_);
    std::memcpy(&peer_, &s.peer, peer_len_);
    registered_ = loop_.add(fd_, io());
}

HttpConnection::~HttpConnection() {
    close();
    if (in_ != nullptr) common::pool_free(in_, input_buffer_size);
    if (out_ != nullptr) common::pool_free(out_, output_buffer_size);
}

std::string HttpConnection::remote_address() const {
    return net::socket_address_text(reinterpret_cast<const sockaddr*>(&peer_), peer_len_);
}

void HttpConnection::acquire_buffers() {
    if (in_ == nullptr) in_ = static_cast<char*>(common::pool_allocate(input_buffer_size));
    if (out_ == nullptr) out_ = static_cast<char*>(common::pool_allocate(output_buffer_size));
}

void HttpConnection::release_buffers_if_idle() {
    if (in_ != nullptr && in_begin_ == in_end_) {
        common::pool_free(in_, input_buffer_size);
        in_ = nullptr;
        in_begin_ = in_end_ = 0;
    }
    if (out_ != nullptr && out_len_ == 0) {
        common::pool_free(out_, output_buffer_size);
        out_ = nullptr;
    }
}

template <class Call>
HttpConnection::SocketStep HttpConnection::socket_step(Direction direction, Call call) {
    for (;;) {
        const auto n = static_cast<std::int32_t>(call());
        if (n >= 0) return {n, false};
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return {n, false};
        if (direction == Direction::Receive) {
            io().readable = false;
        } else {
            io().writable = false;
        }
        return {n, true};
    }
}

HttpConnection::SocketStep HttpConnection::receive(char* into, std::size_t room, int flags) {
    const SocketStep step = socket_step(
        Direction::Receive, [&] { return net::receive_from_socket(fd_, into, room, flags); });
    if (step.n > 0) {
        note_short_read(static_cast<std::size_t>(step.n), room);
        moment_ = common::LoopInstant::after_socket_read();
    }
    return step;
}

HttpConnection::SocketStep HttpConnection::read_into_input() {
    std::size_t room = input_buffer_size - in_end_;
    if (allowance_ > 0 && static_cast<std::int64_t>(room) > allowance_) {
        room = static_cast<std::size_t>(allowance_);
    }
    const SocketStep step = receive(in_ + in_end_, room, 0);
    if (step.n > 0) {
        in_end_ += static_cast<std::uint32_t>(step.n);
        if (allowance_ > 0) allowance_ -= step.n;
    } else if (step.n == 0) {
        input_ended_ = true;
    } else if (!step.would_block) {
        read_failed_ = true;
        input_ended_ = true;
    }
    return step;
}

int HttpConnection::read_idle() {
    if (input_ended_ || fd_ < 0) return 0;
    if (!io().readable) return -1;
    if (in_ == nullptr) in_ = static_cast<char*>(common::pool_allocate(input_buffer_size));
    // Called with nothing buffered: start at the front, or a previous request
    // that ended exactly at the end of the buffer would leave no room at all.
    in_begin_ = in_end_ = 0;
    const SocketStep step = read_into_input();
    if (step.would_block) return -1;
    return step.n > 0 ? static_cast<int>(step.n) : 0;
}

common::Task<bool> HttpConnection::fill() {
    if (input_ended_ || allowance_ == 0 || fd_ < 0) co_return false;
    // Answers held back for a pipelined batch go out before the connection
    // reads on: the client may be waiting for them before it sends more.
    if (out_len_ > 0) (void)co_await flush();
    // Reading takes the input buffer only: the output buffer is taken by the
    // first write, so a head that arrives slowly holds none.
    if (in_ == nullptr) in_ = static_cast<char*>(common::pool_allocate(input_buffer_size));
    if (in_begin_ > 0) {
        std::memmove(in_, in_ + in_begin_, in_end_ - in_begin_);
        in_end_ -= in_begin_;
        in_begin_ = 0;
    }
    if (in_end_ == input_buffer_size) co_return false;
    for (;;) {
        const SocketStep step = read_into_input();
        if (!step.would_block) co_return step.n > 0;
        // The head parser keeps a partial line itself, so a slow client
        // usually leaves nothing buffered here: wait without buffers.
        release_buffers_if_idle();
        co_await until_ready<Direction::Receive>();
        if (in_ == nullptr) in_ = static_cast<char*>(common::pool_allocate(input_buffer_size));
    }
}

void HttpConnection::note_short_read(std::size_t got, std::size_t asked) {
    // A TCP read that returned less than asked has emptied the receive
    // queue, and bytes arriving later raise a new edge, so the next wait can
    // go to epoll without a read that would only say EAGAIN. Not once the
    // peer has closed: its FIN may have come in the same event as the last
    // bytes, and no further edge will announce it.
    if (got < asked && !io().peer_closed) io().readable = false;
}

void HttpConnection::fail_writes() {
    write_failed_ = true;
    out_len_ = 0;
    // Shut the socket rather than close it: the descriptor number must stay
    // ours until the connection ends, or another accept could reuse it.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

common::Task<bool> HttpConnection::send_all(const char* bytes, std::size_t size, int flags) {
    std::size_t sent = 0;
    while (sent < size && fd_ >= 0) {
        const SocketStep step = socket_step(Direction::Send, [&] {
            return net::send_to_socket(fd_, bytes + sent, size - sent, flags);
        });
        if (step.n > 0) {
            sent += static_cast<std::size_t>(step.n);
            continue;
        }
        if (step.would_block) {
            co_await until_ready<Direction::Send>();
            continue;
        }
        co_return false;
    }
    co_return sent == size;
}

bool HttpConnection::flush_at_once(bool more_follows) {
    if (write_failed_) return true;
    // With more bytes coming at once (a file body), let the kernel hold the
    // header back so both leave in the same segments.
    const int flags = MSG_NOSIGNAL | (more_follows ? MSG_MORE : 0);
    std::size_t sent = 0;
    if (out_len_ > 0 && fd_ >= 0) {
        const SocketStep step = socket_step(
            Direction::Send, [&] { return net::send_to_socket(fd_, out_, out_len_, flags); });
        if (step.n > 0) {
            sent = static_cast<std::size_t>(step.n);
        } else if (!step.would_block) {
            fail_writes();
            return true;
        }
    }
    if (sent == out_len_) {
        out_len_ = 0;
        return true;
    }
    // With the socket gone, nothing more can be sent.
    if (fd_ < 0) {
        fail_writes();
        return true;
    }
    // Rare: the socket's buffer is full. What it did not take moves to the
    // front, for flush to send once the socket is ready.
    std::memmove(out_, out_ + sent, out_len_ - sent);
    out_len_ -= static_cast<std::uint32_t>(sent);
    return false;
}

common::Task<bool> HttpConnection::flush(bool more_follows) {
    // Nearly every flush leaves in the one send flush_at_once makes;
    // send_all, which waits for the socket, sends only what that left.
    if (flush_at_once(more_follows)) co_return !write_failed_;
    const int flags = MSG_NOSIGNAL | (more_follows ? MSG_MORE : 0);
    if (!co_await send_all(out_, out_len_, flags)) {
        fail_writes();
        co_return false;
    }
    out_len_ = 0;
    co_return true;
}

char* HttpConnection::output_room(std::size_t n) {
    if (write_failed_) return nullptr;
    acquire_buffers();
    if (n > output_buffer_size - out_len_) return nullptr;
    return out_ + out_len_;
}

bool HttpConnection::write_if_room(std::string_view bytes) {
    if (write_failed_) return false;
    acquire_buffers();
    if (bytes.size() > output_buffer_size - out_len_) return false;
    std::memcpy(out_ + out_len_, bytes.data(), bytes.size());
    out_len_ += static_cast<std::uint32_t>(bytes.size());
    return true;
}

common::Task<bool> HttpConnection::write(std::string_view bytes) {
    if (write_failed_) co_return false;
    if (write_if_room(bytes)) co_return true;
    // Too big for the buffer: send what is buffered and the new bytes in one
    // gathered write, then keep at most a buffer's worth of the remainder.
    //
    // With the next request already buffered (a pipelined batch whose
    // answers outgrow the buffer), its answer follows at once: the kernel
    // holds these bytes back (MSG_MORE) to leave with it in one segment,
    // instead of waking the client for a part of the batch. At least the
    // last byte then stays in the buffer, so that the flush without
    // MSG_MORE that every buffered byte gets before the connection reads,
    // waits or closes pushes the held ones too.
    const bool more_follows = in_begin_ != in_end_;
    const int flags = MSG_NOSIGNAL | (more_follows ? MSG_MORE : 0);
    const std::size_t keep = more_follows ? 1 : 0;
    std::size_t head = out_len_;
    std::size_t head_sent = 0;
    std::size_t body_sent = 0;
    while (bytes.size() - body_sent > output_buffer_size || head_sent < head) {
        iovec iov[2];
        int cnt = 0;
        if (head_sent < head) iov[cnt++] = {out_ + head_sent, head - head_sent};
        iov[cnt++] = {const_cast<char*>(bytes.data() + body_sent), bytes.size() - body_sent - keep};
        const SocketStep step = socket_step(
            Direction::Send, [&] { return net::send_vector_to_socket(fd_, iov, cnt, flags); });
        if (step.would_block) {
            co_await until_ready<Direction::Send>();
            continue;
        }
        if (step.n <= 0) {
            fail_writes();
            co_return false;
        }
        std::size_t done = static_cast<std::size_t>(step.n);
        std::size_t from_head = std::min(done, head - head_sent);
        head_sent += from_head;
        body_sent += done - from_head;
    }
    out_len_ = 0;
    std::size_t rest = bytes.size() - body_sent;
    std::memcpy(out_, bytes.data() + body_sent, rest);
    out_len_ = static_cast<std::uint32_t>(rest);
    co_return true;
}

common::Task<std::int64_t> HttpConnection::send_file(int file_fd, std::int64_t offset,
                                                     std::int64_t count) {
    // The header is held back with MSG_MORE so that it leaves with the
    // file's first bytes. Corking the whole body as well (only full
    // segments until the end) once measured faster for 1 MiB files; on
    // current kernels it measured half the MB/s at twice the server CPU per
    // response, so nothing is corked.
    // A fast reader drains the socket as quickly as one call fills it, so a
    // single call for a large file could hold the loop for the whole file.
    // Pieces of at most 1 MiB with a yield between them let the loop's other
    // connections in while it runs; a 1 MiB file still goes in one call.
    // Smaller pieces measured dearer per byte and slower for large files.
    constexpr std::int64_t piece = std::int64_t{1} << 20;
    std::int64_t moved = 0;
    if (co_await flush(count > 0)) {
        off_t off = static_cast<off_t>(offset);
        while (moved < count) {
            const std::int64_t want = std::min(count - moved, piece);
            const SocketStep step = socket_step(Direction::Send, [&] {
                return ::sendfile(fd_, file_fd, &off, static_cast<std::size_t>(want));
            });
            if (step.n > 0) {
                moved += step.n;
                if (step.n == want && moved < count) co_await loop_.yield();
                continue;
            }
            if (step.n == 0) break;  // the file ended sooner than its size said
            if (step.would_block) {
                co_await until_ready<Direction::Send>();
                continue;
            }
            if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN || errno == ESHUTDOWN) {
                fail_writes();
            }
            break;
        }
    }
    co_return moved;
}

common::Task<void> HttpConnection::write_direct(std::string_view bytes) {
    if (out_len_ == 0) {
        (void)co_await send_all(bytes.data(), bytes.size(), MSG_NOSIGNAL);
        co_return;
    }
    // Behind the answers of earlier pipelined requests, in one send.
    const bool ok = co_await write(bytes);
    if (ok) (void)co_await flush();
}

common::Task<std::int64_t> HttpConnection::write_from_file(int file_fd, std::int64_t offset,
                                                           std::int64_t count) {
    if (write_failed_ || count <= 0) co_return 0;
    acquire_buffers();
    const std::size_t want = static_cast<std::size_t>(count);
    // Read straight behind the buffered header when the body fits, else
    // into a block of its own that goes out gathered with the buffer.
    const bool in_place = want <= output_buffer_size - out_len_;
    char* into = in_place ? out_ + out_len_ : static_cast<char*>(common::pool_allocate(want));
    std::size_t got = 0;
    while (got < want) {
        ssize_t n =
            common::read_at(file_fd, into + got, want - got, offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the file ended sooner than its size said, or failed
        got += static_cast<std::size_t>(n);
    }
    if (in_place) {
        out_len_ += static_cast<std::uint32_t>(got);
        co_return static_cast<std::int64_t>(got);
    }
    bool ok = co_await write(std::string_view(into, got));
    common::pool_free(into, want);
    co_return ok ? static_cast<std::int64_t>(got) : 0;
}

void HttpConnection::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

namespace {

// Where a closing connection's unread input goes. With MSG_TRUNC a TCP socket
// drops the bytes without copying them, so the buffer is never written; it
// is one per loop thread, made at the first drain.
constexpr std::size_t drain_piece = 65536;
thread_local std::unique_ptr<char[]> drain_scratch;

}  // namespace

common::Task<void> HttpConnection::close_gracefully() {
    // The half-close or the close comes next on every path and pushes out
    // whatever is held: the last partial segment leaves with the FIN.
    (void)co_await flush(true);
    if (fd_ < 0) co_return;
    // Nothing more can come from a peer that has closed, and nothing more
    // can reach one whose socket failed.
    if (input_ended_ || write_failed_) {
        close();
        co_return;
    }
    // Bytes read ahead belong to requests that will never be answered.
    in_begin_ = in_end_ = 0;
    release_buffers_if_idle();
    ::shutdown(fd_, SHUT_WR);
    if (!drain_scratch) drain_scratch = std::make_unique<char[]>(drain_piece);
    if (!io().registered && !io().readable) {
        // A client most often closes as soon as it has the answer. After the
        // loop's other ready work its end of input has usually arrived, and
        // reading it then spares joining the poller just to wait for it.
        co_await loop_.yield();
        io().readable = true;
    }
    // The bounds count from here, once the answer is all with the kernel.
    using Clock = net::EventLoop::Clock;
    const Clock::time_point give_up = Clock::now() + drain_total_limit;
    Clock::time_point idle_until = Clock::now() + drain_idle_limit;
    // A peer that sends as fast as it can must not keep the loop from its
    // other connections.
    constexpr int reads_between_yields = 16;
    int reads = 0;
    for (;;) {
        if (io().readable) {
            const SocketStep step =
                receive(drain_scratch.get(), drain_piece, MSG_TRUNC | MSG_DONTWAIT);
            if (step.n > 0) {
                idle_until = Clock::now() + drain_idle_limit;
                if (++reads == reads_between_yields) {
                    reads = 0;
                    co_await loop_.yield();
                    if (Clock::now() >= give_up) break;
                }
                continue;
            }
            // The peer's end of input (nothing is left unread), or a failure.
            if (!step.would_block) break;
        }
        const Clock::time_point due = std::min(idle_until, give_up);
        if (Clock::now() >= due) break;
        if (!co_await loop_.readable_until(io(), due)) break;
    }
    close();
}

}  // namespace http
