#include "common/byte_store.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace common {
namespace {

// Bytes must survive every change of home: heap growth, the move to a
// mapping of its own, growth by remapping, copies and moves of each.
TEST(ByteStore, KeepsItsBytesAcrossEveryGrowth) {
    ByteStore s;
    std::string expected;
    for (std::size_t i = 0; expected.size() < 3 * ByteStore::large_store_bytes; ++i) {
        const std::string piece(i % 700 + 1, static_cast<char>('a' + i % 26));
        s.append(piece);
        expected += piece;
        ASSERT_EQ(s.view(), expected) << "after " << expected.size() << " bytes";
        ASSERT_GE(s.capacity(), s.size());
    }
    ByteStore copy = s;
    EXPECT_EQ(copy.view(), expected);
    ByteStore moved = std::move(s);
    EXPECT_EQ(moved.view(), expected);
    EXPECT_TRUE(s.empty());  // NOLINT(bugprone-use-after-move): a moved-from store is empty

    moved.truncate(10);
    EXPECT_EQ(moved.view(), expected.substr(0, 10));
    const std::size_t kept = moved.capacity();
    moved.clear();
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(moved.capacity(), kept);
    moved.append("x");
    EXPECT_EQ(moved.view(), "x");

    ByteStore small;
    small.append("abc");
    small = copy;  // a heap store takes a mapped one's bytes
    EXPECT_EQ(small.view(), expected);
    copy = ByteStore{};
    EXPECT_TRUE(copy.empty());
}

}  // namespace
}  // namespace common
