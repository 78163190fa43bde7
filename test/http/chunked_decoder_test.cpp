/*
 * Runs ChunkedDecoder over hand-written chunked bodies and checks what it hands out, where it
 * stops and what it refuses. The tables go through run_cases, which calls decode once for each way
 * of feeding; decode plays the connection, keeping a buffer, calling step, copying out the slice
 * it names and erasing the consumed bytes. Results must not depend on how the bytes are split, so
 * one row holds for all three feeds. The last two tests call step directly, to pin the counts of
 * single steps and the state after an error or the end.
 */
#include "http/chunked_decoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace http {
namespace {

using Status = ChunkedDecoder::Status;

// What one run of decode gathered. data and trailer hold whatever was handed out before the run
// stopped, also when ok is false, while left is filled only at End.
struct Decoded {
    bool ok = false;  // End reached; otherwise Error
    std::string data;
    std::string trailer;
    std::string left;  // bytes after the body, for the next request
};

// How the simulated connection hands bytes to the decoder.
enum class Feed {
    Whole,       // everything at once
    ByteByByte,  // one more byte each time the decoder asks
    Buffer4096,  // like the connection: a 4096-byte buffer, compacted and refilled
};

const char* feed_name(Feed f) {
    switch (f) {
        case Feed::Whole:
            return "whole";
        case Feed::ByteByByte:
            return "byte by byte";
        case Feed::Buffer4096:
            return "4096-byte buffer";
    }
    return "?";
}

// Drives one decoder to End or Error. Each step sees the front of buf, and bytes it does not
// consume are shown to it again with more behind them. Consumed bytes are erased after each step,
// so the offsets in a Step count from the start of the current buffer.
Decoded decode(std::string_view wire, Feed feed) {
    ChunkedDecoder d;
    Decoded out;
    std::string buf;
    std::size_t fed = 0;
    // fed counts the bytes of wire already moved to buf. With Buffer4096 only the free room is
    // filled: if 10 bytes remain unconsumed, at most 4086 are added, so buf never exceeds 4096 and
    // the subtraction cannot wrap.
    auto refill = [&] {
        std::size_t n = wire.size() - fed;
        if (feed == Feed::ByteByByte) n = std::min<std::size_t>(n, 1);
        if (feed == Feed::Buffer4096) n = std::min(n, 4096 - buf.size());
        buf.append(wire.substr(fed, n));
        fed += n;
    };
    // Byte by byte starts with an empty buffer, so there the first step must cope with having
    // nothing to look at.
    if (feed != Feed::ByteByByte) refill();
    // The bound turns a decoder that neither consumes nor finishes into a test failure instead of
    // a hang. The longest bodies here are about 5000 bytes, far below it.
    for (int guard = 0; guard < 1'000'000; ++guard) {
        // Taken before the step, because the decoder must know whether buf holds the last bytes: a
        // partial line is then an error and no reason to wait.
        const bool ended = fed == wire.size();
        const ChunkedDecoder::Step s = d.step(buf, ended);
        EXPECT_LE(s.consumed, buf.size());
        // The slice must lie within the consumed bytes. If it reached past them, its tail would
        // stay in buf and be decoded a second time.
        EXPECT_LE(s.data_offset + s.data_len, s.consumed);
        // A view into buf, valid only until the erase after the switch, so the cases that use it
        // copy it out first.
        const std::string_view slice = std::string_view(buf).substr(s.data_offset, s.data_len);
        switch (s.status) {
            case Status::Data:
                out.data.append(slice);
                break;
            case Status::Trailer:
                out.trailer.append(slice);
                break;
            case Status::End:
                out.ok = true;
                // At the end the rest of the input is split between buf and the part of wire not
                // yet fed; joining them gives the same left for each feed.
                out.left = buf.substr(s.consumed) + std::string(wire.substr(fed));
                EXPECT_TRUE(d.finished());
                return out;
            case Status::Error:
                return out;
            case Status::NeedMore:
                EXPECT_FALSE(ended) << "asked for more after the input ended";
                // Nothing can be added any more, so another round would only repeat this step.
                if (ended) return out;
                // The decoder promises never to need more than a full buffer.
                EXPECT_FALSE(feed == Feed::Buffer4096 && buf.size() == 4096 && s.consumed == 0)
                    << "stuck with a full buffer";
                break;
        }
        buf.erase(0, s.consumed);
        // New bytes come only when the decoder asks or the buffer is used up; bytes left after a
        // Data or Trailer step are decoded first.
        if (s.status == Status::NeedMore || buf.empty()) refill();
    }
    ADD_FAILURE() << "decoder made no progress";
    return out;
}

// One body and its expected outcome. For a refused body, data still names the bytes handed out
// before the fault.
struct Case {
    std::string name;
    std::string wire;
    bool ok;
    std::string data;
    std::string trailer = {};
    std::string left = {};
};

std::string repeat(char c, std::size_t n) {
    return std::string(n, c);
}

void run_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        for (Feed feed : {Feed::Whole, Feed::ByteByByte, Feed::Buffer4096}) {
            SCOPED_TRACE(testing::Message() << c.name << ", fed " << feed_name(feed));
            const Decoded d = decode(c.wire, feed);
            EXPECT_EQ(d.ok, c.ok);
            EXPECT_EQ(d.data, c.data);
            EXPECT_EQ(d.trailer, c.trailer);
            // decode leaves left empty on an error, so only accepted bodies have a rest to
            // compare.
            if (c.ok) {
                EXPECT_EQ(d.left, c.left);
            }
        }
    }
}

