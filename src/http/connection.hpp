#pragma once
// HttpConnection: one accepted socket, its buffers and its request loop.
//
// An idle kept connection holds no buffer: the 4096-byte input buffer and
// the 20 KiB output buffer come from the loop's pool when bytes arrive and
// go back when the exchange is over and nothing was read ahead. What stays
// is this record and the coroutine frame waiting for the socket to become
// readable. The output buffer is the larger one so that the answers to a
// pipelined batch (sixteen 1 KiB files with their heads, 19 KiB) leave in
// one send: measured against 16 KiB, which sends such a batch in two,
// 2-4 % less CPU per response.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/loop_instant.hpp"
#include "common/task.hpp"
#include "net/event_loop.hpp"

namespace http {

inline constexpr std::size_t input_buffer_size = 4096;
inline constexpr std::size_t output_buffer_size = 20480;
inline constexpr std::int64_t read_allowance = 1048576 + 4096;
inline constexpr std::chrono::milliseconds drain_idle_limit{500};
inline constexpr std::chrono::milliseconds drain_total_limit{5000};

class HttpConnection {
public:
    HttpConnection(net::EventLoop& loop, const net::AcceptedSocket& s);
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    int fd() const { return fd_; }
    // False when the socket could not be added to the loop's poller: the
    // connection can't wait for it and is closed at once.
    bool registered() const { return registered_; }
    net::EventLoop& loop() { return loop_; }
    std::string remote_address() const;

    // --- input -----------------------------------------------------------
    std::string_view buffered() const { return {in_ + in_begin_, in_end_ - in_begin_}; }
    void consume(std::size_t n) { in_begin_ += static_cast<std::uint32_t>(n); }
    bool input_ended() const { return input_ended_; }
    bool read_failed() const { return read_failed_; }
    // Reads more bytes behind the buffered ones (compacting first). Returns
    // false at end of input, on a read failure, or when the allowance is used
    // up; then input_ended() is true for the first two.
    common::Task<bool> fill();
    void start_allowance() { allowance_ = read_allowance; }
    void lift_allowance() { allowance_ = -1; }
    bool allowance_used_up() const { return allowance_ == 0; }

    // --- output ----------------------------------------------------------
    // Appends to the output buffer, flushing as it fills. Returns false once
    // a write to the socket has failed (the socket is then shut).
    common::Task<bool> write(std::string_view bytes);
    // write without a coroutine for the common case: appends the bytes when
    // the output buffer has room for them all and returns true; otherwise
    // writes nothing and returns false, and write must send them.
    bool write_if_room(std::string_view bytes);
    // For bytes composed in place: where n bytes can be written behind the
    // buffered output, or null when they do not fit (or writes have
    // failed); commit_output(n) then makes the n bytes written there part
    // of the output.
    char* output_room(std::size_t n);
    void commit_output(std::size_t n) { out_len_ += static_cast<std::uint32_t>(n); }
    common::Task<bool> flush(bool more_follows = false);
    // flush without a coroutine for the common case: one send. True when
    // nothing is left to do (all sent, or writes have failed, which
    // write_failed tells); false when the socket took only part, and flush
    // must send the rest.
    bool flush_at_once(bool more_follows = false);
    // Moves count bytes of a file from offset straight to the socket.
    // Returns the bytes moved; stops early at end of file or on a failure.
    common::Task<std::int64_t> send_file(int file_fd, std::int64_t offset, std::int64_t count);
    // Reads count bytes of a file from offset behind the buffered output, so
    // that a small body leaves with its header in one send. Returns the bytes
    // read; stops early at end of file or on a failure.
    common::Task<std::int64_t> write_from_file(int file_fd, std::int64_t offset,
                                               std::int64_t count);
    // Bytes written but not yet sent. Answers to pipelined requests gather
    // here and leave together: the buffer is flushed before the connection
    // reads or waits for more input, and when it fills.
    bool output_pending() const { return out_len_ > 0; }
    // One write of fixed bytes, not through the output buffer (the raw 400
    // and 431 answers), behind any answers still buffered; failures are
    // ignored.
    common::Task<void> write_direct(std::string_view bytes);
    bool write_failed() const { return write_failed_; }

