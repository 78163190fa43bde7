/*
 * Checks how a media type is guessed from the first bytes of some content. One table pairs inputs
 * with the expected type, and one loop runs it. The rows cover signatures, near misses that must
 * not match, and the fallback, where data without a match is text unless it holds certain control
 * bytes. Rows around 512 bytes pin down how much of the input is examined.
 */
#include "http/sniffing.hpp"

#include <gtest/gtest.h>

#include <string>

namespace http {
namespace {

using namespace std::string_literals;

struct SniffCase {
    const char* name;
    // A std::string keeps its length, which matters because many signatures contain zero bytes
    // that would end a plain C string.
    std::string bytes;
    std::string_view expected;
};

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

// Builds the start of an MP4 file: a four-byte big-endian size, the box type and then the brands.
// The size is given separately so that rows can make it disagree with the real length. A matching
// one is 8 plus the length of brands, so 16 bytes of brands need 24.
std::string mp4_head(unsigned char box_size, std::string brands) {
    return "\x00\x00\x00"s + static_cast<char>(box_size) + "ftyp" + brands;
}

// Twelve bytes after "ftyp": major brand, minor version, one compatible brand.
const std::string kIsomMp41 = "isom\x00\x00\x02\x00mp41"s;

// Literals holding zero bytes need the s suffix, or they would be cut at the first zero. Some are
// split with + because a hex escape takes in all hex digits that follow: "\x00AIFF" would not
// begin with a zero byte and an A. The table is built at start-up in order of definition, so
// kIsomMp41 has to stay above it. In the row with 507 spaces, "<html>" ends at index 512, one past
// the last examined byte, so the closing ">" is not seen.
const SniffCase kCases[] = {
    {"empty input is text", "", kText},
    {"white space only is text", " \t\r\n\f", kText},

    // HTML tags: case folded, after leading white space, ended by space or ">".
    {"doctype after line feeds, mixed case", "\n\n<!DoCtYpE hTmL>", kHtml},
    {"lower-case tag then >", "<html>", kHtml},
    {"lower-case tag then space", "<html lang=en>", kHtml},
    {"tag then line feed is not a tag end", "<html\n<body>", kText},
    {"tag with no byte after it", "<HTML", kText},
    {"<a then a letter is not <a", "<abbr>", kText},
    {"<p then a letter is not <p", "<pre>", kText},
    {"digit of <h1 compared exactly", "<H1>", kHtml},
    {"comment opener", "<!-- x -->", kHtml},
    {"vertical tab is not leading white space", "\v<html>", kBinary},
    {"tag cut off by the examined length", std::string(507, ' ') + "<html>", kText},

    {"xml after white space", " <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
    {"xml pattern does not fold case", "<?XML version", kText},

    // Exact prefixes never skip white space.
    {"pdf", "%PDF-1.7\n", "application/pdf"},
    {"line feed before pdf", "\n%PDF-1.7", kText},
    {"postscript", "%!PS-Adobe-3.0", "application/postscript"},

    // Byte-order marks need four bytes though they compare fewer.
    {"utf-16be mark", "\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
    {"utf-16le mark", "\xFF\xFE\x41\x00"s, "text/plain; charset=utf-16le"},
    {"utf-16be mark alone is too short", "\xFE\xFF", kText},
    {"utf-8 mark ignores its fourth byte", "\xEF\xBB\xBF\x00"s, kText},

    {"gif87a", "GIF87a", "image/gif"},
    {"gif89a", "GIF89a\x01\x00"s, "image/gif"},
    {"png", "\x89PNG\r\n\x1A\n\x00\x00"s, "image/png"},
    {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
    {"bmp whatever follows", "BM\x00\x01"s, "image/bmp"},
    {"webp", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
    {"icon", "\x00\x00\x01\x00\x01\x00"s, "image/vnd.microsoft.icon"},
    {"wave", "RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
    {"aiff", "FORM\x00\x00\x10\x00"s + "AIFFCOMM", "audio/aiff"},
    {"basic audio", ".snd\x00\x00\x00\x18"s, "audio/basic"},
    {"ogg", "OggS\x00\x02"s, "application/ogg"},
    {"ogg needs its zero byte", "OggS\x01\x02"s, kBinary},
    {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
    {"mpeg whatever follows", "ID3\x04\x00"s, "audio/mpeg"},
    {"avi", "RIFF\x24\x00\x00\x00"s + "AVI LIST", "video/avi"},
    {"embedded opentype at offset 34", std::string(34, 'x') + "LP\x00\x00"s,
     "application/vnd.ms-fontobject"},
    {"ttf", "\x00\x01\x00\x00\x00\x0E"s, "font/ttf"},
    {"otf", "OTTO\x00\x0B"s, "font/otf"},
    {"font collection", "ttcf\x00\x01"s, "font/collection"},
    {"woff", "wOFF\x00\x01"s, "font/woff"},
    {"woff2", "wOF2\x00\x01"s, "font/woff2"},
    {"webm", "\x1A\x45\xDF\xA3\x01"s, "video/webm"},
    {"rar", "Rar \x1A\x07\x00\x01"s, "application/x-rar-compressed"},
    {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
    {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
    {"wasm", "\x00"s + "asm\x01\x00\x00\x00"s, "application/wasm"},

    // MP4: a well-sized ftyp box naming an mp4 brand in a brand slot.
    {"mp4 major brand", mp4_head(24, "mp42" + std::string(12, '\0')), "video/mp4"},
    {"mp4 compatible brand", mp4_head(24, kIsomMp41 + "iso2"), "video/mp4"},
    {"mp4 box size not a multiple of 4", mp4_head(26, "mp42" + std::string(14, '\0')), kBinary},
    {"mp4 box larger than the input", mp4_head(28, "mp42" + std::string(12, '\0')), kBinary},
    {"mp4 minor version is no brand", mp4_head(16, "isommp41"), kBinary},
    {"mp4 brand outside the box", mp4_head(20, "isom\x00\x00\x02\x00iso2"s) + "mp41", kBinary},

    // Text: only the listed control bytes make data binary.
    {"zero byte", "abc\x00"s, kBinary},
    {"escape, DEL and 8-bit bytes", "\x1B[1mcaf\xE9\x7F\n", kText},
    {"zero at the last examined byte", std::string(511, 'a') + '\0', kBinary},
    {"zero past the examined bytes", std::string(600, 'a') + '\0', kText},
};

TEST(Sniffing, TableOfSignatures) {
    for (const SniffCase& c : kCases) {
        // The trace adds the row's name to a failure, as the bytes themselves are often
        // unprintable. A mismatch does not stop the loop, so one run reports all rows that differ.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sniff_media_type(c.bytes), c.expected);
    }
}

}  // namespace
}  // namespace http
