// Building the body: part headers and the bytes of small ranges are gathered
// in one piece of memory, which goes to the response whenever it grows past
// a piece; a larger range is copied by the response's file copy (the kernel's
// file transfer). The bytes of small ranges come from one read that covers
// those that follow one another within a span of the file, so a set of a
// hundred thousand one-byte ranges over one region costs a few reads, not a
// hundred thousand.
//
//   elements ──take_range_element──▶ ahead[] (the next ranges, planned together)
//                                       │
//        small: span ◀── pread ── file  │  large: flush piece, copy_file
//               │                       │
//               ▼                       ▼
//   piece: | header | data | header | data | header | ... ──write_body──▶ response
//
// Reading the value again costs a few nanoseconds per element and keeps no
// list of ranges: a head may carry a few hundred thousand of them.

#include "fileserver/multipart_body.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <string>

#include "common/file_calls.hpp"
#include "fileserver/byte_ranges.hpp"

namespace fileserver {
namespace {

// Ranges up to this length are copied through memory; above it the kernel's
// file transfer measured cheaper (the same cut as a whole small file's).
constexpr std::int64_t kSmallRange = 4096;
// One read covers the small ranges ahead whose bytes all lie within this
// span of the file.
constexpr std::size_t kReadSpan = 65536;
// The gathered body goes to the response once it holds this much.
constexpr std::size_t kPieceSize = 32768;
// The ranges read ahead of the one being written, to plan reads over.
constexpr std::size_t kLookahead = 64;
// Bytes of the value read per refill of the look-ahead at most, so that a
// long run of dropped elements is read a bounded piece at a time.
constexpr std::size_t kElementBytesPerRefill = 16384;
// Work between two turns of the loop's other connections: bytes built,
// copied or read, counted alike. About 0.3 ms where the client reads as fast
// as the server writes (otherwise the writes wait, which lets others run).
constexpr std::int64_t kWorkBetweenYields = std::int64_t{512} * 1024;

struct Span {
    std::int64_t start = 0;
    std::int64_t end = 0;  // what was read: may fall short of what was asked
    bool covers(ByteRange r) const { return r.start >= start && r.start + r.length <= end; }
};

// From the first range on, the small ranges whose bytes fit in one span
// together; zero-length ranges need no bytes and do not widen it. When every
// range ahead fits, the next ones probably lie near as well: the span then
// grows to its full size in the direction the ranges went (file_size bounds
// it), so a long run of nearby ranges costs one read per span rather than
// one per look-ahead.
Span plan_read(ByteRange first, const ByteRange* ahead, std::size_t count, bool more_follow,
               std::int64_t file_size) {
    constexpr auto full = static_cast<std::int64_t>(kReadSpan);
    Span s{first.start, first.start + first.length};
    ByteRange last = first;
    for (std::size_t i = 0; i < count; ++i) {
        const ByteRange r = ahead[i];
        if (r.length == 0) continue;
        if (r.length > kSmallRange) return s;
        const std::int64_t lo = std::min(s.start, r.start);
        const std::int64_t hi = std::max(s.end, r.start + r.length);
        if (hi - lo > full) return s;
        s = {lo, hi};
        last = r;
    }
    if (!more_follow) return s;
    if (last.start >= first.start) {
        s.end = std::min(file_size, s.start + full);
    } else {
        s.start = std::max<std::int64_t>(0, s.end - full);
    }
    return s;
}

// Reads the planned span; the returned span ends where the file did, or
// where a read failed.
Span read_span(int fd, Span want, char* into) {
    std::int64_t got = 0;
    const std::int64_t count = want.end - want.start;
    while (got < count) {
        const ssize_t n = common::read_at(fd, into + got, static_cast<std::size_t>(count - got),
                                          want.start + got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += n;
    }
    return {want.start, want.start + got};
}

}  // namespace

common::Task<void> write_multipart_body(http::HttpResponse& response, int fd,
                                        const MultipartBody& body) {
    std::string piece;
    piece.reserve(kPieceSize + static_cast<std::size_t>(kSmallRange) + 256 +
                  body.media_type.size());
    std::unique_ptr<char[]> span_bytes;
    Span span;
    std::array<ByteRange, kLookahead> ahead{};
    std::size_t ahead_count = 0;
    std::size_t next = 0;
    std::string_view rest = body.elements;
    bool first = true;
    std::int64_t work = 0;

    auto send_piece = [&]() -> common::Task<bool> {
        work += static_cast<std::int64_t>(piece.size());
        const bool ok = co_await response.write_body(piece);
        piece.clear();
        co_return ok;
    };

    for (;;) {
        if (next == ahead_count) {
            next = ahead_count = 0;
            const std::size_t before = rest.size();
            while (ahead_count < kLookahead && !rest.empty() &&
                   before - rest.size() < kElementBytesPerRefill) {
                const RangeElement e = take_range_element(rest, body.size);
                if (e.kind == RangeElement::Kind::Range) ahead[ahead_count++] = e.range;
            }
            work += static_cast<std::int64_t>(before - rest.size());
            if (ahead_count == 0 && rest.empty()) break;
        }
        if (next < ahead_count) {
            const ByteRange r = ahead[next++];
            append_part_header(piece, first, body.boundary, r, body.size, body.media_type);
            first = false;
            if (r.length > kSmallRange) {
                if (!co_await send_piece()) co_return;
                work += r.length;
                if (co_await response.copy_file(fd, r.start, r.length) != r.length) co_return;
            } else if (r.length > 0) {
                if (!span.covers(r)) {
                    if (!span_bytes) span_bytes = std::make_unique<char[]>(kReadSpan);
                    const Span want = plan_read(r, ahead.data() + next, ahead_count - next,
                                                !rest.empty(), body.size);
                    span = read_span(fd, want, span_bytes.get());
                    work += span.end - span.start;
                }
                const std::int64_t have = std::clamp<std::int64_t>(span.end - r.start, 0, r.length);
                if (have > 0) {
                    piece.append(span_bytes.get() + (r.start - span.start),
                                 static_cast<std::size_t>(have));
                }
                if (have < r.length) {
                    // The file is shorter than its status said: the body
                    // ends here.
                    (void)co_await send_piece();
                    co_return;
                }
            }
            if (piece.size() >= kPieceSize && !co_await send_piece()) co_return;
        }
        if (work >= kWorkBetweenYields) {
            work = 0;
            co_await response.yield_to_loop();
        }
    }
    append_closing_delimiter(piece, body.boundary);
    (void)co_await send_piece();
}

}  // namespace fileserver
