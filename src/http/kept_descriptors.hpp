#pragma once
// What the file service keeps open between requests, as the loops see it:
// kept descriptors give way on every loop before an open or an accept is
// allowed to fail for want of descriptors (net::EventLoop::give_way_kept).

#include <cstddef>

#include "common/task.hpp"
#include "net/event_loop.hpp"

namespace http {

// The hook that closes what the calling loop thread keeps; set once.
inline void set_release_kept(net::EventLoop::ReleaseKept hook) {
    net::EventLoop::set_release_kept(hook);
}

// Tells the calling thread's loop how many descriptors it keeps now.
inline void note_kept_descriptors(std::size_t count) {
    if (net::EventLoop* loop = net::EventLoop::current()) loop->note_kept(count);
}

// The loops the server runs (at least one), for a per-loop share.
inline std::size_t loop_count() {
    const std::size_t n = net::EventLoop::loop_count();
    return n > 0 ? n : 1;
}

// Every loop's kept descriptors give way; true when the call that failed is
// worth making again. Off a loop thread: false.
inline common::Task<bool> kept_descriptors_give_way() {
    net::EventLoop* loop = net::EventLoop::current();
    if (loop == nullptr) co_return false;
    const bool gave_way = co_await loop->give_way_kept();
    co_return gave_way;
}

}  // namespace http
