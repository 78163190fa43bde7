#pragma once
// FileTime: an instant at the full precision the file system reports, as
// seconds and nanoseconds since 1970-01-01 00:00:00 UTC. Instants before the
// epoch use a floored second and a non-negative fraction, like struct timespec,
// so (sec, nsec) pairs order lexicographically.

#include <cstdint>

namespace fileserver {

struct FileTime {
    bool set = false;  // false: the file system gave no time at all
    std::int64_t sec = 0;
    std::int32_t nsec = 0;  // 0 .. 999'999'999
};

constexpr bool is_earlier(FileTime a, FileTime b) {
    return a.sec < b.sec || (a.sec == b.sec && a.nsec < b.nsec);
}

// a < t + 1 s, exact to the nanosecond. Written without computing t + 1 s so
// that no second count can overflow.
constexpr bool is_earlier_than_second_after(FileTime a, FileTime t) {
    if (a.sec <= t.sec) return true;
    // Here a.sec > t.sec, so t.sec + 1 cannot overflow.
    return a.sec == t.sec + 1 && a.nsec < t.nsec;
}

// Same whole second, the fraction dropped from both (floored for instants
// before the epoch; no date a client can send depends on the difference).
constexpr bool is_same_second(FileTime a, FileTime b) {
    return a.sec == b.sec;
}

}  // namespace fileserver
