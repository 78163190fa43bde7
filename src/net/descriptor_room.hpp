#pragma once
// How many event loops the descriptor limit leaves room for. A loop holds
// two descriptors of its own (its epoll and its eventfd); a loop that could
// not also take a connection and open what that connection's request needs
// would only hold descriptors that a connection of another loop is missing.

#include <cstddef>

namespace net {

inline constexpr std::size_t loop_descriptors = 2;

// Descriptor numbers still free below the soft RLIMIT_NOFILE, counted up to
// at most `enough` (the limit bounds numbers, not a count, so numbers taken
// by inherited descriptors are stepped over wherever they sit).
std::size_t count_free_descriptors(std::size_t enough);

// Loops to make, at most wanted: each with room beside it for one connection
// holding per_connection descriptors. Zero when not even one fits.
std::size_t loops_that_fit(std::size_t wanted, std::size_t free_descriptors,
                           std::size_t per_connection);

}  // namespace net
