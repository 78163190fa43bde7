#include "http/header_map.hpp"

#include <gtest/gtest.h>

#include <string>

namespace http {
namespace {

TEST(HeaderMap, KeepsValuesInArrivalOrderAndSortsKeysByByte) {
    HeaderMap h;
    h.add("Content-Type", "a");
    h.add("Accept-Ranges", "bytes");
    h.add("Content-Type", "b");
    h.add("accept", "x");  // non-canonical keys are distinct names
    EXPECT_EQ(h.first_value("Content-Type"), "a");
    EXPECT_EQ(h.count("Content-Type"), 2u);
    std::vector<std::string_view> values;
    h.for_each_value("Content-Type", [&](std::string_view v) { values.push_back(v); });
    EXPECT_EQ(values, (std::vector<std::string_view>{"a", "b"}));

    std::vector<std::string_view> keys;
    h.sorted_keys(keys);
    EXPECT_EQ(keys, (std::vector<std::string_view>{"Accept-Ranges", "Content-Type", "accept"}));

    // The key holds "a" and "b" here; set drops both, so the count goes from 2 to 1.
    h.set("Content-Type", "c");
    EXPECT_EQ(h.count("Content-Type"), 1u);
    EXPECT_EQ(h.first_value("Content-Type"), "c");
    h.remove("Accept-Ranges");
    EXPECT_FALSE(h.contains("Accept-Ranges"));
    EXPECT_EQ(h.first_value("Missing"), "");
}

// A head of thousands of fields: lookups skip scans for names they can tell
// are absent, so names that share that shortcut must still all be found.
TEST(HeaderMap, FindsEveryNameAmongThousands) {
    HeaderMap h;
    for (int i = 0; i < 5000; ++i) {
        h.add("X" + std::to_string(i), std::to_string(i));
    }
    h.add("Host", "a");
    h.add("X7", "again");
    const std::string long_name(100, 'L');  // lengths from 63 on share one filter bit
    h.add(long_name, "long");
    for (int i = 0; i < 5000; i += 97) {
        EXPECT_EQ(h.first_value("X" + std::to_string(i)), std::to_string(i)) << i;
    }
    EXPECT_EQ(h.count("X7"), 2u);
    EXPECT_EQ(h.first_value("Host"), "a");
    EXPECT_FALSE(h.contains("X5000"));
    EXPECT_EQ(h.first_value(long_name), "long");
    EXPECT_FALSE(h.contains(std::string(70, 'L')));
    h.remove("X7");
    EXPECT_FALSE(h.contains("X7"));
    EXPECT_EQ(h.size(), 5001u);
    EXPECT_EQ(h.field(4999).key, "Host");
    h.clear();
    EXPECT_FALSE(h.contains("Host"));
    EXPECT_TRUE(h.empty());
}

// A field built in place by a parser sits among fields added whole.
TEST(HeaderMap, CommitsAFieldBuiltInPlace) {
    HeaderMap h;
    h.add("A", "1");
    h.append_pending("b:  ");
    h.append_pending("two  ");
    h.truncate_pending(h.pending_size() - 2);
    h.pending()[0] = 'B';
    h.commit_pending(1, 4, true);
    h.add("C", "3");
    h.append_pending("left over");  // a line the parser gave up on
    h.truncate_pending(0);
    EXPECT_EQ(h.size(), 3u);
    EXPECT_EQ(h.first_value("A"), "1");
    EXPECT_EQ(h.first_value("B"), "two");
    EXPECT_EQ(h.first_value("C"), "3");
    // Whether the names still need checking, as a head's validation asks.
    EXPECT_TRUE(h.names_are_tokens());
    h.add("D E", "4");
    EXPECT_FALSE(h.names_are_tokens());
    h.clear();
    h.append_pending("F G: 5");
    h.commit_pending(3, 5, false);
    EXPECT_FALSE(h.names_are_tokens());
    h.clear();
    h.add("", "6");
    EXPECT_FALSE(h.names_are_tokens());
}

// A committed field drops the colon and blanks between key and value, and
// a key or value too long for the short index keeps its lengths in the
// store: every length either side of those edges reads back intact, with
// the fields around it.
TEST(HeaderMap, KeepsFieldsOfEveryLengthIntact) {
    const std::size_t value_lengths[] = {0,  1,  3,   4,   7,   8,     15,    16,   17,
                                         31, 33, 255, 256, 257, 65534, 65535, 70000};
    const std::size_t key_lengths[] = {1, 65534, 65535};
    const std::size_t gaps[] = {1, 2, 9};
    for (std::size_t key_len : key_lengths) {
        for (std::size_t value_len : value_lengths) {
            for (std::size_t gap : gaps) {
                SCOPED_TRACE(testing::Message()
                             << "key " << key_len << ", value " << value_len << ", gap " << gap);
                std::string key(key_len, 'K');
                key.back() = 'k';
                std::string value(value_len, 'v');
                if (value_len > 0) value.back() = 'w';
                HeaderMap h;
                h.add("Before", "b");
                h.append_pending(key + ":" + std::string(gap - 1, ' ') + value);
                h.commit_pending(key_len, key_len + gap, true);
                h.add(key, value + "2");
                h.add("After", "a");
                EXPECT_EQ(h.size(), 4u);
                EXPECT_EQ(h.first_value("Before"), "b");
                // Compared as truth values: a failure would print megabytes.
                EXPECT_TRUE(h.field(1).key == key);
                EXPECT_TRUE(h.field(1).value == value);
                EXPECT_EQ(h.count(key), 2u);
                EXPECT_TRUE(h.field(2).value == value + "2");
                EXPECT_EQ(h.first_value("After"), "a");
                h.remove(key);
                EXPECT_FALSE(h.contains(key));
                EXPECT_EQ(h.field(1).key, "After");
            }
        }
    }
}

}  // namespace
}  // namespace http
