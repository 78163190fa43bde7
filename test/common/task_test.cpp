#include "common/task.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace common {
namespace {

// The shape the server's fast paths take: the work is done by a plain call,
// and a coroutine is made only for the case that has more to do.
Task<void> step_then_more(std::vector<int>& steps, bool more) {
    steps.push_back(2);
    if (!more) return Task<void>::done();
    return [](std::vector<int>& s) -> Task<void> {
        s.push_back(3);
        co_return;
    }(steps);
}

Detached run(std::vector<int>& steps, bool more) {
    steps.push_back(1);
    co_await step_then_more(steps, more);
    steps.push_back(4);
}

TEST(Task, ADoneTaskAndARealOneAreAwaitedAlike) {
    std::vector<int> done_steps;
    run(done_steps, false);
    EXPECT_EQ(done_steps, (std::vector<int>{1, 2, 4}));

    std::vector<int> real_steps;
    run(real_steps, true);
    EXPECT_EQ(real_steps, (std::vector<int>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace common
