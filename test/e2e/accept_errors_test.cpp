// Running out of descriptors: the accept loop logs, backs off and recovers,
// and connections already being served are not affected.

#include <regex>
#include <vector>

#include <gtest/gtest.h>

#include "support/raw_client.hpp"
#include "support/test_server.hpp"

namespace {

using testing_support::RawClient;
using testing_support::ServerOptions;
using testing_support::TempDir;
using testing_support::TestServer;

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

TEST(AcceptErrors, TooManyOpenFilesBacksOffAndStartsOverAfterASuccess) {
    TempDir dir;
    dir.write("a.txt", "hello\n");
    ServerOptions o;
    o.root = dir.path();
    o.loops = 1;
    // The listener, one epoll and one eventfd (and the IP-stack probes
    // before them), plus room for two connections.
    o.extra_open_files = 5;
    TestServer server(o);
    ASSERT_GT(server.port(), 0);

    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 8; ++i)
        held.push_back(std::make_unique<RawClient>(server.port()));
    const std::string prefix =
        "http: Accept error: accept tcp [::]:" + std::to_string(server.port()) +
        ": accept4: too many open files; retrying in ";
    ASSERT_TRUE(server.wait_for_log(prefix + "80ms\n")) << server.log();
    std::string log = server.log();
    // Each line carries the date and time, then the message.
    std::regex line("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} " +
                    std::regex_replace(prefix, std::regex(R"([\[\]\.])"), R"(\$&)") +
                    "(5|10|20|40|80)ms\n");
    std::size_t first_line_end = log.find('\n') + 1;
    EXPECT_TRUE(std::regex_match(log.substr(0, first_line_end), line)) << log;
    std::size_t p5 = log.find(prefix + "5ms\n");
    std::size_t p10 = log.find(prefix + "10ms\n");
    std::size_t p40 = log.find(prefix + "40ms\n");
    ASSERT_NE(p5, std::string::npos);
    EXPECT_LT(p5, p10);
    EXPECT_LT(p10, p40);

    // Free descriptors: queued connections are accepted, the ones still
    // queued behind them fail again, and that failure starts at 5ms again.
    held.erase(held.begin(), held.begin() + 2);
    EXPECT_TRUE([&] {
        for (int i = 0; i < 150; ++i) {
            if (count_of(server.log(), prefix + "5ms\n") >= 2) return true;
            ::usleep(20000);
        }
        return false;
    }()) << server.log();
}

}  // namespace
