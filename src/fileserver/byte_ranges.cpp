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
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include "common/decimal.hpp"
#include "fileserver/unicode_case.hpp"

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

constexpr bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// ASCII White_Space: tab, LF, VT, FF, CR and space.
constexpr bool is_ascii_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

std::size_t leading_space_length(std::string_view s) {
    if (s.empty()) return 0;
    if (is_ascii_space(s.front())) return 1;
    if (static_cast<unsigned char>(s.front()) < 0x80) return 0;
    return white_space_length(s);
}

std::size_t trailing_space_length(std::string_view s) {
    if (s.empty()) return 0;
    if (is_ascii_space(s.back())) return 1;
    // A wide space ends in a continuation byte; its lead byte is at most
    // three bytes further back, and whatever stands before it does not change
    // what the last character is.
    if (!is_continuation(s.back())) return 0;
    for (std::size_t n = 2; n <= 4 && n <= s.size(); ++n) {
        if (is_continuation(s[s.size() - n])) continue;
        return white_space_length(s.substr(s.size() - n)) == n ? n : 0;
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

// The element's text as the rules read it: trimmed of Unicode white space,
// split at its first "-", each side trimmed again. Any element can be read
// this way; take_range_element first tries the usual shape byte by byte.
RangeElement read_element_by_rule(std::string_view element, std::int64_t size) {
    using Kind = RangeElement::Kind;
    element = trim_unicode_space(element);
    if (element.empty()) return {};
    std::size_t dash = element.find('-');
    if (dash == std::string_view::npos) return {Kind::Malformed, {}};
    std::string_view first = trim_unicode_space(element.substr(0, dash));
    std::string_view last = trim_unicode_space(element.substr(dash + 1));

    if (first.empty()) {  // suffix form: the last n bytes
        std::optional<std::int64_t> n = parse_decimal(last);
        if (!n || *n < 0) return {Kind::Malformed, {}};
        std::int64_t len = *n > size ? size : *n;
        return {Kind::Range, {size - len, len}};
    }

    std::optional<std::int64_t> p = parse_decimal(first);
    if (!p) return {Kind::Malformed, {}};
    // Dropped quietly unless every element turns out this way. The last
    // position is not even looked at.
    if (*p >= size) return {Kind::BeyondEnd, {}};
    if (last.empty()) return {Kind::Range, {*p, size - *p}};
    std::optional<std::int64_t> q = parse_decimal(last);
    if (!q || *q < *p) return {Kind::Malformed, {}};
    std::int64_t end = *q >= size ? size - 1 : *q;
    return {Kind::Range, {*p, end - *p + 1}};
}

// Up to this many digits always fit in 63 bits; a longer number (or one with
// leading zeros past it) goes to the rule-by-rule reading.
constexpr int kQuickDigits = 18;

// Reads an optional "+" and 1 to kQuickDigits digits at p; false, with p
// unspecified, when the bytes there are not of that shape. A longer run may
// wrap the unsigned sum, which is then not used.
bool quick_number(const char*& p, const char* end, std::int64_t& value) {
    if (p != end && *p == '+') ++p;
    const char* digits = p;
    std::uint64_t v = 0;
    for (; p != end; ++p) {
        const unsigned d = static_cast<unsigned char>(*p) - unsigned{'0'};
        if (d > 9) break;
        v = v * 10 + d;
    }
    if (p == digits || p - digits > kQuickDigits) return false;
    value = static_cast<std::int64_t>(v);
    return true;
}

void skip_ascii_space(const char*& p, const char* end) {
    while (p != end && is_ascii_space(*p))
        ++p;
}

// The usual shape of an element, all ASCII: FIRST "-" [LAST] or "-" LAST,
// with ASCII white space around the element and its numbers. Reads it and
// returns true; false when the element is of another shape (a wide space, a
// number of many digits, a malformed element), leaving it to the rules.
bool quick_element(const char* p, const char* end, std::int64_t size, RangeElement& out,
                   const char*& element_end) {
    using Kind = RangeElement::Kind;
    skip_ascii_space(p, end);
    if (p == end || *p == ',') {
        out = {};
        element_end = p;
        return true;
    }
    const bool suffix = *p == '-';
    std::int64_t first = 0;
    if (suffix) {
        ++p;
    } else {
        if (!quick_number(p, end, first)) return false;
        skip_ascii_space(p, end);
        if (p == end || *p != '-') return false;
        ++p;
        if (first >= size) {
            const void* comma = std::memchr(p, ',', static_cast<std::size_t>(end - p));
            element_end = comma != nullptr ? static_cast<const char*>(comma) : end;
            out = {Kind::BeyondEnd, {}};
            return true;
        }
    }
    skip_ascii_space(p, end);
    if (p == end || *p == ',') {
        if (suffix) return false;  // "-" alone
        out = {Kind::Range, {first, size - first}};
        element_end = p;
        return true;
    }
    std::int64_t last = 0;
    if (!quick_number(p, end, last)) return false;
    skip_ascii_space(p, end);
    if (p != end && *p != ',') return false;
    element_end = p;
    if (suffix) {
        const std::int64_t len = last > size ? size : last;
        out = {Kind::Range, {size - len, len}};
        return true;
    }
    if (last < first) return false;
    const std::int64_t stop = last >= size ? size - 1 : last;
    out = {Kind::Range, {first, stop - first + 1}};
    return true;
}

// The number of decimal digits of v, from its bit width: (w * 1233) >> 12 is
// floor(w * log10(2)), the digits of 2^w less one, so one comparison with a
// power of ten settles the count. v | 1 has as many digits as v and never 0.
constexpr std::array<std::uint64_t, 20> kPowersOfTen = [] {
    std::array<std::uint64_t, 20> p{};
    p[0] = 1;
    for (std::size_t i = 1; i < p.size(); ++i)
        p[i] = p[i - 1] * 10;
    return p;
}();

constexpr std::size_t decimal_digits(std::uint64_t v) {
    v |= 1;
    const auto t = static_cast<std::size_t>((std::bit_width(v) * 1233) >> 12);
    return t + (v >= kPowersOfTen[t] ? 1 : 0);
}
static_assert(decimal_digits(0) == 1 && decimal_digits(9) == 1 && decimal_digits(10) == 2 &&
              decimal_digits(99) == 2 && decimal_digits(100) == 3 &&
              decimal_digits(999'999'999'999'999'999) == 18 &&
              decimal_digits(1'000'000'000'000'000'000) == 19 &&
              decimal_digits(~std::uint64_t{0}) == 20);

inline std::size_t decimal_length(std::int64_t v) {
    // Only -1 is ever negative here (the last position of an empty range at 0).
    return v < 0 ? 1 + decimal_digits(0 - static_cast<std::uint64_t>(v))
                 : decimal_digits(static_cast<std::uint64_t>(v));
}

// content_range_value's length with the size's digits counted once.
inline std::int64_t content_range_length(ByteRange range, std::size_t size_digits) {
    // "bytes " FIRST "-" LAST "/" SIZE
    return static_cast<std::int64_t>(6 + decimal_length(range.start) + 1 +
                                     decimal_length(range.start + range.length - 1) + 1 +
                                     size_digits);
}

// Every part costs its delimiter, its two header lines and the empty line
// besides its Content-Range value and its data; the first delimiter lacks the
// CRLF of the later ones.
std::int64_t part_overhead(std::string_view media_type) {
    return kLaterDelimiterLength + kContentRangeLineExtra + kContentTypeLineExtra +
           static_cast<std::int64_t>(media_type.size()) + kEmptyLineLength;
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
    return common::parse_signed_decimal(text, std::numeric_limits<std::int64_t>::min(),
                                        std::numeric_limits<std::int64_t>::max());
}

RangeElement take_range_element(std::string_view& elements, std::int64_t size) {
    const char* begin = elements.data();
    const char* end = begin + elements.size();
    RangeElement element;
    const char* element_end = nullptr;
    if (!quick_element(begin, end, size, element, element_end)) {
        const void* comma = std::memchr(begin, ',', elements.size());
        element_end = comma != nullptr ? static_cast<const char*>(comma) : end;
        element = read_element_by_rule(
            std::string_view(begin, static_cast<std::size_t>(element_end - begin)), size);
    }
    const std::size_t used = static_cast<std::size_t>(element_end - begin);
    elements.remove_prefix(used < elements.size() ? used + 1 : used);
    return element;
}

RangeSetScan::RangeSetScan(std::string_view value, std::int64_t size) : size_(size) {
    constexpr std::string_view kUnit = "bytes=";
    if (value.empty()) {
        done_ = true;
    } else if (!value.starts_with(kUnit)) {
        summary_.error = RangeError::Malformed;
        done_ = true;
    } else {
        elements_ = rest_ = value.substr(kUnit.size());
    }
}

void RangeSetScan::advance(std::size_t bytes) {
    using Kind = RangeElement::Kind;
    if (done_) return;
    const std::size_t stop_below = rest_.size() > bytes ? rest_.size() - bytes : 0;
    const std::size_t size_digits = decimal_length(size_);
    RangeSetSummary& s = summary_;
    // An empty element selects nothing, so the one after a last comma (or
    // "bytes=" alone) need not be read.
    while (!rest_.empty()) {
        const RangeElement e = take_range_element(rest_, size_);
        if (e.kind == Kind::Malformed) {
            // A bad element anywhere spoils the whole value, also after good ones.
            s = {};
            s.error = RangeError::Malformed;
            done_ = true;
            return;
        }
        if (e.kind == Kind::BeyondEnd) beyond_end_ = true;
        if (e.kind == Kind::Range) {
            if (s.count++ == 0) s.first = e.range;
            if (!s.exceeds_size) {
                // data_length <= size holds here, so size - data_length cannot overflow.
                if (e.range.length > size_ - s.data_length) {
                    s.exceeds_size = true;
                } else {
                    s.data_length += e.range.length;
                    s.content_range_text += content_range_length(e.range, size_digits);
                }
            }
        }
        if (rest_.size() <= stop_below && !rest_.empty()) return;
    }
    if (beyond_end_ && s.count == 0) s.error = RangeError::Unsatisfiable;
    done_ = true;
}

RangeError parse_range_header(std::string_view value, std::int64_t size,
                              std::vector<ByteRange>& out) {
    out.clear();
    RangeSetScan scan(value, size);
    scan.advance(value.size());
    const RangeError err = scan.summary().error;
    if (err != RangeError::None) return err;
    for (std::string_view elements = scan.elements(); !elements.empty();) {
        const RangeElement e = take_range_element(elements, size);
        if (e.kind == RangeElement::Kind::Range) out.push_back(e.range);
    }
    return err;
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

std::int64_t content_range_length(ByteRange range, std::int64_t size) {
    return content_range_length(range, decimal_length(size));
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

std::optional<std::int64_t> multipart_ranges_length(std::span<const ByteRange> ranges,
                                                    std::string_view media_type,
                                                    std::int64_t size) {
    // The sum rule bounds the data by the size, but a size near 2^63 leaves
    // no room for the part heads on top of it.
    std::int64_t total = kClosingLength - (kLaterDelimiterLength - kFirstDelimiterLength);
    for (const ByteRange& r : ranges) {
        if (__builtin_add_overflow(total, part_overhead(media_type) + content_range_length(r, size),
                                   &total) ||
            __builtin_add_overflow(total, r.length, &total)) {
            return std::nullopt;
        }
    }
    return total;
}

std::optional<std::int64_t> multipart_ranges_length(const RangeSetSummary& set,
                                                    std::string_view media_type) {
    // The heads are bounded by the request head's size; only the data, which
    // the sum rule bounds by the file size, can take the total past 2^63.
    const std::int64_t heads = kClosingLength - (kLaterDelimiterLength - kFirstDelimiterLength) +
                               set.count * part_overhead(media_type) + set.content_range_text;
    std::int64_t total = 0;
    if (__builtin_add_overflow(heads, set.data_length, &total)) return std::nullopt;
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
