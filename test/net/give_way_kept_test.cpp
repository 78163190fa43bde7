// Kept descriptors giving way across loops: a loop short of descriptors gets
// every other loop that keeps any to close them on its own thread, and two
// loops short at the same moment each answer the other.

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "common/task.hpp"
#include "net/event_loop.hpp"

namespace net {
namespace {

// Work for a loop's thread, handed over as a posted "connection" whose
// descriptor number says what to do.
enum Command : int { keep_some = 1, give_way = 2 };

struct LoopState {
    std::atomic<int> releases{0};
    std::atomic<int> kept{0};
    // 0: not finished; 1: returned false; 2: returned true.
    std::atomic<int> give_way_result{0};
};

LoopState states[2];
thread_local LoopState* this_loop_state = nullptr;

// Through the calling thread's own state: run on any other thread, it
// would count for the wrong loop.
void release_kept() {
    this_loop_state->releases.fetch_add(1);
    this_loop_state->kept.store(0);
    EventLoop::current()->note_kept(0);
}

common::Detached run_give_way(EventLoop& loop) {
    LoopState* state = this_loop_state;
    const bool gave_way = co_await loop.give_way_kept();
    state->give_way_result.store(gave_way ? 2 : 1);
}

void on_command(EventLoop& loop, AcceptedSocket command) {
    this_loop_state = &states[command.peer_len];
    if (command.fd == keep_some) {
        this_loop_state->kept.store(3);
        loop.note_kept(3);
    } else {
        run_give_way(loop);
    }
}

void post(EventLoop& loop, Command c, int index) {
    AcceptedSocket s;
    s.fd = c;
    s.peer_len = static_cast<socklen_t>(index);
    loop.post_connection(s);
}

bool wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Two loops on threads of their own that run for the rest of the process,
// as the server's do (their coroutine-frame pools stay with their threads).
EventLoop* const* two_loops() {
    static EventLoop* const loops[2] = {new EventLoop(&on_command), new EventLoop(&on_command)};
    static const bool started = [] {
        for (int i = 0; i < 2; ++i) {
            std::thread([i] { loops[i]->run(); }).detach();
            // Binds the loop's thread to its state before anything else.
            post(*loops[i], give_way, i);
        }
        return wait_until(
            [] { return states[0].give_way_result != 0 && states[1].give_way_result != 0; });
    }();
    return started ? loops : nullptr;
}

class GiveWayKept : public ::testing::Test {
protected:
    void SetUp() override {
        EventLoop::set_release_kept(&release_kept);
        loops = two_loops();
        ASSERT_NE(loops, nullptr);
        for (LoopState& s : states) {
            s.releases = 0;
            s.kept = 0;
            s.give_way_result = 0;
        }
    }
    void TearDown() override { EventLoop::set_release_kept(nullptr); }
    EventLoop* const* loops = nullptr;
};

TEST_F(GiveWayKept, NothingKeptAnywhereClosesNothing) {
    post(*loops[0], give_way, 0);
    ASSERT_TRUE(wait_until([] { return states[0].give_way_result != 0; }));
    EXPECT_EQ(states[0].releases + states[1].releases, 0);
}

TEST_F(GiveWayKept, AnotherLoopClosesWhatItKeepsOnItsOwnThread) {
    post(*loops[1], keep_some, 1);
    ASSERT_TRUE(wait_until([] { return states[1].kept == 3; }));
    post(*loops[0], give_way, 0);
    ASSERT_TRUE(wait_until([] { return states[0].give_way_result != 0; }));
    EXPECT_EQ(states[0].give_way_result, 2);
    EXPECT_EQ(states[1].releases, 1);
    EXPECT_EQ(states[1].kept, 0);
    // The loop that asked kept nothing, so had nothing to close.
    EXPECT_EQ(states[0].releases, 0);
}

TEST_F(GiveWayKept, TwoLoopsShortAtOnceBothGetTheirAnswers) {
    for (int i = 0; i < 2; ++i)
        post(*loops[i], keep_some, i);
    ASSERT_TRUE(wait_until([] { return states[0].kept == 3 && states[1].kept == 3; }));
    for (int i = 0; i < 2; ++i)
        post(*loops[i], give_way, i);
    ASSERT_TRUE(wait_until(
        [] { return states[0].give_way_result != 0 && states[1].give_way_result != 0; }));
    for (const LoopState& s : states) {
        EXPECT_EQ(s.give_way_result, 2);
        EXPECT_GE(s.releases, 1);
        EXPECT_EQ(s.kept, 0);
    }
}

}  // namespace
}  // namespace net
