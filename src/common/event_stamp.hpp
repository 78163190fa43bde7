#pragma once
// A per-thread sequence of stamps that orders what one loop thread did:
// a stamp taken after a socket read returned is smaller than one taken
// before a later file-system call started, so comparing the two tells that
// the bytes had arrived before the call was made.

#include <cstdint>

namespace common {

inline thread_local std::uint64_t last_event_stamp = 0;

inline std::uint64_t next_event_stamp() {
    return ++last_event_stamp;
}

}  // namespace common
