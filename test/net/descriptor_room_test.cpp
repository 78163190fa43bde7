#include "net/descriptor_room.hpp"

#include <gtest/gtest.h>

namespace net {
namespace {

TEST(DescriptorRoom, EachLoopKeepsRoomForOneConnectionBesideIt) {
    struct Case {
        std::size_t wanted, free, per_connection, loops;
    };
    const Case cases[] = {
        {3, 1000, 3, 3},  // plenty: one per CPU
        {3, 15, 3, 3},    // exactly three loops of two and three connections of three
        {3, 14, 3, 2},
        {3, 6, 3, 1},  // the limits of 10, 11 and 12 after the standard three and the listener
        {3, 8, 3, 1},
        {3, 5, 3, 1},  // one loop and one connection, nothing spare
        {3, 4, 3, 0},  // not even that: start-up ends
        {1, 0, 3, 0},
        {0, 100, 3, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(loops_that_fit(c.wanted, c.free, c.per_connection), c.loops)
            << c.wanted << " wanted, " << c.free << " free";
    }
}

}  // namespace
}  // namespace net