    // --- lifecycle -------------------------------------------------------
    // One read attempt between requests: > 0 bytes arrived, 0 the peer closed
    // or the read failed, -1 nothing yet (the caller waits with readable()).
    int read_idle();
    // The moment of a request whose head is complete in the buffer now: the
    // later of the last read that brought bytes (everything buffered arrived
    // before it) and the end of the last answer (a server that answers one
    // request at a time would not have begun the next before).
    common::LoopInstant request_moment() const { return moment_; }
    // Called once the last byte of an answer has been handed over.
    void note_answer_end() { moment_ = common::LoopInstant::after_answer(); }
    // Waits for the socket to become readable; holds nothing but the waiter.
    net::EventLoop::ReadableAwaiter readable() { return net::EventLoop::readable(io()); }
    // The same, between requests with nothing buffered: when the socket
    // becomes readable the loop resumes the coroutine before the other
    // coroutines of that batch, for its read_idle(); after one with a result
    // (> 0 or 0) it awaits net::EventLoop::read_ahead_done() and is served
    // in its turn.
    struct IdleReadableAwaiter {
        HttpConnection& conn;
        bool await_ready() const noexcept { return conn.io().readable; }
        bool await_suspend(std::coroutine_handle<> h) noexcept {
            conn.io().read_ahead = true;
            return net::EventLoop::readable(conn.io()).await_suspend(h);
        }
        void await_resume() const noexcept { conn.io().read_ahead = false; }
    };
    IdleReadableAwaiter readable_idle() { return {*this}; }
    void acquire_buffers();
    void release_buffers_if_idle();
    void close();
    // Ends the connection without losing what was written: flushes, shuts the
    // sending side, then reads and drops whatever the peer still sends until
    // it closes, until drain_idle_limit passes without a byte, or until
    // drain_total_limit has passed, and only then closes the socket (closing
    // with unread input would answer with a reset and throw away answers the
    // peer has not yet received). Closes at once when the peer has already
    // closed or a write failed. Holds no buffer while it waits.
    common::Task<void> close_gracefully();

private:
    net::IoWaiter& io() { return io_; }

    // The readiness rule of every socket loop below, kept here once: a call
    // is retried when interrupted; one that finds nothing to do (EAGAIN)
    // clears its direction's readiness, so the next wait goes to the poller,
    // which sets it again.
    enum class Direction : std::uint8_t { Receive, Send };
    // One word, as it often lives across a wait in a coroutine's frame. The
    // kernel moves less than 2 GiB in one call, so the count fits.
    struct SocketStep {
        std::int32_t n = 0;        // the call's result; -1 with errno set on a failure
        bool would_block = false;  // nothing now: wait with until_ready()
    };
    static_assert(sizeof(SocketStep) == sizeof(ssize_t));
    template <class Call>
    SocketStep socket_step(Direction direction, Call call);
    // The direction is a template argument so that the awaiter, which lives
    // in the waiting coroutine's frame, is one reference.
    template <Direction direction>
    struct ReadyAwaiter {
        net::IoWaiter& w;
        bool await_ready() const noexcept {
            return direction == Direction::Receive ? w.readable : w.writable;
        }
        bool await_suspend(std::coroutine_handle<> h) noexcept {
            if constexpr (direction == Direction::Receive) {
                return net::EventLoop::readable(w).await_suspend(h);
            } else {
                return net::EventLoop::writable(w).await_suspend(h);
            }
        }
        void await_resume() const noexcept {}
    };
    template <Direction direction>
    ReadyAwaiter<direction> until_ready() {
        return {io()};
    }
    // Every read of the socket goes through here, and only here is the
    // instant of a read taken.
    SocketStep receive(char* into, std::size_t room, int flags);
    // One read behind the buffered input, within the allowance; at end of
    // input or on a failure input_ended() becomes true.
    SocketStep read_into_input();
    // Sends all of bytes, waiting while the socket is full; false on failure.
    common::Task<bool> send_all(const char* bytes, std::size_t size, int flags);
    void fail_writes();
    void note_short_read(std::size_t got, std::size_t asked);

    // Ordered so that the record packs tight: an idle kept connection is
    // little more than this.
    net::IoWaiter io_;
    net::EventLoop& loop_;
    char* in_ = nullptr;
    char* out_ = nullptr;
    std::int64_t allowance_ = -1;  // -1: no limit
    // Both instants only ever grow, so the last one taken is the later.
    common::LoopInstant moment_ = common::LoopInstant::beginning();
    int fd_;
    std::uint32_t in_begin_ = 0;
    std::uint32_t in_end_ = 0;
    std::uint32_t out_len_ = 0;
    bool input_ended_ = false;
    bool read_failed_ = false;
    bool write_failed_ = false;
    bool registered_ = false;
    sockaddr_in6 peer_{};  // large enough for either family
    socklen_t peer_len_ = 0;

public:
    bool previous_was_post = false;
};

// Started by the accept loop's hand-off on the connection's event loop.
void start_connection(net::EventLoop& loop, net::AcceptedSocket socket);

}  // namespace http
