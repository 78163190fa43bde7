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

// One element of a range set, read in order.
struct RangeElement {
    enum class Kind {
        Range,      // range holds the bytes it selects
        Nothing,    // empty, or white space only
        BeyondEnd,  // starts at or after the end of the file: dropped
        Malformed,  // spoils the whole value
    };
    Kind kind = Kind::Nothing;
    ByteRange range;
};

// Reads the element at the front of elements (the value after "bytes=") for a
// file of size bytes and removes it and its comma. At most a scan of the
// element's bytes: a set of a million ranges is read at a few nanoseconds
// each.
RangeElement take_range_element(std::string_view& elements, std::int64_t size);

// What the whole value asks for, gathered without keeping the ranges: a set
// may carry hundreds of thousands of them in one head, and the multipart
// body reads the value again for them.
struct RangeSetSummary {
    RangeError error = RangeError::None;
    std::int64_t count = 0;  // ranges, the dropped elements not counted
    ByteRange first;         // the first range, when count > 0
    // The lengths add up to more than the file size: the request is served as
    // if it had no Range header.
    bool exceeds_size = false;
    // While the sum rule holds: the sum of the ranges' lengths and of the
    // lengths of their Content-Range values, which fix the multipart length.
    std::int64_t data_length = 0;
    std::int64_t content_range_text = 0;
};

// Reads a range set a piece at a time, so that a long one does not hold up
// the other work of the thread: begin, then advance until done.
class RangeSetScan {
public:
    RangeSetScan(std::string_view value, std::int64_t size);
    bool done() const { return done_; }
    // Reads elements until at least bytes of the value have been read or the
    // value ends (or turns out malformed).
    void advance(std::size_t bytes);
    const RangeSetSummary& summary() const { return summary_; }
    // The elements after "bytes=", for reading the ranges again.
    std::string_view elements() const { return elements_; }

private:
    std::string_view elements_;
    std::string_view rest_;
    std::int64_t size_ = 0;
    bool beyond_end_ = false;
    bool done_ = false;
    RangeSetSummary summary_;
};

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
// Empty when the count passes the largest signed 64-bit value, which ranges
// that take nearly all of a file of about that size reach (a sparse file on
// tmpfs can be that large): no such body can be framed.
std::optional<std::int64_t> multipart_ranges_length(std::span<const ByteRange> ranges,
                                                    std::string_view media_type, std::int64_t size);
// The same from a scanned set's summary (count >= 2, sum rule kept).
std::optional<std::int64_t> multipart_ranges_length(const RangeSetSummary& set,
                                                    std::string_view media_type);

// The length of content_range_value(range, size).
std::int64_t content_range_length(ByteRange range, std::int64_t size);

// The delimiter line (with the CRLF that ends the previous part unless first),
// the Content-Range and Content-Type lines and the empty line. The range's
// bytes follow it on the wire.
void append_part_header(std::string& out, bool first, std::string_view boundary, ByteRange range,
                        std::int64_t size, std::string_view media_type);
// The CRLF ending the last part and the closing delimiter line.
void append_closing_delimiter(std::string& out, std::string_view boundary);

}  // namespace fileserver
