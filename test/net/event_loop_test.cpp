#include "net/event_loop.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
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

// A connection with pipelined requests: woken once, it serves `steps`
// requests, stepping aside after each but the last; the first may wake
// another socket, as a client answered would send again.
common::Detached pipelining(IoWaiter& w, std::vector<std::string>& log, std::string name, int steps,
                            int wake_fd = -1) {
    w.readable = false;
    co_await EventLoop::readable(w);
    for (int i = 0; i < steps; ++i) {
        log.push_back(name + std::to_string(i));
        if (i == 0 && wake_fd >= 0) {
            EXPECT_EQ(::write(wake_fd, "x", 1), 1);
        }
        if (i + 1 < steps) co_await EventLoop::step_aside();
    }
}

struct SocketPairs {
    explicit SocketPairs(int count) : fds(static_cast<std::size_t>(count)) {
        for (auto& p : fds)
            EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, p.data()), 0);
    }
    ~SocketPairs() {
        for (auto& p : fds) {
            ::close(p[0]);
            ::close(p[1]);
        }
    }
    std::vector<std::array<int, 2>> fds;
};

// Those that step aside are resumed in the order they did, one step each
// per round, and the loop polls between rounds: a socket that became ready
// during the first round has its turn before the third.
TEST(EventLoop, StepsAsideInRoundsAndPollsBetweenThem) {
    EventLoop loop(&no_connections);
    SocketPairs s(4);
    IoWaiter waiters[4];
    std::vector<std::string> log;
    for (std::size_t i = 0; i < 4; ++i)
        ASSERT_TRUE(loop.add(s.fds[i][0], waiters[i]));
    pipelining(waiters[0], log, "a", 3, s.fds[3][1]);
    pipelining(waiters[1], log, "b", 3);
    pipelining(waiters[2], log, "c", 3);
    pipelining(waiters[3], log, "d", 1);
    for (std::size_t i = 0; i < 3; ++i)
        ASSERT_EQ(::write(s.fds[i][1], "x", 1), 1);
    for (int round = 0; round < 10 && log.size() < 10; ++round)
        ASSERT_GE(loop.run_once(1000), 0);
    EXPECT_EQ(log, (std::vector<std::string>{"a0", "b0", "c0", "a1", "b1", "c1", "d0", "a2", "b2",
                                             "c2"}));
}

// A round is at most round_width wide: once that many wait, another goes
// straight on, and steps aside again once there is room.
TEST(EventLoop, StepsAsideNoMoreThanARoundsWidthAtOnce) {
    constexpr std::size_t count = EventLoop::round_width + 2;
    EventLoop loop(&no_connections);
    SocketPairs s(static_cast<int>(count));
    std::vector<IoWaiter> waiters(count);
    std::vector<std::string> log;
    for (std::size_t i = 0; i < count; ++i) {
        ASSERT_TRUE(loop.add(s.fds[i][0], waiters[i]));
        pipelining(waiters[i], log, "c" + std::to_string(i) + ".", 3);
        ASSERT_EQ(::write(s.fds[i][1], "x", 1), 1);
    }
    for (int round = 0; round < 10 && log.size() < 3 * count; ++round)
        ASSERT_GE(loop.run_once(1000), 0);
    ASSERT_EQ(log.size(), 3 * count);
    std::vector<std::string> want;
    for (std::size_t i = 0; i < EventLoop::round_width; ++i)
        want.push_back("c" + std::to_string(i) + ".0");
    // The round is full: these two are served on without waiting.
    for (std::size_t i = EventLoop::round_width; i < count; ++i)
        for (int step = 0; step < 3; ++step)
            want.push_back("c" + std::to_string(i) + "." + std::to_string(step));
    for (int step = 1; step < 3; ++step)
        for (std::size_t i = 0; i < EventLoop::round_width; ++i)
            want.push_back("c" + std::to_string(i) + "." + std::to_string(step));
    EXPECT_EQ(log, want);
}

// Alone in its batch, or outside the loop, a coroutine that steps aside goes
// straight on: no round, no poll.
TEST(EventLoop, LoneCoroutineGoesStraightOnWhenItStepsAside) {
    EventLoop loop(&no_connections);
    SocketPairs s(1);
    IoWaiter waiter;
    std::vector<std::string> log;
    ASSERT_TRUE(loop.add(s.fds[0][0], waiter));
    pipelining(waiter, log, "a", 4);
    ASSERT_EQ(::write(s.fds[0][1], "x", 1), 1);
    ASSERT_GE(loop.run_once(1000), 0);
    EXPECT_EQ(log, (std::vector<std::string>{"a0", "a1", "a2", "a3"}));

    bool passed = false;
    [](bool& done) -> common::Detached {
        co_await EventLoop::step_aside();
        done = true;
    }(passed);
    EXPECT_TRUE(passed);
}

}  // namespace
}  // namespace net
