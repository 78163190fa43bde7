#include "common/http_date.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace common {
namespace {

TEST(HttpDateMemo, GivesEachSecondItsOwnDateInAnyOrder) {
    struct Case {
        std::int64_t second;
        std::string_view date;
    };
    // The second before the epoch comes first: a fresh memo must not take it
    // for one it has already formatted.
    const Case cases[] = {
        {-1, "Wed, 31 Dec 1969 23:59:59 GMT"}, {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},  {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},  {1798761599, "Thu, 31 Dec 2026 23:59:59 GMT"},
    };
    HttpDateMemo memo;
    for (const Case& c : cases) {
        EXPECT_EQ(memo.text(c.second), c.date) << c.second;
    }
}

}  // namespace
}  // namespace common
