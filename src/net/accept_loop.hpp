#pragma once
// The accept loop: runs on the main thread for the life of the process and
// hands every accepted socket to a worker loop, round robin.

#include <chrono>
#include <span>
#include <string>

#include "net/event_loop.hpp"
#include "net/listener.hpp"

namespace net {

// Back-off after a temporary accept failure: 5ms, doubling, at most 1s.
std::chrono::milliseconds next_accept_delay(std::chrono::milliseconds current);
// "5ms" ... "640ms", "1s".
std::string format_delay(std::chrono::milliseconds delay);
// True for the accept errors that are retried after a pause.
bool is_temporary_accept_error(int err);

// Accepts until a failure that is not temporary; then closes the listener
// and returns that error number.
int run_accept_loop(Listener& listener, std::span<EventLoop* const> loops);

}  // namespace net
