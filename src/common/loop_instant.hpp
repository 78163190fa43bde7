#pragma once
// LoopInstant: a point in the sequence of what one loop thread did, used to
// decide whether a result the loop already has (a kept descriptor, a failed
// open, the bytes of a small read) may answer a request without asking the
// file system again.
//
// The rule: an entry vouched for by a file-system call may answer a request
// whose moment is before the instant taken just before that call. A
// request's moment is the later of the last socket read that brought its
// bytes and the end of the answer before it on its connection: a server that
// handles one request of a connection at a time, opening anew each time,
// could have made that very call for it, so no client can tell.
//
// Instants are taken only at those places, each by the factory that names
// it; nothing can make one from a number. Taking one costs an increment of a
// per-thread counter.

#include <cstdint>

namespace common {

class LoopInstant {
public:
    // Just after a socket read that brought bytes returned: everything
    // buffered had arrived before it.
    static LoopInstant after_socket_read() { return next(); }
    // Just after the last byte of an answer was handed to the kernel or to
    // the output buffer: a request that waited behind it can't have begun
    // before.
    static LoopInstant after_answer() { return next(); }
    // Just before a file-system call whose result will vouch for an entry.
    static LoopInstant before_check() { return next(); }
    // Before everything this thread did: no instant is before it, so an
    // entry vouched at it answers nobody. A connection starts from it too;
    // its first request comes only after a read has taken a later instant.
    static constexpr LoopInstant beginning() { return LoopInstant{0}; }

    // Taken earlier on the same thread.
    constexpr bool is_before(LoopInstant later) const { return count_ < later.count_; }

private:
    constexpr explicit LoopInstant(std::uint64_t count) : count_(count) {}
    static LoopInstant next() { return LoopInstant{++last_taken}; }

    static inline thread_local std::uint64_t last_taken = 0;
    std::uint64_t count_;
};

}  // namespace common
