#include "common/server_log.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

namespace common {
namespace {

// Runs log_message in a child whose TZ is tz (nullptr: unset) and returns
// what it wrote to standard error.
std::string log_in_child(const char* tz, std::string_view message) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], STDERR_FILENO);
        if (tz == nullptr) {
            ::unsetenv("TZ");
        } else {
            ::setenv("TZ", tz, 1);
        }
        log_message(message);
        std::_Exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return out;
}

std::string stamp(std::time_t t, int offset_seconds) {
    t += offset_seconds;
    std::tm parts{};
    ::gmtime_r(&t, &parts);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &parts);
    return buf;
}

// The line starts with the local time in the given fixed offset from UTC
// (allowing for the second to tick over while the child runs).
void expect_line(const std::string& line, int offset_seconds, std::string_view message) {
    std::time_t now = std::time(nullptr);
    ASSERT_EQ(line.size(), 20 + message.size() + 1) << line;
    std::string prefix = line.substr(0, 20);
    EXPECT_TRUE(prefix == stamp(now, offset_seconds) || prefix == stamp(now - 1, offset_seconds))
        << prefix;
    EXPECT_EQ(line.substr(20), std::string(message) + "\n");
}

TEST(ServerLog, LineFormatAndZoneRules) {
    expect_line(log_in_child("UTC", "http: hello"), 0, "http: hello");
    expect_line(log_in_child("", "x"), 0, "x");
    // Tokyo has had no daylight saving time since 1951.
    expect_line(log_in_child("Asia/Tokyo", "tokyo"), 9 * 3600, "tokyo");
    expect_line(log_in_child(":Asia/Tokyo", "colon"), 9 * 3600, "colon");
    // A name the zone database lacks falls back to UTC, even when it would be
    // a valid POSIX rule for the C library.
    expect_line(log_in_child("No/Such_Zone", "unknown"), 0, "unknown");
    expect_line(log_in_child("XYZ3", "posix rule"), 0, "posix rule");
}

TEST(ServerLog, AddsALineFeedOnlyWhenMissing) {
    std::string line = log_in_child("UTC", "ends with newline\n");
    EXPECT_TRUE(line.ends_with(" ends with newline\n")) << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1);
}

TEST(ServerLog, ZoneChoice) {
    char buf[256];
    EXPECT_EQ(choose_log_zone(nullptr, buf, sizeof buf).zone, LogZone::SystemLocal);
    EXPECT_EQ(choose_log_zone("", buf, sizeof buf).zone, LogZone::Utc);
    EXPECT_EQ(choose_log_zone("UTC", buf, sizeof buf).zone, LogZone::Utc);
    EXPECT_EQ(choose_log_zone("../../etc/passwd", buf, sizeof buf).zone, LogZone::Utc);
    LogZoneChoice tokyo = choose_log_zone("Asia/Tokyo", buf, sizeof buf);
    EXPECT_EQ(tokyo.zone, LogZone::File);
    EXPECT_EQ(tokyo.path, "/usr/share/zoneinfo/Asia/Tokyo");
}

}  // namespace
}  // namespace common
