/*
 * Checks how a Range value is read and how long the answer to it will be, using worked cases and
 * slower models written out here. A value is parsed into ranges, these are dropped if together
 * they exceed the file, and what is left gives a Content-Range or a multipart body. Lengths
 * computed in advance must equal the size of text really assembled, because a client is told the
 * length before the body is sent. The incremental scan takes the same values in small pieces and
 * must reach the same result as the parser. The random tests use fixed seeds, so a failing value
 * comes up again on the next run.
 */
#include "fileserver/byte_ranges.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace fileserver {
namespace {

constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The body a client receives, built from the pieces the handler streams.
std::string write_multipart_body(const std::vector<ByteRange>& ranges, std::string_view media_type,
                                 std::int64_t size, std::string_view file_bytes,
                                 std::string_view boundary) {
    std::string body;
    bool first = true;
    for (const ByteRange& r : ranges) {
        // The first delimiter starts the body directly, while later ones begin with the CRLF that
        // ends the previous part's data. The flag makes that difference of two bytes.
        append_part_header(body, first, boundary, r, size, media_type);
        // A start equal to the end of the file gives an empty piece, so zero-length ranges work. A
        // start beyond it would make substr throw.
        body.append(file_bytes.substr(static_cast<std::size_t>(r.start),
                                      static_cast<std::size_t>(r.length)));
        first = false;
    }
    append_closing_delimiter(body, boundary);
    return body;
}

struct Answer {
    int status = 0;
    // The response's Content-Range; for a multipart body the parts' values
    // joined by " | ".
    std::string content_range;
    std::int64_t length = 0;  // bytes sent; 0 for a 416
};

// The decisions the file response takes from a Range value.
Answer answer_for(std::string_view value, std::int64_t size) {
    std::vector<ByteRange> ranges;
    switch (parse_range_header(value, size, ranges)) {
        case RangeError::Malformed:
            return {416, "", 0};
        case RangeError::Unsatisfiable:
            return {416, "bytes */" + std::to_string(size), 0};
        case RangeError::None:
            break;
    }
    // Ranges that ask for more than the file holds are given up in favour of the whole file:
    // "bytes=0-,0-" wants 20 of 10 bytes and gets a 200. This must come before the count is looked
    // at, as clearing the list is what selects the 200.
    if (ranges_exceed_size(ranges, size)) ranges.clear();
    // Also reached with no ranges at all, as for an empty value or one with nothing but commas.
    if (ranges.empty()) return {200, "", size};
    if (ranges.size() == 1) return {206, content_range_value(ranges[0], size), ranges[0].length};
    std::string parts;
    for (const ByteRange& r : ranges) {
        if (!parts.empty()) parts += " | ";
        parts += content_range_value(r, size);
    }
    // For "bytes=4-5,0-1" the first part is 64 bytes of delimiter, 29 of Content-Range, 41 of
    // Content-Type, 2 of blank line and 2 of data, 138 in all. The second has a leading CRLF, 140,
    // and the closing delimiter takes 68, which makes 346. The value() call throws if the length
    // can't be counted, which the small sizes used here rule out.
    return {206, parts, multipart_ranges_length(ranges, kText, size).value()};
}

TEST(ByteRanges, AnswersRangeValuesForATenByteFile) {
    struct Case {
        std::string_view value;
        Answer want;
        // Cases that give no size use ten bytes; the ones for an empty file set 0.
        std::int64_t size = 10;
    };
    // A suffix range may come out empty: "bytes=-0" starts at 10 with length 0, and its last
    // position, 10 + 0 - 1, prints as 9. On an empty file the same sum gives "0--1". A range past
    // the end is dropped if another one fits, but a malformed element spoils the whole value, even
    // after a range past the end, as in "bytes=10-,x".
    const Case cases[] = {
        {"bytes=0-4", {206, "bytes 0-4/10", 5}},
        {"bytes=5-", {206, "bytes 5-9/10", 5}},
        {"bytes=-3", {206, "bytes 7-9/10", 3}},
        {"bytes=8-100", {206, "bytes 8-9/10", 2}},
        {"bytes=-100", {206, "bytes 0-9/10", 10}},
        {"bytes= 2 - 3", {206, "bytes 2-3/10", 2}},
        {"bytes=\t2\v-\f3\r\n", {206, "bytes 2-3/10", 2}},
        // U+00A0, U+2003 and U+3000 around the element and its numbers.
        {"bytes=\xC2\xA0"
         "2\xE2\x80\x83-\xE3\x80\x80"
         "3\xC2\xA0",
         {206, "bytes 2-3/10", 2}},
        {"bytes=+2-+3", {206, "bytes 2-3/10", 2}},
        {"bytes=-0", {206, "bytes 10-9/10", 0}},
        {"bytes=0-9223372036854775807", {206, "bytes 0-9/10", 10}},
        {"bytes=10-", {416, "bytes */10", 0}},
        {"bytes=10-,20-30", {416, "bytes */10", 0}},
        {"bytes=10-,0-1", {206, "bytes 0-1/10", 2}},
        {"bytes=5-2", {416, "", 0}},
        {"bytes=5", {416, "", 0}},
        {"bytes=--5", {416, "", 0}},
        {"bytes=-", {416, "", 0}},
        {"Bytes=0-1", {416, "", 0}},
        {"bytes =0-1", {416, "", 0}},
        {"bytes=0-1,x", {416, "", 0}},
        {"bytes=10-,x", {416, "", 0}},
        {"bytes=0-1\xC2", {416, "", 0}},  // a stray lead byte is not white space
        {"bytes=0-99999999999999999999", {416, "", 0}},
        {"bytes=9223372036854775808-", {416, "", 0}},
        {"", {200, "", 10}},
        {"bytes=", {200, "", 10}},
        {"bytes=,,", {200, "", 10}},
        {"bytes= , ,", {200, "", 10}},
        {"bytes=0-,0-", {200, "", 10}},
        {"bytes=4-5,0-1", {206, "bytes 4-5/10 | bytes 0-1/10", 346}},
        {"bytes=0-1,0-1", {206, "bytes 0-1/10 | bytes 0-1/10", 346}},
        // An empty file.
        {"bytes=0-", {416, "bytes */0", 0}, 0},
        {"bytes=-5", {206, "bytes 0--1/0", 0}, 0},
    };
    for (const Case& c : cases) {
        Answer got = answer_for(c.value, c.size);
        EXPECT_EQ(got.status, c.want.status) << c.value;
        EXPECT_EQ(got.content_range, c.want.content_range) << c.value;
        EXPECT_EQ(got.length, c.want.length) << c.value;
    }
}

// Wide spaces are matched whole at either end of an element and its
// numbers; a cut or padded one, or a character that only looks blank, is not
// white space.
TEST(ByteRanges, TrimsUnicodeWhiteSpaceOnlyWhole) {
    struct Case {
        std::string_view value;
        bool trimmed;
    };
    // The literals are split before the digits because a hex escape takes in every hex digit that
    // follows: "\x852" would be read as one escape, not as a byte and a "2".
    const Case cases[] = {
        {"bytes=\xC2\x85"
         "2-3\xC2\x85",
         true},  // U+0085
        {"bytes=\xE1\x9A\x80"
         "2-3\xE1\x9A\x80",
         true},  // U+1680
        {"bytes=\xE2\x80\x8A"
         "2-3\xE2\x80\x8A",
         true},  // U+200A
        {"bytes=\xE2\x80\xA9"
         "2-3\xE2\x80\xAF",
         true},  // U+2029, U+202F
        {"bytes=\xE2\x81\x9F"
         "2-3\xE3\x80\x80",
         true},                                // U+205F, U+3000
        {"bytes=2-3\xE2\x80\x8B", false},      // U+200B zero width space
        {"bytes=2-3\xE1\xA0\x8E", false},      // U+180E, no longer White_Space
        {"bytes=2-3\xE3\x80", false},          // U+3000 cut short
        {"bytes=2-3\xE3\x80\x80\x80", false},  // and followed by a stray byte
        {"bytes=2-3\xE0\x82\xA0", false},      // U+00A0 written overlong
    };
    for (const Case& c : cases) {
        // Bytes that are not trimmed stay attached to the number, which then fails to parse. The
        // whole value is malformed, so the 416 has no Content-Range.
        const Answer want = c.trimmed ? Answer{206, "bytes 2-3/10", 2} : Answer{416, "", 0};
        const Answer got = answer_for(c.value, 10);
        // PrintToString shows bytes that can't be printed as escapes, which keeps a failure
        // message readable.
        EXPECT_EQ(got.status, want.status) << testing::PrintToString(std::string(c.value));
        EXPECT_EQ(got.content_range, want.content_range)
            << testing::PrintToString(std::string(c.value));
    }
}

TEST(ByteRanges, ParsesDecimalsStrictly) {
    struct Case {
        std::string_view text;
        std::optional<std::int64_t> want;
    };
    // One sign and leading zeros are accepted, and a number outside 64 bits gives no value rather
    // than the nearest limit. Negative results are valid here, so a caller that needs a position
    // or a length has to refuse them itself. Spaces are refused too, which is why elements are
    // trimmed before their numbers are parsed.
    const Case cases[] = {
        {"0", 0},
        {"+7", 7},
        {"-7", -7},
        {"007", 7},
        {"9223372036854775807", kMax},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"+-1", std::nullopt},
        {"1_000", std::nullopt},
        {"0x10", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_decimal(c.text), c.want) << c.text;
}

TEST(ByteRanges, SumRuleNeverOverflows) {
    // A sum equal to the size is still allowed: 5 + 5 fits in 10, while 5 + 6 does not.
    EXPECT_FALSE(ranges_exceed_size(std::vector<ByteRange>{{5, 5}, {0, 5}}, 10));
    EXPECT_TRUE(ranges_exceed_size(std::vector<ByteRange>{{5, 5}, {0, 6}}, 10));
    // Added up in 64 bits these two lengths would wrap to -2 and seem to fit, so the check has to
    // notice the excess without forming that sum.
    EXPECT_TRUE(ranges_exceed_size(std::vector<ByteRange>{{0, kMax}, {0, kMax}}, kMax));
}

TEST(ByteRanges, BoundaryIsSixtyLowerHexDigitsAndFreshEachTime) {
    std::string a = generate_boundary();
    std::string b = generate_boundary();
    // The length is part of the contract: multipart_ranges_length is not given the boundary and
    // counts sixty characters for it. A boundary of another size would make the announced length
    // wrong.
    ASSERT_EQ(a.size(), 60u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
    EXPECT_NE(a, b);
}

TEST(ByteRanges, MultipartBodyForTwoRangesOfAHundredByteFile) {
    std::string file;
    // The alphabet repeats every 26 bytes, so a part's data shows where it was taken from: offset
    // 20 is "u", and bytes 20 to 29 run over the end as "uvwxyzabcd".
    for (int i = 0; i < 100; ++i)
        file.push_back(static_cast<char>('a' + i % 26));
    std::vector<ByteRange> ranges;
    ASSERT_EQ(parse_range_header("bytes=0-9,20-29", 100, ranges), RangeError::None);
    std::string boundary = generate_boundary();
    ASSERT_EQ(boundary.size(), 60u);

    std::string body = write_multipart_body(ranges, kText, 100, file, boundary);
    // The two parts take 147 and 151 bytes with their ten bytes of data each, and the closing
    // delimiter 68, together 366. The second is longer by its leading CRLF and by the two extra
    // digits of "20-29".
    EXPECT_EQ(multipart_ranges_length(ranges, kText, 100), 366);
    EXPECT_EQ(body.size(), 366u);

    // The boundary differs on each run, so it is replaced by a fixed mark before the text is
    // compared. The loop ends because the mark does not contain the boundary.
    for (std::size_t at; (at = body.find(boundary)) != std::string::npos;) {
        body.replace(at, boundary.size(), "{B}");
    }
    EXPECT_EQ(body,
              "--{B}\r\n"
              "Content-Range: bytes 0-9/100\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "\r\n"
              "abcdefghij"
              "\r\n--{B}\r\n"
              "Content-Range: bytes 20-29/100\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "\r\n"
              "uvwxyzabcd"
              "\r\n--{B}--\r\n");
}

TEST(ByteRanges, PrecomputedLengthMatchesTheAssembledBody) {
    std::mt19937_64 rng(20240611);
    const std::int64_t sizes[] = {0, 1, 9, 10, 99, 100, 12345, 1'000'000};
    // The last type holds two-byte characters, so a length counted in characters would come out
    // too short.
    const std::string_view types[] = {"", kText, "application/octet-stream",
                                      "image/svg+xml; charset=\xC3\xA9t\xC3\xA9"};
    // One file of the largest size serves every round, since only the slices named by the ranges
    // are read from it.
    const std::string file(1'000'000, 'x');
    const std::string boundary = generate_boundary();
    ASSERT_EQ(boundary.size(), 60u);
    // Both ends are included, hence the "- 1" where it picks an array index.
    auto pick = [&](std::int64_t lo, std::int64_t hi) {
        return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
    };
    for (int round = 0; round < 2000; ++round) {
        const std::int64_t size = sizes[pick(0, std::size(sizes) - 1)];
        const std::string_view type = types[pick(0, std::size(types) - 1)];
        std::vector<ByteRange> ranges(static_cast<std::size_t>(pick(1, 8)));
        for (ByteRange& r : ranges) {
            // Zero-length ranges at the end are included: they print a last
            // position below the first, "-1" on an empty file.
            r.start = pick(0, size);
            // Keeps the range inside the file, and the cap of 40 keeps 2000 assembled bodies
            // small. The ranges may overlap or add up to more than the file; the length has to be
            // right for them all the same.
            r.length = pick(0, std::min<std::int64_t>(size - r.start, 40));
        }
        std::string body = write_multipart_body(ranges, type, size, file, boundary);
        ASSERT_EQ(multipart_ranges_length(ranges, type, size),
                  static_cast<std::int64_t>(body.size()))
            << "size " << size << ", type " << type << ", " << ranges.size() << " ranges";
    }
}

// The rules read literally, for the few wide spaces the random values below
// use: split at every comma, trim, split at the first "-", trim both sides.
struct Reference {
    RangeError error = RangeError::None;
    std::vector<ByteRange> ranges;
};

// A plain model of the parser, kept simple so that it can be checked by eye. A malformed element
// returns at once with an empty list, discarding ranges already read, so the caller can compare
// the lists even after an error.
Reference read_by_the_rules(std::string_view value, std::int64_t size) {
    auto trim = [](std::string_view s) {
        // Goes round until neither end changes, because removing one kind of space can uncover
        // another, as in a tab behind a U+00A0.
        for (bool changed = true; changed;) {
            changed = false;
            for (std::string_view w :
                 {" ", "\t", "\n", "\v", "\f", "\r", "\xC2\xA0", "\xE3\x80\x80"}) {
                if (s.starts_with(w)) s.remove_prefix(w.size()), changed = true;
                if (s.ends_with(w)) s.remove_suffix(w.size()), changed = true;
            }
        }
        return s;
    };
    if (value.empty()) return {};
    if (!value.starts_with("bytes=")) return {RangeError::Malformed, {}};
    value.remove_prefix(6);
    Reference out;
    // Remembers that a range began past the end. Whether this matters is known only after the last
    // element, when it is clear if another range fits.
    bool beyond_end = false;
    for (;;) {
        const std::size_t comma = value.find(',');
        const std::string_view element = trim(value.substr(0, comma));
        // Without a comma the rest becomes empty, and the check at the bottom of the loop ends it.
        // An empty element between commas is skipped and is not an error.
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        if (!element.empty()) {
            const std::size_t dash = element.find('-');
            if (dash == std::string_view::npos) return {RangeError::Malformed, {}};
            const std::string_view first = trim(element.substr(0, dash));
            const std::string_view last = trim(element.substr(dash + 1));
            if (first.empty()) {
                const std::optional<std::int64_t> n = parse_decimal(last);
                // "--5" is caught here: the split is at the first dash, so the second part reads
                // as the valid number -5.
                if (!n || *n < 0) return {RangeError::Malformed, {}};
                // A suffix longer than the file means all of it. With size 10, "-3" gives start 7
                // and length 3, and "-100" gives start 0 and length 10.
                const std::int64_t len = std::min(*n, size);
                out.ranges.push_back({size - len, len});
            } else {
                const std::optional<std::int64_t> p = parse_decimal(first);
                if (!p) return {RangeError::Malformed, {}};
                // Once the first position is past the end, the last one is not looked at. With
                // size 10, "10-5" and "10-x" therefore count as past the end and not as malformed.
                if (*p >= size) {
                    beyond_end = true;
                } else if (last.empty()) {
                    out.ranges.push_back({*p, size - *p});
                } else {
                    const std::optional<std::int64_t> q = parse_decimal(last);
                    if (!q || *q < *p) return {RangeError::Malformed, {}};
                    // The last position is cut to the file before 1 is added, so even the largest
                    // 64-bit number can't overflow. For "8-100" and size 10 this is 9 - 8 + 1 = 2.
                    out.ranges.push_back({*p, std::min(*q, size - 1) - *p + 1});
                }
            }
        }
        if (comma == std::string_view::npos) break;
    }
    // With size 10, "10-,0-1" keeps its one good range and is no error; "10-" alone is
    // unsatisfiable.
    if (beyond_end && out.ranges.empty()) out.error = RangeError::Unsatisfiable;
    return out;
}

// The element reader takes the common shapes byte by byte and leaves the
// rest to the rules: random values from the bytes that matter to either
// must read the same both ways, whole and scanned in small pieces.
TEST(ByteRanges, RangeSetsReadAsTheRulesSay) {
    std::mt19937_64 rng(7);
    // Dashes and commas are repeated to make them likelier, so that more values have the shape of
    // real ranges. The long digit strings lie around the 64-bit limit, and the last one has more
    // digits than the limit but a value of 1. The lone 0xC2 stands for a wide space cut short.
    const std::string_view atoms[] = {"0",
                                      "1",
                                      "5",
                                      "9",
                                      "12",
                                      "-",
                                      "-",
                                      "-",
                                      ",",
                                      ",",
                                      " ",
                                      "\t",
                                      "+",
                                      "x",
                                      "\xC2\xA0",
                                      "\xE3\x80\x80",
                                      "\xC2",
                                      "99999999999999999",
                                      "999999999999999999",
                                      "9223372036854775807",
                                      "9223372036854775808",
                                      "0000000000000000000001"};
    const std::int64_t sizes[] = {0, 1, 10, 13, 1'000'000'000'000'000'000};
    // Gives an index from 0 to n - 1, so n must not be 0.
    auto pick = [&](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
    };
    for (int round = 0; round < 20000; ++round) {
        // One round in fifty has a wrong unit, which must be malformed whatever follows it.
        std::string value = round % 50 == 0 ? "byte=" : "bytes=";
        const std::size_t atoms_in_value = pick(12);
        for (std::size_t i = 0; i < atoms_in_value; ++i)
            value += atoms[pick(std::size(atoms))];
        const std::int64_t size = sizes[pick(std::size(sizes))];

        const Reference want = read_by_the_rules(value, size);
        std::vector<ByteRange> got;
        ASSERT_EQ(parse_range_header(value, size, got), want.error) << value << " size " << size;
        // Compared after errors as well: a value that fails must leave the parser's list empty,
        // even if good ranges came before the bad element.
        ASSERT_EQ(got.size(), want.ranges.size()) << value << " size " << size;
        for (std::size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].start, want.ranges[i].start) << value << " size " << size;
            ASSERT_EQ(got[i].length, want.ranges[i].length) << value << " size " << size;
        }

        // Steps of one to four let a stop fall inside a number or a wide space, so the scan has to
        // carry its state across calls. Each step is at least one, which keeps the loop moving.
        RangeSetScan scan(value, size);
        while (!scan.done())
            scan.advance(1 + pick(4));
        const RangeSetSummary& sum = scan.summary();
        ASSERT_EQ(sum.error, want.error) << value;
        // After an error only the error itself is compared; the other fields of the summary are
        // not checked.
        if (want.error != RangeError::None) continue;
        ASSERT_EQ(sum.count, static_cast<std::int64_t>(want.ranges.size())) << value;
        ASSERT_EQ(sum.exceeds_size, ranges_exceed_size(want.ranges, size)) << value;
        // The summary holds the count and the first range instead of a list, and the first range
        // is compared only if there is one.
        if (sum.count > 0) {
            EXPECT_EQ(sum.first.start, want.ranges[0].start) << value;
            EXPECT_EQ(sum.first.length, want.ranges[0].length) << value;
        }
        // A multipart length is needed only for two or more ranges that are not given up for the
        // whole file, so the two ways of computing it are compared just there.
        if (sum.count > 1 && !sum.exceeds_size) {
            EXPECT_EQ(multipart_ranges_length(sum, kText),
                      multipart_ranges_length(want.ranges, kText, size))
                << value;
        }
    }
}

