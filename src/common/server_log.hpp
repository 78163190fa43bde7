#pragma once
// ServerLog: dated diagnostic lines on standard error,
// "YYYY/MM/DD HH:MM:SS message\n" in local time. One write per line under
// one process-wide lock, so lines of concurrent loops never interleave.

#include <string_view>

namespace common {

// Settles the local time zone from "TZ" (done by the first log_message too;
// start-up calls it early, before any thread that could read the
// environment exists).
void settle_log_time_zone();

// Writes one line; adds the line feed unless the message ends with one.
// A failed write is ignored.
void log_message(std::string_view message);

// The zone-file path that "TZ" selects, or empty for UTC; "" input means
// "TZ" unset (use /etc/localtime). Exposed for tests.
enum class LogZone { SystemLocal, Utc, File };
struct LogZoneChoice {
    LogZone zone;
    std::string_view path;  // for File: the zone file found
};
LogZoneChoice choose_log_zone(const char* tz_value, char* path_buf, std::size_t path_buf_size);

}  // namespace common
