#include "http/router.hpp"

#include <gtest/gtest.h>

namespace http {
namespace {

// The router answers without cleaning when it judges a path already clean;
// that judgement must agree with cleaning itself, or a path that deserved a
// redirect would be served (or the reverse).
TEST(CleanRequestPath, ACleanPathIsOneThatCleaningLeavesAlone) {
    struct Case {
        std::string_view path;
        std::string_view cleaned;
    };
    const Case cases[] = {
        {"/", "/"},         {"/1k.bin", "/1k.bin"}, {"/a/b", "/a/b"},     {"/dir/", "/dir/"},
        {"/a/b/", "/a/b/"}, {"/...", "/..."},       {"/.a/b.", "/.a/b."}, {"", "/"},
        {"a", "/a"},        {"a/", "/a/"},          {"//", "/"},          {"///", "/"},
        {"/a//", "/a/"},    {"//a", "/a"},          {"/a//b", "/a/b"},    {"/.", "/"},
        {"/./", "/"},       {"/..", "/"},           {"/../a", "/a"},      {"/a/.", "/a"},
        {"/a/./", "/a/"},   {"/a/..", "/"},         {"/a/../", "/"},      {"/a/b/../c", "/a/c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "path: \"" << c.path << "\"");
        EXPECT_EQ(clean_request_path(c.path), c.cleaned);
        EXPECT_EQ(is_clean_request_path(c.path), c.path == c.cleaned);
    }
}

}  // namespace
}  // namespace http
