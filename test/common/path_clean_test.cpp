/*
 * Checks the textual clean-up of slash-separated paths, and the test for paths that are already
 * clean, from a single table. Each input goes through clean_path, the result goes through
 * clean_path again, and the input itself goes to is_clean_rooted_path, whose expected answer is
 * derived from the same row.
 */
#include "common/path_clean.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace common {
namespace {

TEST(CleanPath, CollapsesSlashesDropsDotsAndResolvesDotDot) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    // "/a//b/./c/../d" shows the rules together: the doubled slash and "." vanish, ".." removes
    // "c", and "d" then follows "b", giving "/a/b/d". The last row states its length of 7 so that
    // the NUL and the bytes after it belong to the path.
    const Case cases[] = {
        // Empty results become ".".
        {"", "."},
        {".", "."},
        {"./", "."},
        {".//", "."},
        {"a/..", "."},
        {"a/b/../..", "."},
        // The root keeps its slash; nothing else ends in one.
        {"/", "/"},
        {"//", "/"},
        {"/./", "/"},
        {"abc/", "abc"},
        {"/abc/", "/abc"},
        {"//a//b//", "/a/b"},
        {"abc//def", "abc/def"},
        {"./abc", "abc"},
        {"abc/.", "abc"},
        {"abc/./def", "abc/def"},
        {"abc/../def", "def"},
        {"a/b/c/../../d", "a/d"},
        {"/a//b/./c/../d", "/a/b/d"},
        {"/a/b/..", "/a"},
        {"/a/b/../", "/a"},
        {".//docs/a.txt", "docs/a.txt"},
        {"/srv/www///x/../a.txt", "/srv/www/a.txt"},
        // A rooted path never climbs above "/".
        {"/..", "/"},
        {"/../", "/"},
        {"/abc/..", "/"},
        {"/abc/def/../../..", "/"},
        {"/../../etc/passwd", "/etc/passwd"},
        {"/a/../../b/../../c", "/c"},
        // A relative path keeps the ".." it cannot cancel.
        {"..", ".."},
        {"../", ".."},
        {"../..", "../.."},
        {"../a", "../a"},
        {"a/../..", ".."},
        {"a/../../b", "../b"},
        {"../a/..", ".."},
        {"../a/../..", "../.."},
        {"abc/def/../../..", ".."},
        {"../../a/b/../c", "../../a/c"},
        // Names that only look like dot components stay.
        {"...", "..."},
        {"/.../a", "/.../a"},
        {".a/..b/...c", ".a/..b/...c"},
        {"a/..b", "a/..b"},
        {"a../b", "a../b"},
        {"/a./.b", "/a./.b"},
        {"/a/.", "/a"},
        {"/a/b/..c/..", "/a/b"},
        // Other bytes are not touched.
        {"/a\\..\\b", "/a\\..\\b"},
        {"/c:/d e", "/c:/d e"},
        {"/%2e%2e/x", "/%2e%2e/x"},
        {std::string_view("/a\0b/..", 7), "/"},
    };
    for (const Case& c : cases) {
        const std::string cleaned = clean_path(c.in);
        EXPECT_EQ(cleaned, c.out) << testing::PrintToString(std::string(c.in));
        // Cleaning must be idempotent: a result that changed on a second pass would still hold
        // something to collapse.
        EXPECT_EQ(clean_path(cleaned), cleaned)
            << "not stable: " << testing::PrintToString(cleaned);
        // Both conditions matter: ".." comes back unchanged but is relative, and "//" is rooted
        // but changes to "/", so both must give false.
        EXPECT_EQ(is_clean_rooted_path(c.in), c.in.starts_with('/') && c.in == c.out)
            << testing::PrintToString(std::string(c.in));
    }
}

}  // namespace
}  // namespace common
