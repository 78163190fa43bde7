// The multipart/byteranges body for ranges r1 .. rN of a file of size S with
// media type T and boundary B (60 hex digits); CRLF is 0x0D 0x0A:
//
//   --B CRLF                                      64 bytes  (first part only)
//   Content-Range: bytes r1.first-r1.last/S CRLF  17 + |content_range_value|
//   Content-Type: T CRLF                          16 + |T|
//   CRLF                                           2
//   <r1.length bytes of the file>
//   CRLF --B CRLF                                 66 bytes  (every later part)
//   Content-Range: ... CRLF
//   Content-Type: T CRLF
//   CRLF
//   <r2.length bytes of the file>
//   ...
//   CRLF --B-- CRLF                               68 bytes  (after the last part)
//
// No preamble, no epilogue. The part header names go in byte order, which puts
// Content-Range before Content-Type. T is the whole file's media type with its
// parameters ("text/plain; charset=utf-8"). The CRLF before each later
// delimiter belongs to the delimiter, not to the data, so a part's data is
// exactly its range.

#include "fileserver/byte_ranges.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>

namespace fileserver {
namespace {

constexpr std::size_t kBoundaryBytes = 30;
constexpr std::int64_t kBoundaryLength = 2 * kBoundaryBytes;
constexpr std::int64_t kFirstDelimiterLength = 2 + kBoundaryLength + 2;  // --B CRLF
constexpr std::int64_t kLaterDelimiterLength = 2 + kFirstDelimiterLength;
constexpr std::int64_t kClosingLength = 2 + 2 + kBoundaryLength + 2 + 2;  // CRLF --B-- CRLF
constexpr std::int64_t kContentRangeLineExtra = sizeof("Content-Range: \r\n") - 1;
constexpr std::int64_t kContentTypeLineExtra = sizeof("Content-Type: \r\n") - 1;
constexpr std::int64_t kEmptyLineLength = 2;
static_assert(kFirstDelimiterLength == 64 && kLaterDelimiterLength == 66 && kClosingLength == 68);
static_assert(kContentRangeLineExtra == 17 && kContentTypeLineExtra == 16);

// White_Space characters beyond ASCII, UTF-8 encoded. Each begins with a lead
// byte, so matching one at either end of a text is the same as decoding the
// first or last character there, even next to invalid bytes.
constexpr std::array<std::string_view, 20> kWideSpaces = {
    "\xC2\x85",      // U+0085 next line
    "\xC2\xA0",      // U+00A0 no-break space
    "\xE1\x9A\x80",  // U+1680 ogham space mark
    "\xE2\x80\x80",  // U+2000 .. U+200A: en quad to hair space
    "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8",  // U+2028 line separator
    "\xE2\x80\xA9",  // U+2029 paragraph separator
    "\xE2\x80\xAF",  // U+202F narrow no-break space
    "\xE2\x81\x9F",  // U+205F medium mathematical space
    "\xE3\x80\x80",  // U+3000 ideographic space
};

// ASCII White_Space: tab, LF, VT, FF, CR and space.
constexpr bool is_ascii_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

std::size_t leading_space_length(std::string_view s) {
    if (s.empty()) return 0;
    if (is_ascii_space(s.front())) return 1;
    if (static_cast<unsigned char>(s.front()) < 0x80) return 0;
    for (std::string_view w : kWideSpaces) {
        if (s.starts_with(w)) return w.size();
    }
    return 0;
}

std::size_t trailing_space_length(std::string_view s) {
    if (s.empty()) return 0;
    if (is_ascii_space(s.back())) return 1;
    if (static_cast<unsigned char>(s.back()) < 0x80) return 0;
    for (std::string_view w : kWideSpaces) {
        if (s.ends_with(w)) return w.size();
    }
    return 0;
}

std::string_view trim_unicode_space(std::string_view s) {
    while (std::size_t n = leading_space_length(s))
        s.remove_prefix(n);
    while (std::size_t n = trailing_space_length(s))
        s.remove_suffix(n);
    return s;
}

// Appends one element's range, skips it (beyond_end) or rejects the value.
RangeError parse_element(std::string_view element, std::int64_t size, bool& beyond_end,
                         std::vector<ByteRange>& out) {
    element = trim_unicode_space(element);
    if (element.empty()) return RangeError::None;
    std::size_t dash = element.find('-');
    if (dash == std::string_view::npos) return RangeError::Malformed;
    std::string_view first = trim_unicode_space(element.substr(0, dash));
    std::string_view last = trim_unicode_space(element.substr(dash + 1));

    if (first.empty()) {  // suffix form: the last n bytes
        std::optional<std::int64_t> n = parse_decimal(last);
        if (!n || *n < 0) return RangeError::Malformed;
        std::int64_t len = *n > size ? size : *n;
        out.push_back({size - len, len});
        return RangeError::None;
    }

    std::optional<std::int64_t> p = parse_decimal(first);
    if (!p) return RangeError::Malformed;
    if (*p >= size) {
        // Dropped quietly unless every element turns out this way. The last
        // position is not even looked at.
        beyond_end = true;
        return RangeError::None;
    }
    if (last.empty()) {
        out.push_back({*p, size - *p});
        return RangeError::None;
    }
    std::optional<std::int64_t> q = parse_decimal(last);
    if (!q || *q < *p) return RangeError::Malformed;
    std::int64_t end = *q >= size ? size - 1 : *q;
    out.push_back({*p, end - *p + 1});
    return RangeError::None;
}

std::size_t decimal_length(std::int64_t v) {
    std::array<char, 24> buf{};
    return static_cast<std::size_t>(std::to_chars(buf.data(), buf.data() + buf.size(), v).ptr -
                                    buf.data());
}

void append_decimal(std::string& out, std::int64_t v) {
    std::array<char, 24> buf{};
    char* end = std::to_chars(buf.data(), buf.data() + buf.size(), v).ptr;
    out.append(buf.data(), end);
}

bool read_dev_urandom(std::span<unsigned char> out) {
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int err = n == 0 ? EIO : errno;
            ::close(fd);
            errno = err;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return true;
}

// getrandom without flags blocks only until the kernel pool is first ready,
// and may return short or be interrupted only by a signal, hence the loop.
// /dev/urandom stands in on kernels that lack the call (ENOSYS); any other
// failure is final and leaves errno set.
bool fill_random(std::span<unsigned char> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOSYS) return read_dev_urandom(out.subspan(done));
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::optional<std::int64_t> parse_decimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulate towards the sign so that the most negative value fits.
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        int digit = c - '0';
        if (__builtin_mul_overflow(value, 10, &value)) return std::nullopt;
        if (negative ? __builtin_sub_overflow(value, digit, &value)
                     : __builtin_add_overflow(value, digit, &value)) {
            return std::nullopt;
        }
    }
    return value;
}

