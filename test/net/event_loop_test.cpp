#include "net/event_loop.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/task.hpp"

namespace net {
namespace {

void no_connections(EventLoop&, AcceptedSocket) {}

// A connection waiting idle for its next request: it reads when woken, then
// is served in its turn.
common::Detached idle_reader(IoWaiter& w, std::vector<std::string>& log, std::string name) {
    w.readable = false;
    w.read_ahead = true;
    co_await EventLoop::readable(w);
    w.read_ahead = false;
    log.push_back("read " + name);
    co_await EventLoop::read_ahead_done();
    log.push_back("served " + name);
}

// A coroutine waiting for its socket in the middle of a request.
common::Detached busy_reader(IoWaiter& w, std::vector<std::string>& log, std::string name) {
    w.readable = false;
    co_await EventLoop::readable(w);
    log.push_back("resumed " + name);
}

// Every idle connection of a batch has read before the first coroutine of
// the batch runs on, so the requests read together have all arrived before
// any of them is served.
TEST(EventLoop, IdleReadersOfABatchAllReadBeforeAnyIsServed) {
    EventLoop loop(&no_connections);
    constexpr int sockets = 4;
    int pairs[sockets][2];
    IoWaiter waiters[sockets];
    std::vector<std::string> log;
    for (int i = 0; i < sockets; ++i) {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pairs[i]), 0);
        ASSERT_TRUE(loop.add(pairs[i][0], waiters[i]));
    }
    busy_reader(waiters[0], log, "0");
    for (int i = 1; i < sockets; ++i)
        idle_reader(waiters[i], log, std::to_string(i));
    ASSERT_TRUE(log.empty());

    for (int i = 0; i < sockets; ++i)
        ASSERT_EQ(::write(pairs[i][1], "x", 1), 1);
    for (int round = 0; round < 10 && log.size() < 2 * sockets - 1; ++round)
        ASSERT_GE(loop.run_once(1000), 0);

    ASSERT_EQ(log.size(), 2u * sockets - 1) << testing::PrintToString(log);
    for (int i = 0; i < sockets - 1; ++i)
        EXPECT_EQ(log[static_cast<std::size_t>(i)].rfind("read ", 0), 0u)
            << testing::PrintToString(log);
    // Outside the loop's first pass, read_ahead_done() does not wait.
    bool passed = false;
    [](bool& done) -> common::Detached {
        co_await EventLoop::read_ahead_done();
        done = true;
    }(passed);
    EXPECT_TRUE(passed);
    for (auto& p : pairs) {
        ::close(p[0]);
        ::close(p[1]);
    }
}

}  // namespace
}  // namespace net
