#pragma once
// Timed waits on the event loop of the calling thread, for services above
// the connection (the file service's descriptor cache) that keep per-loop
// state and must tidy it while no request comes.

#include <chrono>

#include "net/event_loop.hpp"

namespace http {

// True on a loop thread; elsewhere (a unit test) there is no loop to wait on.
inline bool on_event_loop() {
    return net::EventLoop::current() != nullptr;
}

// Only on a loop thread (on_event_loop()).
inline net::EventLoop::SleepAwaiter sleep_on_loop(std::chrono::milliseconds delay) {
    return net::EventLoop::current()->sleep_until(net::EventLoop::Clock::now() + delay);
}

}  // namespace http
