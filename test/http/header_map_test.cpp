/*
 * Walks a single header container through adding, counting, listing, replacing and removing. The
 * steps share that object, so the order of calls matters: an expectation holds only for the state
 * the calls above it left behind.
 */
#include "http/header_map.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace http
