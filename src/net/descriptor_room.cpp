/*
 * Probes descriptor numbers upward from zero to count the free ones, then divides such a count by
 * the cost of one loop plus one connection.
 */
#include "net/descriptor_room.hpp"

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace net {

std::size_t count_free_descriptors(std::size_t enough) {
    rlimit lim{};
    // An unreadable limit counts as enough room, so it holds nothing back.
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return enough;
    const rlim_t limit = lim.rlim_cur == RLIM_INFINITY
                             ? static_cast<rlim_t>(std::numeric_limits<int>::max())
                             : lim.rlim_cur;
    std::size_t free = 0;
    for (rlim_t fd = 0; fd < limit && free < enough; ++fd) {
        if (::fcntl(static_cast<int>(fd), F_GETFD) == -1 && errno == EBADF) ++free;
    }
    return free;
}

std::size_t loops_that_fit(std::size_t wanted, std::size_t free_descriptors,
                           std::size_t per_connection) {
    // With 8 wanted, 17 free and 3 per connection: 17 / (2 + 3) gives 3 loops.
    return std::min(wanted, free_descriptors / (loop_descriptors + per_connection));
}

}  // namespace net
