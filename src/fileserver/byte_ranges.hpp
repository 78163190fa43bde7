#pragma once
// Byte ranges: the Range header parser, the sum rule, Content-Range values,
// the multipart boundary, and the multipart/byteranges body in pieces (its
// exact length up front, then part headers and the closing delimiter, between
// which the caller copies each range's bytes from the file).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fileserver {

// After parsing against a file of size S: 0 <= start, length >= 0 and
// start + length <= S.
struct ByteRange {
    std::int64_t start = 0;
    std::int64_t length = 0;
};

enum class RangeError {
    None,
    Malformed,      // answer 416 "invalid range"
    Unsatisfiable,  // answer 416 "invalid range: failed to overlap", Content-Range bytes */S
};

// An optional "+" or "-", one or more ASCII digits and nothing else, within
// the signed 64-bit range. Never wraps.
std::optional<std::int64_t> parse_decimal(std::string_view text);

// Parses a Range value for a file of size bytes (size >= 0) into out, which is
// cleared first and keeps the elements' order: nothing is sorted or merged.
// An empty value, or one with only commas and white space after "bytes=",
// gives no ranges and RangeError::None.
RangeError parse_range_header(std::string_view value, std::int64_t size,
                              std::vector<ByteRange>& out);

// True when the lengths add up to more than size: such a request is served as
// if it had no Range header. Never overflows.
bool ranges_exceed_size(std::span<const ByteRange> ranges, std::int64_t size);

// "bytes FIRST-LAST/SIZE". A zero-length range gives LAST = FIRST - 1
// ("bytes 10-9/10", "bytes 0--1/0").
std::string content_range_value(ByteRange range, std::int64_t size);
void append_content_range_value(std::string& out, ByteRange range, std::int64_t size);

// 60 lower-case hex digits from 30 bytes of the kernel's random source, which
// never need quoting. Empty when the source fails (errno then holds the cause):
// the caller abandons the request as a handler failure.
std::string generate_boundary();

// Exact byte count of the multipart body for these ranges with a 60-byte
// boundary, from the ranges alone. Expects ranges that passed the sum rule.
std::int64_t multipart_ranges_length(std::span<const ByteRange> ranges, std::string_view media_type,
                                     std::int64_t size);

// The delimiter line (with the CRLF that ends the previous part unless first),
// the Content-Range and Content-Type lines and the empty line. The range's
// bytes follow it on the wire.
void append_part_header(std::string& out, bool first, std::string_view boundary, ByteRange range,
                        std::int64_t size, std::string_view media_type);
// The CRLF ending the last part and the closing delimiter line.
void append_closing_delimiter(std::string& out, std::string_view boundary);

}  // namespace fileserver