RangeError parse_range_header(std::string_view value, std::int64_t size,
                              std::vector<ByteRange>& out) {
    out.clear();
    if (value.empty()) return RangeError::None;
    constexpr std::string_view kUnit = "bytes=";
    if (!value.starts_with(kUnit)) return RangeError::Malformed;
    value.remove_prefix(kUnit.size());

    bool beyond_end = false;
    for (;;) {
        std::size_t comma = value.find(',');
        RangeError err = parse_element(value.substr(0, comma), size, beyond_end, out);
        // A bad element anywhere spoils the whole value, also after good ones.
        if (err != RangeError::None) {
            out.clear();
            return err;
        }
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return beyond_end && out.empty() ? RangeError::Unsatisfiable : RangeError::None;
}

bool ranges_exceed_size(std::span<const ByteRange> ranges, std::int64_t size) {
    std::int64_t sum = 0;
    for (const ByteRange& r : ranges) {
        // sum <= size holds here, so size - sum cannot overflow.
        if (r.length > size - sum) return true;
        sum += r.length;
    }
    return false;
}

void append_content_range_value(std::string& out, ByteRange range, std::int64_t size) {
    out.append("bytes ");
    append_decimal(out, range.start);
    out.push_back('-');
    append_decimal(out, range.start + range.length - 1);
    out.push_back('/');
    append_decimal(out, size);
}

std::string content_range_value(ByteRange range, std::int64_t size) {
    std::string out;
    append_content_range_value(out, range, size);
    return out;
}

std::string generate_boundary() {
    std::array<unsigned char, kBoundaryBytes> bytes{};
    if (!fill_random(bytes)) return {};
    constexpr std::string_view kHex = "0123456789abcdef";
    std::string out;
    out.reserve(kBoundaryLength);
    for (unsigned char b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
    }
    return out;
}

std::int64_t multipart_ranges_length(std::span<const ByteRange> ranges, std::string_view media_type,
                                     std::int64_t size) {
    // Overflow would need lengths near 2^63 bytes in total, which no file has;
    // the sum rule already bounds the data part by size.
    const auto type_line = kContentTypeLineExtra + static_cast<std::int64_t>(media_type.size());
    std::int64_t total = kClosingLength;
    bool first = true;
    for (const ByteRange& r : ranges) {
        const auto range_text = static_cast<std::int64_t>(
            6 + decimal_length(r.start) + 1 + decimal_length(r.start + r.length - 1) + 1 +
            decimal_length(size));  // "bytes " FIRST "-" LAST "/" SIZE
        total += (first ? kFirstDelimiterLength : kLaterDelimiterLength) + kContentRangeLineExtra +
                 range_text + type_line + kEmptyLineLength + r.length;
        first = false;
    }
    return total;
}

void append_part_header(std::string& out, bool first, std::string_view boundary, ByteRange range,
                        std::int64_t size, std::string_view media_type) {
    out.append(first ? "--" : "\r\n--");
    out.append(boundary);
    out.append("\r\nContent-Range: ");
    append_content_range_value(out, range, size);
    out.append("\r\nContent-Type: ");
    out.append(media_type);
    out.append("\r\n\r\n");
}

void append_closing_delimiter(std::string& out, std::string_view boundary) {
    out.append("\r\n--");
    out.append(boundary);
    out.append("--\r\n");
}

}  // namespace fileserver
