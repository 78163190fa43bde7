// Feeds arbitrary Range values to the range parser for files of many sizes and
// checks its answer against a plain reading of the range rules written here,
// then checks what the answer is used for: every range lies inside the file,
// the sum rule, the Content-Range values, and the exact length of the
// multipart body built from the ranges. The piecewise scan that the file
// handler runs must give the same summary, read whole or in small pieces.
//
// Input: the first byte picks the file size (below 128 it is the size, above
// it one of a few large sizes up to the largest 64-bit value); the rest is the
// Range value.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fileserver/byte_ranges.hpp"
#include "unicode_white_space.hpp"

namespace {

using fileserver::ByteRange;
using fileserver::RangeError;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

constexpr std::int64_t kLargeSizes[] = {
    kMax, kMax - 1, std::int64_t{1} << 31, std::int64_t{1} << 32, 1'000'000'000'000, 9'999'999'999,
    1000, 65536,
};

const char* error_name(RangeError e) {
    switch (e) {
        case RangeError::None:
            return "none";
        case RangeError::Malformed:
            return "malformed";
        case RangeError::Unsatisfiable:
            return "unsatisfiable";
    }
    return "?";
}

[[noreturn]] void fail(const char* what, std::string_view value, std::int64_t size) {
    std::fprintf(stderr, "byte_ranges_fuzz: %s\n  size %lld, value \"%.*s\"\n", what,
                 static_cast<long long>(size), static_cast<int>(value.size()), value.data());
    std::abort();
}

// A sign, digits and nothing else, kept exactly when it fits in 64 bits.
std::optional<std::int64_t> reference_decimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    __int128 value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > (static_cast<__int128>(1) << 63)) return std::nullopt;
    }
    if (negative) value = -value;
    if (value > kMax || value < std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

struct Parsed {
    RangeError error = RangeError::None;
    std::vector<ByteRange> ranges;
};

// The range rules read straight: "bytes=", elements split at commas and
// trimmed of white space, the suffix form, the open form and the closed form,
// elements from the end of the file on dropped unless nothing else is left.
Parsed reference_parse(std::string_view value, std::int64_t size) {
    Parsed out;
    if (value.empty()) return out;
    if (!value.starts_with("bytes=")) return {RangeError::Malformed, {}};
    value.remove_prefix(6);
    bool beyond_end = false;
    std::vector<std::string_view> elements;
    for (std::size_t comma; (comma = value.find(',')) != std::string_view::npos;) {
        elements.push_back(value.substr(0, comma));
        value.remove_prefix(comma + 1);
    }
    elements.push_back(value);
    for (std::string_view element : elements) {
        element = fuzz_support::trim_white_space(element);
        if (element.empty()) continue;
        const std::size_t dash = element.find('-');
        if (dash == std::string_view::npos) return {RangeError::Malformed, {}};
        const std::string_view first = fuzz_support::trim_white_space(element.substr(0, dash));
        const std::string_view last = fuzz_support::trim_white_space(element.substr(dash + 1));
        if (first.empty()) {
            const std::optional<std::int64_t> n = reference_decimal(last);
            if (!n || *n < 0) return {RangeError::Malformed, {}};
            const std::int64_t length = std::min(*n, size);
            out.ranges.push_back({size - length, length});
            continue;
        }
        const std::optional<std::int64_t> p = reference_decimal(first);
        if (!p) return {RangeError::Malformed, {}};
        if (*p >= size) {
            beyond_end = true;
            continue;
        }
        if (last.empty()) {
            out.ranges.push_back({*p, size - *p});
            continue;
        }
        const std::optional<std::int64_t> q = reference_decimal(last);
        if (!q || *q < *p) return {RangeError::Malformed, {}};
        const std::int64_t end = std::min(*q, size - 1);
        out.ranges.push_back({*p, end - *p + 1});
    }
    if (beyond_end && out.ranges.empty()) out.error = RangeError::Unsatisfiable;
    return out;
}

// "bytes FIRST-LAST/SIZE" read back into a range.
std::optional<ByteRange> read_content_range(std::string_view text, std::int64_t* size) {
    if (!text.starts_with("bytes ")) return std::nullopt;
    const char* p = text.data() + 6;
    const char* end = text.data() + text.size();
    std::int64_t first = 0;
    std::int64_t last = 0;
    auto r = std::from_chars(p, end, first);
    if (r.ec != std::errc{} || r.ptr == end || *r.ptr != '-') return std::nullopt;
    r = std::from_chars(r.ptr + 1, end, last);
    if (r.ec != std::errc{} || r.ptr == end || *r.ptr != '/') return std::nullopt;
    r = std::from_chars(r.ptr + 1, end, *size);
    if (r.ec != std::errc{} || r.ptr != end) return std::nullopt;
    return ByteRange{first, last - first + 1};
}

constexpr std::string_view kType = "text/plain; charset=utf-8";

// The checks on the ranges the parser gave. Returns the multipart body's
// length counted in 128 bits, for two ranges or more that keep the sum rule.
std::optional<__int128> check_ranges(std::string_view value, std::int64_t size,
                                     const std::vector<ByteRange>& ranges) {
    __int128 sum = 0;
    for (const ByteRange& r : ranges) {
        if (r.start < 0 || r.length < 0 || r.start > size - r.length) {
            fail("a range reaches outside the file", value, size);
        }
        // Only a suffix that selects nothing gives an empty range, and it sits at the end.
        if (r.length == 0 && r.start != size) fail("an empty range before the end", value, size);
        sum += r.length;

        const std::string text = fileserver::content_range_value(r, size);
        std::int64_t read_size = -1;
        const std::optional<ByteRange> back = read_content_range(text, &read_size);
        if (!back || back->start != r.start || back->length != r.length || read_size != size) {
            fail("Content-Range does not name the range", value, size);
        }
    }
    const bool exceeds = sum > size;
    if (fileserver::ranges_exceed_size(ranges, size) != exceeds) {
        fail("the sum rule disagrees with the sum of the lengths", value, size);
    }
    if (ranges.size() < 2 || exceeds) return std::nullopt;

    // The multipart body with the file's bytes left out, so that only the
    // ranges' lengths are added for them.
    const std::string boundary(60, 'b');
    std::string heads;
    __int128 body = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const std::size_t before = heads.size();
        fileserver::append_part_header(heads, i == 0, boundary, ranges[i], size, kType);
        const std::string expected =
            std::string(i == 0 ? "" : "\r\n") + "--" + boundary +
            "\r\nContent-Range: " + fileserver::content_range_value(ranges[i], size) +
            "\r\nContent-Type: " + std::string(kType) + "\r\n\r\n";
        if (std::string_view(heads).substr(before) != expected) {
            fail("a part header is not as the range says", value, size);
        }
        body += ranges[i].length;
    }
    const std::size_t before = heads.size();
    fileserver::append_closing_delimiter(heads, boundary);
    if (std::string_view(heads).substr(before) != "\r\n--" + boundary + "--\r\n") {
        fail("the closing delimiter is wrong", value, size);
    }
    body += static_cast<__int128>(heads.size());
    // A body longer than any 64-bit count is reported as such, never wrapped.
    const std::optional<std::int64_t> length =
        fileserver::multipart_ranges_length(ranges, kType, size);
    if (body > kMax ? length.has_value() : length != static_cast<std::int64_t>(body)) {
        fail("the multipart length is not the length of the body", value, size);
    }
    return body;
}

