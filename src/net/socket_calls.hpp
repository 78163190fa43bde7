#pragma once
// The socket calls of a connection's hot path, made through syscall().
//
// The libc wrappers of recv, send and writev are cancellation points: in a
// process with more than one thread each call switches the thread to
// asynchronous cancellation and back (two atomic updates of the thread's
// state around the system call). The server never cancels a thread, so
// that bookkeeping is pure cost on every request; syscall() is not a
// cancellation point and reports failures through errno in the same way.

#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstddef>

namespace net {

inline ssize_t receive_from_socket(int fd, void* into, std::size_t room, int flags) {
    return ::syscall(SYS_recvfrom, fd, into, room, flags, nullptr, nullptr);
}

inline ssize_t send_to_socket(int fd, const void* bytes, std::size_t size, int flags) {
    return ::syscall(SYS_sendto, fd, bytes, size, flags, nullptr, 0);
}

inline ssize_t send_vector_to_socket(int fd, iovec* iov, int count, int flags) {
    msghdr message{};
    message.msg_iov = iov;
    message.msg_iovlen = static_cast<std::size_t>(count);
    return ::syscall(SYS_sendmsg, fd, &message, flags);
}

}  // namespace net