// Size lines hold hex digits in either case, at most sixteen with leading zeros counted, then
// blanks or an extension, but not blanks followed by an extension. Rows whose first size line is
// refused expect no data, so a chunk's bytes must not be handed out before its whole size line is
// judged.
TEST(ChunkedDecoder, SizeLines) {
    // The length limit counts the line end: two bytes for the digit and semicolon, 4091 of x and
    // CR LF make 4095, which passes. One more x makes 4096, which is refused.
    run_cases({
        {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", true, "hello world"},
        {"upper and lower hex", "A\r\n0123456789\r\na\r\nabcdefghij\r\n0\r\n\r\n", true,
         "0123456789abcdefghij"},
        {"extension ignored", "5;name=\"a b\";x\r\nhello\r\n0;last\r\n\r\n", true, "hello"},
        {"trailing white space", "5 \t\r\nhello\r\n0 \r\n\r\n", true, "hello"},
        {"tab in an extension", "5;a=\tb\r\nhello\r\n0\r\n\r\n", true, "hello"},
        {"bytes of 0x80 and above in an extension", "5;\x80\xff\r\nhello\r\n0\r\n\r\n", true,
         "hello"},
        // A line must end in CR LF and hold no other control byte: a reader
        // in front that ended it elsewhere would frame a different body.
        {"LF alone ends a size line", "5\nhello\r\n0\r\n\r\n", false, ""},
        {"LF alone ends the last-chunk line", "5\r\nhello\r\n0\n\r\n", false, "hello"},
        {"CR inside an extension", "5;a\rb\r\nhello\r\n0\r\n\r\n", false, ""},
        {"CR before the digits end", "5\r5\r\nhello\r\n0\r\n\r\n", false, ""},
        {"two CRs before the LF", "5\r\r\nhello\r\n0\r\n\r\n", false, ""},
        {"NUL in an extension", std::string("5;a") + '\0' + "b\r\nhello\r\n0\r\n\r\n", false, ""},
        {"vertical tab in an extension", "5;\x0b\r\nhello\r\n0\r\n\r\n", false, ""},
        {"DEL in an extension", "5;\x7f\r\nhello\r\n0\r\n\r\n", false, ""},
        {"control byte in the trailing white space", "5 \x01\r\nhello\r\n0\r\n\r\n", false, ""},
        {"empty size line is the last chunk", "\r\n\r\n", true, ""},
        {"16 digits", "0000000000000005\r\nhello\r\n0\r\n\r\n", true, "hello"},
        {"17 digits", "00000000000000005\r\nhello\r\n0\r\n\r\n", false, ""},
        {"space before extension", "5 ;x\r\nhello\r\n0\r\n\r\n", false, ""},
        {"leading space", " 5\r\nhello\r\n0\r\n\r\n", false, ""},
        {"sign", "+5\r\nhello\r\n0\r\n\r\n", false, ""},
        {"not hex", "5g\r\nhello\r\n0\r\n\r\n", false, ""},
        {"input ends in a size line", "5\r\nhello\r\n0", false, "hello"},
        {"input ends before any size line", "", false, ""},
        {"longest size line", "1;" + repeat('x', 4091) + "\r\nA\r\n0\r\n\r\n", true, "A"},
        {"size line of 4096 bytes", "1;" + repeat('x', 4092) + "\r\nA\r\n0\r\n\r\n", false, ""},
    });
}

// Data is handed out before the CR LF behind it is checked, so a fault there still leaves hello in
// data. The size 1388 is hexadecimal for 4096 + 768 + 128 + 8 = 5000, more than the 4096-byte
// buffer holds, so that feed has to deliver the chunk in several slices.
TEST(ChunkedDecoder, ChunkData) {
    run_cases({
        {"data then LF alone", "5\r\nhello\n0\r\n\r\n", false, "hello"},
        {"data then other bytes", "5\r\nhelloXY0\r\n\r\n", false, "hello"},
        {"data then CR and no LF", "5\r\nhello\rX0\r\n\r\n", false, "hello"},
        {"input ends in the data", "5\r\nhel", false, "hel"},
        {"input ends before the CR LF", "5\r\nhello", false, "hello"},
        // Data is handed out as it comes, whatever the declared size.
        {"largest size", "ffffffffffffffff\r\nabc", false, "abc"},
        {"chunk larger than a buffer", "1388\r\n" + repeat('z', 5000) + "\r\n0\r\n\r\n", true,
         repeat('z', 5000)},
    });
}

// Unlike chunk data, a trailer is handed out only once its closing empty line is found, so refused
// rows expect an empty one. Fields come out raw, with their folds and the closing CR LF, while a
// trailer without fields yields nothing.
TEST(ChunkedDecoder, Trailer) {
    // The window is 4096 bytes, counted after the last-chunk line. Three bytes of name and blank,
    // 4089 of a and four of CR LF CR LF fill it exactly; 4090 of a would need 4097. With 4092 the
    // CR is byte 4096 and its LF falls outside, so the line cannot be judged.
    run_cases({
        {"empty trailer, next request follows", "0\r\n\r\nGET / HTTP/1.1\r\n", true, "", "",
         "GET / HTTP/1.1\r\n"},
        {"fields", "0\r\nX-Sum: 1\r\n Y\r\n\r\nNEXT", true, "", "X-Sum: 1\r\n Y\r\n\r\n", "NEXT"},
        {"fold and HTAB in a value", "0\r\nA: b\r\n\tc\td\r\n\r\n", true, "",
         "A: b\r\n\tc\td\r\n\r\n"},
        // A line a reader in front could end elsewhere, or a byte it could
        // stop at, is a fault: it might take what follows for a request.
        {"bare LF ending a field line", "0\r\nA: b\n\r\nC: d\r\n\r\n", false, ""},
        {"bare LF as the empty line", "0\r\nA: b\r\n\nC: d\r\n\r\n", false, ""},
        {"LF-only first line", "0\r\n\nX\r\n\r\n", false, ""},
        {"LF-only lines without CR LF CR LF", "0\r\nA: b\n\n", false, ""},
        {"CR without LF at the start", "0\r\n\rA: b\r\n\r\n", false, ""},
        {"CR inside a value", "0\r\nA: b\rc\r\n\r\n", false, ""},
        {"CR inside a name", "0\r\nA\rB: c\r\n\r\n", false, ""},
        {"two CRs before the LF", "0\r\nA: b\r\r\n\r\n", false, ""},
        {"NUL in a value", std::string("0\r\nA: b") + '\0' + "c\r\n\r\n", false, ""},
        {"vertical tab in a name", "0\r\nA\x0b: b\r\n\r\n", false, ""},
        {"DEL in a value", "0\r\nA: \x7f\r\n\r\n", false, ""},
        {"bytes of 0x80 and above in a value", "0\r\nA: \x80\xff\r\n\r\n", true, "",
         "A: \x80\xff\r\n\r\n"},
        {"input ends right after the last chunk", "0\r\n", false, ""},
        {"input ends after one byte", "0\r\n\r", false, ""},
        {"input ends in the fields", "0\r\nA: b\r\n", false, ""},
        {"trailer filling the window", "0\r\nX: " + repeat('a', 4089) + "\r\n\r\n", true, "",
         "X: " + repeat('a', 4089) + "\r\n\r\n"},
        {"trailer one byte too long", "0\r\nX: " + repeat('a', 4090) + "\r\n\r\n", false, ""},
        {"window ends between CR and LF", "0\r\nX: " + repeat('a', 4092) + "\r\n", false, ""},
    });
}

TEST(ChunkedDecoder, StepsReportWhatTheyConsumed) {
    ChunkedDecoder d;
    // A size line and the start of its data in one step.
    ChunkedDecoder::Step s = d.step("5\r\nhe", false);
    EXPECT_EQ(s.status, Status::Data);
    // Three bytes of size line and two of data; the chunk still owes three.
    EXPECT_EQ(s.consumed, 5u);
    EXPECT_EQ(s.data_offset, 3u);
    EXPECT_EQ(s.data_len, 2u);

    s = d.step("", false);
    EXPECT_EQ(s.status, Status::NeedMore);
    EXPECT_EQ(s.consumed, 0u);

    s = d.step("llo\r", false);
    EXPECT_EQ(s.status, Status::Data);
    // Only the three owed bytes are taken. The CR stays with the caller, who must offer it again.
    EXPECT_EQ(s.consumed, 3u);

    // A lone CR cannot be judged yet.
    s = d.step("\r", false);
    EXPECT_EQ(s.status, Status::NeedMore);
    EXPECT_EQ(s.consumed, 0u);

    // CR LF and the last-chunk line are used up; the trailer needs two bytes.
    s = d.step("\r\n0\r\n\r", false);
    EXPECT_EQ(s.status, Status::NeedMore);
    // Two bytes for the CR LF after the data and three for the last-chunk line; the final CR is
    // left over.
    EXPECT_EQ(s.consumed, 5u);
    EXPECT_FALSE(d.finished());

    s = d.step("\r\nGET", false);
    EXPECT_EQ(s.status, Status::End);
    EXPECT_EQ(s.consumed, 2u);
    EXPECT_TRUE(d.finished());

    // A step after the end reports End again and takes nothing, so the next request's bytes stay
    // untouched.
    s = d.step("GET", false);
    EXPECT_EQ(s.status, Status::End);
    EXPECT_EQ(s.consumed, 0u);
}

TEST(ChunkedDecoder, ErrorIsFinalAndTellsWhetherTheTrailerWasReached) {
    ChunkedDecoder in_chunks;
    EXPECT_EQ(in_chunks.step("x\r\n", false).status, Status::Error);
    // A sound body offered after the fault does not revive the decoder.
    EXPECT_EQ(in_chunks.step("5\r\nhello\r\n0\r\n\r\n", false).status, Status::Error);
    EXPECT_FALSE(in_chunks.finished());
    EXPECT_FALSE(in_chunks.in_trailer());

    ChunkedDecoder in_trailer;
    EXPECT_EQ(in_trailer.step("1\r\na\r\n0\r\n", false).status, Status::Data);
    // The step stopped at the data, so the last-chunk line behind it has not been read, though it
    // was in the buffer.
    EXPECT_FALSE(in_trailer.in_trailer());
    EXPECT_EQ(in_trailer.step("\r\n0\r\nX", false).status, Status::NeedMore);
    EXPECT_TRUE(in_trailer.in_trailer());
    // The same X again, since it was not consumed. With the input ended, the trailer can no longer
    // be closed.
    EXPECT_EQ(in_trailer.step("X", true).status, Status::Error);
    EXPECT_TRUE(in_trailer.in_trailer());
    EXPECT_FALSE(in_trailer.finished());

    // A trailer fault is reported as soon as its byte arrives, also when
    // the sound bytes before it came in an earlier step.
    ChunkedDecoder early;
    // The last-chunk line is used up here but the field is not, so the next input begins with the
    // field again.
    EXPECT_EQ(early.step("0\r\nA: b\r", false).status, Status::NeedMore);
    EXPECT_EQ(early.step("A: b\r\nC\x01", false).status, Status::Error);

    ChunkedDecoder ended;
    EXPECT_EQ(ended.step("0\r\n\r\n", false).status, Status::End);
    // A finished body no longer counts as being in its trailer.
    EXPECT_FALSE(ended.in_trailer());
}

}  // namespace
}  // namespace http
