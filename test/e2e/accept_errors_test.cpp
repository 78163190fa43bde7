// Running out of descriptors: the accept loop logs, backs off and recovers,
// and connections already being served are not affected; a limit too low for
// a loop per CPU starts fewer loops instead of failing, each with room for a
// client beside it.

#include <sys/wait.h>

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

TEST(AcceptErrors, LoopsShareOneBackOffSequence) {
    TempDir dir;
    ServerOptions o;
    o.root = dir.path();
    o.loops = 4;
    // Four loops of two descriptors each, and room for a client of three
    // beside each: twelve connections fill it.
    o.extra_open_files = 20;
    TestServer server(o);
    ASSERT_GT(server.port(), 0);

    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 16; ++i)
        held.push_back(std::make_unique<RawClient>(server.port()));
    const std::string prefix =
        "http: Accept error: accept tcp [::]:" + std::to_string(server.port()) +
        ": accept4: too many open files; retrying in ";
    ASSERT_TRUE(server.wait_for_log(prefix + "80ms\n")) << server.log();
    // Every loop sees the listener readable, yet the lines run as one
    // sequence: no delay is logged twice, none is skipped.
    std::vector<std::string> delays;
    std::string log = server.log();
    for (std::size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at)) {
        at += prefix.size();
        delays.push_back(log.substr(at, log.find('\n', at) - at));
    }
    delays.resize(5);
    EXPECT_EQ(delays, (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms"})) << log;
}

// Files the loops keep open between requests never cost a connection its
// descriptor: a server that closed every file at the end of its request
// would have room for all of these clients, so this one must accept them all
// without a single failure, whichever loop accepts and whichever keeps files.
TEST(AcceptErrors, KeptFilesOfEveryLoopGiveWayToNewConnections) {
    TempDir dir;
    constexpr int files = 40;
    for (int i = 0; i < files; ++i)
        dir.write("f" + std::to_string(i) + ".txt", "file " + std::to_string(i) + "\n");
    ServerOptions o;
    o.root = dir.path();
    o.loops = 2;
    // A limit of about 128: after the listener and both loops, room for
    // the 108 connections below and a file in flight, but not for those and
    // the files either loop may keep as well.
    o.extra_open_files = 122;
    TestServer server(o);
    ASSERT_GT(server.port(), 0);

    std::vector<std::unique_ptr<RawClient>> clients;
    const auto fetch = [](RawClient& c, int file) {
        const std::string name = std::to_string(file);
        c.send("GET /f" + name + ".txt HTTP/1.1\r\nHost: t\r\n\r\n");
        const std::string answer = c.read_response();
        EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << answer;
        EXPECT_EQ(answer.substr(answer.size() - name.size() - 6), "file " + name + "\n");
    };
    const auto connect_more = [&](int count) {
        for (int i = 0; i < count; ++i) {
            clients.push_back(std::make_unique<RawClient>(server.port()));
            ASSERT_TRUE(clients.back()->connected());
        }
    };
    // Connections on both loops fetch every file, so that both keep as many
    // as they may. The accepts that follow exhaust what the accepting loop
    // keeps and go on, so that the other loop's must give way too.
    connect_more(8);
    for (auto& c : clients) {
        for (int f = 0; f < files; ++f)
            fetch(*c, f);
    }
    connect_more(100);
    for (std::size_t i = 0; i < clients.size(); ++i)
        fetch(*clients[i], static_cast<int>(i % files));
    EXPECT_EQ(server.log().find("Accept error"), std::string::npos) << server.log();
}

TEST(StartUp, FewerLoopsThanAskedWhenDescriptorsRunShort) {
    TempDir dir;
    dir.write("a.txt", "hello\n");
    ServerOptions o;
    o.root = dir.path();
    // Sixteen loops would need 32 descriptors of their own; 25 numbers are
    // free, enough for five loops that each leave room for a client with a
    // directory and its index page open.
    o.loops = 16;
    o.extra_open_files = 25;
    TestServer server(o);
    ASSERT_GT(server.port(), 0);

    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 3; ++i)
        clients.push_back(std::make_unique<RawClient>(server.port()));
    for (auto& c : clients) {
        ASSERT_TRUE(c->send("GET /a.txt HTTP/1.1\r\nHost: t\r\n\r\n"));
        std::string answer = c->read_response();
        EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << answer;
        EXPECT_EQ(answer.substr(answer.size() - 6), "hello\n");
    }
    EXPECT_EQ(server.wait_for_exit(200), -1) << "the server ended";
    EXPECT_EQ(server.log(), "");
}

TEST(StartUp, NoRoomForASingleLoopEndsQuietly) {
    ServerOptions o;
    o.loops = 4;
    o.extra_open_files = 8;
    o.setup = [] {
        // Use up every descriptor but one: the listener takes that one, and
        // the one the start-up pipe gives back is not enough for a loop.
        int last = -1;
        for (int fd = ::dup(0); fd >= 0; fd = ::dup(0))
            last = fd;
        ::close(last);
    };
    TestServer server(o);
    int status = server.wait_for_exit();
    ASSERT_NE(status, -1) << "the server kept running";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(server.log(), "");
}

}  // namespace
