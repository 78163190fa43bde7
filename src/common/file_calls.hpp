#pragma once
// The file calls of a request's hot path (the body read, the open and close
// of a kept file), made through syscall().
//
// The libc wrappers of pread, open and close are cancellation points: in a
// process with more than one thread each call switches the thread to
// asynchronous cancellation and back (two atomic updates of the thread's
// state around the system call). The server never cancels a thread, so that
// bookkeeping is pure cost; syscall() is not a cancellation point and
// reports failures through errno in the same way.

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>

namespace common {

inline ssize_t read_at(int fd, void* into, std::size_t count, off_t offset) {
    return ::syscall(SYS_pread64, fd, into, count, offset);
}

inline int open_path(const char* path, int flags) {
    return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags, 0));
}

inline int close_descriptor(int fd) {
    return static_cast<int>(::syscall(SYS_close, fd));
}

}  // namespace common