// The scan the file handler uses reads the value a piece at a time and keeps
// only a summary: it must say what the ranges say, however the value is cut.
void check_scan(std::string_view value, std::int64_t size, const Parsed& expected,
                std::optional<__int128> body, std::size_t piece) {
    fileserver::RangeSetScan scan(value, size);
    for (int rounds = 0; !scan.done(); ++rounds) {
        if (rounds > static_cast<int>(value.size()) + 1) fail("the scan does not end", value, size);
        scan.advance(piece);
    }
    const fileserver::RangeSetSummary& summary = scan.summary();
    if (summary.error != expected.error) fail("the scan's verdict differs", value, size);
    if (summary.error != RangeError::None) return;
    const std::vector<ByteRange>& ranges = expected.ranges;
    if (summary.count != static_cast<std::int64_t>(ranges.size())) {
        fail("the scan counts another number of ranges", value, size);
    }
    if (!ranges.empty() &&
        (summary.first.start != ranges[0].start || summary.first.length != ranges[0].length)) {
        fail("the scan's first range differs", value, size);
    }
    __int128 data = 0;
    __int128 text = 0;
    for (const ByteRange& r : ranges) {
        data += r.length;
        text += static_cast<__int128>(fileserver::content_range_value(r, size).size());
    }
    if (summary.exceeds_size != (data > size)) fail("the scan's sum rule differs", value, size);
    if (summary.exceeds_size) return;
    if (summary.data_length != data || summary.content_range_text != text) {
        fail("the scan's lengths differ from the ranges'", value, size);
    }
    if (!body) return;
    const std::optional<std::int64_t> length = fileserver::multipart_ranges_length(summary, kType);
    if (*body > kMax ? length.has_value() : length != static_cast<std::int64_t>(*body)) {
        fail("the multipart length from the scan is not the length of the body", value, size);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::int64_t file_size = data[0] < 128 ? data[0] : kLargeSizes[data[0] % 8];
    const std::string_view value(reinterpret_cast<const char*>(data + 1), size - 1);

    std::vector<ByteRange> ranges = {{7, 7}};  // the parser must clear what it is given
    const RangeError error = fileserver::parse_range_header(value, file_size, ranges);
    const Parsed expected = reference_parse(value, file_size);
    if (error != expected.error) {
        std::fprintf(stderr, "parser: %s, expected: %s\n", error_name(error),
                     error_name(expected.error));
        fail("the verdict differs from the range rules", value, file_size);
    }
    if (error != RangeError::None && !ranges.empty())
        fail("ranges beside a failure", value, file_size);
    if (ranges.size() != expected.ranges.size())
        fail("a different number of ranges", value, file_size);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (ranges[i].start != expected.ranges[i].start ||
            ranges[i].length != expected.ranges[i].length) {
            std::fprintf(stderr, "range %zu: parser %lld+%lld, expected %lld+%lld\n", i,
                         static_cast<long long>(ranges[i].start),
                         static_cast<long long>(ranges[i].length),
                         static_cast<long long>(expected.ranges[i].start),
                         static_cast<long long>(expected.ranges[i].length));
            fail("a range differs from the range rules", value, file_size);
        }
    }
    const std::optional<__int128> body = check_ranges(value, file_size, ranges);
    check_scan(value, file_size, expected, body, value.size());
    check_scan(value, file_size, expected, body, 1 + value.size() % 5);

    // The number parser alone, on the whole value.
    if (fileserver::parse_decimal(value) != reference_decimal(value)) {
        fail("parse_decimal differs from the decimal rule", value, file_size);
    }
    return 0;
}