TEST(ByteRanges, ContentRangeLengthAtEveryDigitCount) {
    std::vector<std::int64_t> edges = {0, 1, kMax - 1, kMax};
    // Adds the numbers on both sides of each change in digit count, such as 99 and 100. The bound
    // stops the loop before p * 10 could overflow: the last p is 10^17, and the two values at kMax
    // supply the nineteen-digit numbers.
    for (std::int64_t p = 10; p <= kMax / 10; p *= 10) {
        edges.push_back(p - 1);
        edges.push_back(p);
    }
    for (std::int64_t size : edges) {
        for (std::int64_t start : edges) {
            if (start > size) continue;
            // Length 0 is the odd case, since the last position then lies below the start and may
            // have fewer digits: start 10 in a file of 10 prints "10-9".
            for (std::int64_t length : {std::int64_t{0}, std::int64_t{1}, size - start}) {
                // A start at the very end leaves no room for the length of 1.
                if (length < 0 || length > size - start) continue;
                const ByteRange r{start, length};
                EXPECT_EQ(content_range_length(r, size),
                          static_cast<std::int64_t>(content_range_value(r, size).size()))
                    << content_range_value(r, size);
            }
        }
    }
}

TEST(ByteRanges, MultipartLengthBeyondSixtyFourBitsIsNotCounted) {
    // Two ranges that take all of a sparse file of the largest size: the data
    // alone fits, the part heads on top of it do not.
    constexpr std::string_view kWholeFileInTwo = "bytes=0-9223372036854775796,-10";
    std::vector<ByteRange> ranges;
    ASSERT_EQ(parse_range_header(kWholeFileInTwo, kMax, ranges), RangeError::None);
    // The first range takes all but the last ten bytes and the second takes those ten. The lengths
    // add up to exactly kMax, so the size rule lets them through and the overflow is left for the
    // length to detect.
    ASSERT_FALSE(ranges_exceed_size(ranges, kMax));
    EXPECT_EQ(multipart_ranges_length(ranges, kText, kMax), std::nullopt);
    RangeSetScan scan(kWholeFileInTwo, kMax);
    // One step as long as the value reads it to the end.
    scan.advance(kWholeFileInTwo.size());
    ASSERT_EQ(scan.summary().count, 2);
    EXPECT_EQ(multipart_ranges_length(scan.summary(), kText), std::nullopt);

    // Two bytes of the same file are counted, up to the largest digits.
    const std::vector<ByteRange> two_bytes = {{0, 1}, {kMax - 1, 1}};
    // Any text will do, but it must have sixty characters to match the length that is counted.
    const std::string boundary(60, 'b');
    std::string heads;
    append_part_header(heads, true, boundary, two_bytes[0], kMax, kText);
    append_part_header(heads, false, boundary, two_bytes[1], kMax, kText);
    append_closing_delimiter(heads, boundary);
    // A file this large can't be built in memory, so only the text around the data is assembled,
    // and the 2 stands for the single byte of each range.
    EXPECT_EQ(multipart_ranges_length(two_bytes, kText, kMax),
              static_cast<std::int64_t>(heads.size()) + 2);
}

}  // namespace
}  // namespace fileserver
