/*
 * Checks that HeadMemo gives back a kept head only for a description whose parts all match, and
 * that keeping another head drops the previous one. An empty result from find means that nothing
 * matched.
 */
#include "http/head_memo.hpp"

#include <gtest/gtest.h>

#include <string>

namespace http {
namespace {

// Fixes the date and leaves the later parts empty, so descriptions built here differ only in their
// first two parts.
HeadMemo::Description described(std::string_view first, std::string_view second) {
    return {first, second, "", "", "Sat, 02 Jan 2027 08:57:00 GMT", "", "", "", ""};
}

TEST(HeadMemo, GivesItsHeadOnlyToTheSameDescription) {
    struct Case {
        const char* name;
        HeadMemo::Description asked;
        bool found;
    };
    // Moving a byte from one part to the next leaves the joined text the same, so the boundaries
    // between parts must count too. Parts left out of a braced row are empty.
    const Case cases[] = {
        {"the same parts", described("status", "fields"), true},
        {"one byte of a part differs", described("status", "fieldz"), false},
        {"the same bytes cut elsewhere", described("statusf", "ields"), false},
        {"a part longer", described("status", "fields!"), false},
        {"another date", {"status", "fields", "", "", "Sat, 02 Jan 2027 08:57:01 GMT"}, false},
        {"a field added by the server", {"status", "fields", "", "", "", "", "", "close"}, false},
    };
    HeadMemo memo;
    EXPECT_EQ(memo.find(described("status", "fields")), "") << "nothing kept yet";
    memo.keep(described("status", "fields"), "HTTP/1.1 200 OK\r\n\r\n");
    for (const Case& c : cases) {
        EXPECT_EQ(memo.find(c.asked), c.found ? "HTTP/1.1 200 OK\r\n\r\n" : "") << c.name;
    }
}

TEST(HeadMemo, KeepsOnlyTheLastHeadAndNoneTooLarge) {
    HeadMemo memo;
    memo.keep(described("a", "b"), "first");
    memo.keep(described("a", "c"), "second");
    EXPECT_EQ(memo.find(described("a", "b")), "");
    EXPECT_EQ(memo.find(described("a", "c")), "second");

    // A head of exactly held_limit bytes is already too large to keep.
    const std::string large(HeadMemo::held_limit, 'x');
    memo.keep(described("a", "d"), large);
    EXPECT_EQ(memo.find(described("a", "d")), "");
    EXPECT_EQ(memo.find(described("a", "c")), "") << "a larger head replaces the memo";
}

}  // namespace
}  // namespace http
