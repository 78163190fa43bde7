/*
 * Writes timestamped lines to standard error, in a time zone settled once per process. The first
 * caller turns the TZ variable into a choice of system zone, UTC or zone file, and applies it to
 * the C library or to a flag. Each message passes through that step, is built into a complete
 * line, and is then written under the lock.
 */
#include "common/server_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace common {
namespace {

std::once_flag zone_once;
// Set only inside the call_once; log_message reads it after passing that same call, so it needs no
// lock.
bool use_utc = false;
std::mutex write_mutex;

// A zone file is one that starts with the "TZif" magic.
bool is_zone_file(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char magic[4];
    ssize_t n = ::read(fd, magic, sizeof magic);
    ::close(fd);
    // A file shorter than four bytes or a failed read, as on a directory, is rejected too.
    return n == 4 && std::memcmp(magic, "TZif", 4) == 0;
}

void settle_zone() {
    char path[4096];
    LogZoneChoice choice = choose_log_zone(std::getenv("TZ"), path, sizeof path);
    switch (choice.zone) {
        case LogZone::SystemLocal:
            break;
        case LogZone::Utc:
            use_utc = true;
            break;
        case LogZone::File: {
            // Hand the resolved file to the C library, so that a name that is
            // also a valid POSIX TZ rule ("EST5EDT") is still read as a file.
            std::string value(1, ':');
            value += choice.path;
            ::setenv("TZ", value.c_str(), 1);
            break;
        }
    }
    ::tzset();
}

}  // namespace

// A null tz means the variable is unset and keeps the system zone, whereas "", ":" and "UTC" all
// select UTC. For File the returned path views buf, so buf must outlive the result.
LogZoneChoice choose_log_zone(const char* tz, char* buf, std::size_t buf_size) {
    if (tz == nullptr) return {LogZone::SystemLocal, {}};
    std::string_view name(tz);
    if (!name.empty() && name.front() == ':') name.remove_prefix(1);
    if (name.empty() || name == "UTC") return {LogZone::Utc, {}};
    if (name.front() == '/') {
        if (std::snprintf(buf, buf_size, "%.*s", static_cast<int>(name.size()), name.data()) > 0 &&
            is_zone_file(buf)) {
            return {LogZone::File, std::string_view(buf)};
        }
        return {LogZone::Utc, {}};
    }
    // Names must stay inside the zone database.
    if (name.find("..") != std::string_view::npos || name.front() == '\\') {
        return {LogZone::Utc, {}};
    }
    static constexpr const char* sources[] = {"/usr/share/zoneinfo/", "/usr/share/lib/zoneinfo/",
                                              "/usr/lib/locale/TZ/", "/etc/zoneinfo/"};
    // The first directory holding a real zone file wins; a joined path too long for buf is passed
    // over.
    for (const char* dir : sources) {
        int n =
            std::snprintf(buf, buf_size, "%s%.*s", dir, static_cast<int>(name.size()), name.data());
        if (n > 0 && static_cast<std::size_t>(n) < buf_size && is_zone_file(buf)) {
            return {LogZone::File, std::string_view(buf, static_cast<std::size_t>(n))};
        }
    }
    // A POSIX rule that names no file also ends here, so it yields UTC instead of its own offset.
    return {LogZone::Utc, {}};
}

void settle_log_time_zone() {
    std::call_once(zone_once, settle_zone);
}

void log_message(std::string_view message) {
    settle_log_time_zone();
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    if (use_utc) {
        ::gmtime_r(&now, &parts);
    } else {
        ::localtime_r(&now, &parts);
    }
    char stamp[32];
    int n =
        std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", parts.tm_year + 1900,
                      parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    std::string line;
    line.reserve(static_cast<std::size_t>(n) + message.size() + 1);
    line.append(stamp, static_cast<std::size_t>(n));
    line.append(message);
    if (message.empty() || message.back() != '\n') line.push_back('\n');

    // Taken after the line is built, so formatting runs unlocked, and held across the loop so that
    // the rest of a short write follows its beginning. Since the time is read earlier,
    // neighbouring lines may appear slightly out of time order.
    std::lock_guard lock(write_mutex);
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t w = ::write(STDERR_FILENO, p, left);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        p += w;
        left -= static_cast<std::size_t>(w);
    }
}

}  // namespace common
