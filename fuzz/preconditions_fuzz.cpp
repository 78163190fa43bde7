// Feeds arbitrary If-* header values to the date parser and the precondition
// predicates and checks what must hold for each:
//
// - a date that parses formats back to the same instant: the server's own
//   HttpDate of its second, the same date in the obsolete and the asctime
//   forms, and the date with its fraction written out all parse to it; upper
//   case letters (names are matched without regard to case) change nothing;
// - the date comparisons of If-Modified-Since, If-Unmodified-Since and
//   If-Range agree with exact arithmetic in nanoseconds, for any
//   modification time;
// - with no current entity-tag, If-Match holds exactly when If-None-Match
//   fails for the same value, and a scanned entity-tag is well formed;
// - the evaluation of all headers together keeps their order and hands on
//   the first Range value or nothing.
//
// Input: a flag byte (method; how the modification time is made), 12 bytes
// for the modification time, then up to three values separated by line
// feeds: a date, an entity-tag list and a Range value.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "common/http_date.hpp"
#include "fileserver/http_date_parse.hpp"
#include "fileserver/preconditions.hpp"
#include "http/header_map.hpp"

namespace {

using fileserver::ConditionResult;
using fileserver::FileTime;

constexpr std::int64_t kNanos = 1'000'000'000;

[[noreturn]] void fail(const char* what, std::string_view value) {
    std::fprintf(stderr, "preconditions_fuzz: %s\n  value \"%.*s\"\n", what,
                 static_cast<int>(value.size()), value.data());
    std::abort();
}

__int128 nanos(FileTime t) {
    return static_cast<__int128>(t.sec) * kNanos + t.nsec;
}

bool same_instant(std::optional<FileTime> a, FileTime b) {
    return a && a->set && a->sec == b.sec && a->nsec == b.nsec;
}

// The fixdate the server writes for t's second, and the other two forms of
// the same date and time, built from its fields.
void check_round_trip(std::string_view text, FileTime t) {
    char fixdate[common::http_date_length];
    common::format_http_date(t.sec, fixdate);
    const std::string_view f(fixdate, sizeof fixdate);
    const FileTime whole{true, t.sec, 0};
    if (!same_instant(fileserver::parse_http_date(f), whole)) {
        fail("the server's own date of the instant does not parse back to it", text);
    }

    // "Sun, 06 Nov 1994 08:49:37 GMT": day name 0-2, day 5-6, month 8-10,
    // year 12-15, time 17-24.
    static constexpr std::string_view kShort[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::string_view kLong[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                 "Thursday", "Friday", "Saturday"};
    std::string_view long_day;
    for (std::size_t i = 0; i < 7; ++i) {
        if (f.substr(0, 3) == kShort[i]) long_day = kLong[i];
    }
    if (long_day.empty()) fail("the server's date has no day name", text);
    const std::string_view day = f.substr(5, 2);
    const std::string_view month = f.substr(8, 3);
    const std::string_view year = f.substr(12, 4);
    const std::string_view time = f.substr(17, 8);

    const int century_year =
        (year[0] - '0') * 1000 + (year[1] - '0') * 100 + (year[2] - '0') * 10 + (year[3] - '0');
    if (century_year >= 1969 && century_year <= 2068) {
        for (std::string_view zone : {"GMT", "UTC"}) {
            const std::string rfc850 = std::string(long_day) + ", " + std::string(day) + "-" +
                                       std::string(month) + "-" + std::string(year.substr(2)) +
                                       " " + std::string(time) + " " + std::string(zone);
            if (!same_instant(fileserver::parse_http_date(rfc850), whole)) {
                fail("the obsolete form of the date names another instant", text);
            }
        }
    }
    const std::string asctime_day =
        day[0] == '0' ? " " + std::string(day.substr(1)) : std::string(day);
    const std::string asctime = std::string(f.substr(0, 3)) + " " + std::string(month) + " " +
                                asctime_day + " " + std::string(time) + " " + std::string(year);
    if (!same_instant(fileserver::parse_http_date(asctime), whole)) {
        fail("the asctime form of the date names another instant", text);
    }

    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%09d", static_cast<int>(t.nsec));
    const std::string precise = std::string(f.substr(0, 25)) + fraction + std::string(f.substr(25));
    if (!same_instant(fileserver::parse_http_date(precise), t)) {
        fail("the date with its fraction written out names another instant", text);
    }
}

void check_date(std::string_view text) {
    const std::optional<FileTime> t = fileserver::parse_http_date(text);
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    if (!t) return;
    // Only one way: "gmt" is no zone, while "GMT" is.
    if (!same_instant(fileserver::parse_http_date(upper), *t)) {
        fail("upper case changes the date", text);
    }
    if (!t->set || t->nsec < 0 || t->nsec >= kNanos) fail("the instant is out of shape", text);
    check_round_trip(text, *t);
}

// Before, at or after a date by a few nanoseconds or seconds, so that the
// comparisons are tried at their edges.
FileTime modification_time(const std::uint8_t* raw, unsigned kind, std::string_view date) {
    std::int64_t sec = 0;
    std::int32_t nsec = 0;
    std::memcpy(&sec, raw, sizeof sec);
    std::memcpy(&nsec, raw + 8, sizeof nsec);
    switch (kind) {
        case 0:
            return {};
        case 1:
            return {true, 0, 0};
        case 2: {
            std::int64_t n = nsec % kNanos;
            return {true, sec, static_cast<std::int32_t>(n < 0 ? n + kNanos : n)};
        }
        default: {
            const std::optional<FileTime> t = fileserver::parse_http_date(date);
            if (!t) return {true, sec, 0};
            // A shift of up to about two seconds either way.
            const __int128 shifted = nanos(*t) + nsec % (2 * kNanos + 1);
            __int128 s = shifted / kNanos;
            __int128 n = shifted % kNanos;
            if (n < 0) {
                n += kNanos;
                --s;
            }
            return {true, static_cast<std::int64_t>(s), static_cast<std::int32_t>(n)};
        }
    }
}

ConditionResult expected_date_check(std::string_view value, FileTime modified, bool unmodified) {
    if (value.empty() || fileserver::is_unknown_time(modified)) return ConditionResult::Unset;
    const std::optional<FileTime> t = fileserver::parse_http_date(value);
    if (!t) return ConditionResult::Unset;
    const bool earlier = nanos(modified) < nanos(*t) + kNanos;
    // If-Unmodified-Since holds for an earlier file; If-Modified-Since fails for one.
    return earlier == unmodified ? ConditionResult::Met : ConditionResult::NotMet;
}

ConditionResult expected_if_range(std::string_view value, FileTime modified) {
    if (value.empty()) return ConditionResult::Unset;
    if (!fileserver::scan_entity_tag(value).tag.empty()) return ConditionResult::NotMet;
    const std::optional<FileTime> t = fileserver::parse_http_date(value);
    if (!t) return ConditionResult::NotMet;
    const auto floor_second = [](FileTime x) {
        const __int128 n = nanos(x);
        return n >= 0 ? n / kNanos : (n - kNanos + 1) / kNanos;
    };
    return floor_second(*t) == floor_second(modified) ? ConditionResult::Met
                                                      : ConditionResult::NotMet;
}

void check_entity_tags(std::string_view list) {
    const fileserver::EntityTagScan scan = fileserver::scan_entity_tag(list);
    if (!scan.tag.empty()) {
        std::string_view opaque = scan.tag;
        if (opaque.starts_with("W/")) opaque.remove_prefix(2);
        if (opaque.size() < 2 || opaque.front() != '"' || opaque.back() != '"') {
            fail("a scanned entity-tag is not quoted", list);
        }
        for (char c : opaque.substr(1, opaque.size() - 2)) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x21 || byte == '"' || byte == 0x7F) {
                fail("a scanned entity-tag holds a bad byte", list);
            }
        }
        if (scan.tag.data() + scan.tag.size() != scan.rest.data() ||
            scan.rest.data() + scan.rest.size() > list.data() + list.size()) {
            fail("the rest does not follow the tag in the value", list);
        }
    } else if (!scan.rest.empty()) {
        fail("a rest without a tag", list);
    }

    http::HeaderMap headers;
    headers.add("If-Match", list);
    headers.add("If-None-Match", list);
    const ConditionResult match = fileserver::evaluate_if_match(headers, "");
    const ConditionResult none_match = fileserver::evaluate_if_none_match(headers, "");
    if ((match == ConditionResult::Unset) != list.empty() ||
        (none_match == ConditionResult::Unset) != list.empty()) {
        fail("an entity-tag list is unset although present", list);
    }
    if (!list.empty() &&
        (match == ConditionResult::Met) != (none_match == ConditionResult::NotMet)) {
        fail("If-Match and If-None-Match disagree on the same list", list);
    }
}

std::string_view next_value(std::string_view& rest) {
    const std::size_t lf = rest.find('\n');
    const std::string_view value = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 13) return 0;
    static constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "get"};
    const std::string_view method = kMethods[data[0] & 3];
    std::string_view rest(reinterpret_cast<const char*>(data + 13), size - 13);
    const std::string_view date = next_value(rest);
    const std::string_view tags = next_value(rest);
    const std::string_view range = next_value(rest);
    const FileTime modified = modification_time(data + 1, (data[0] >> 2) & 3, date);

    check_date(date);
    check_date(tags);
    check_entity_tags(tags);
    check_entity_tags(date);

    const bool get_or_head = method == "GET" || method == "HEAD";
    http::HeaderMap dates;
    dates.add("If-Modified-Since", date);
    dates.add("If-Unmodified-Since", date);
    dates.add("If-Range", date);
    if (fileserver::evaluate_if_unmodified_since(dates, modified) !=
        expected_date_check(date, modified, true)) {
        fail("If-Unmodified-Since differs from exact arithmetic", date);
    }
    const ConditionResult modified_since =
        fileserver::evaluate_if_modified_since(method, dates, modified);
    if (modified_since !=
        (get_or_head ? expected_date_check(date, modified, false) : ConditionResult::Unset)) {
        fail("If-Modified-Since differs from exact arithmetic", date);
    }
    if (fileserver::evaluate_if_range(method, dates, "", modified) !=
        (get_or_head ? expected_if_range(date, modified) : ConditionResult::Unset)) {
        fail("If-Range differs from exact arithmetic", date);
    }

    // All headers together; the flag bits say which are sent.
    http::HeaderMap headers;
    if (data[0] & 0x10) headers.add("If-Match", tags);
    if (data[0] & 0x20) headers.add("If-None-Match", tags);
    if (data[0] & 0x40) headers.add("If-Modified-Since", date);
    if (data[0] & 0x80) headers.add("If-Unmodified-Since", date);
    headers.add("If-Range", (data[0] & 0x0C) == 0x0C ? tags : date);
    headers.add("Range", range);
    headers.add("Range", "bytes=0-0");
    const fileserver::PreconditionOutcome outcome =
        fileserver::evaluate_preconditions({method, headers, "", modified});

    ConditionResult first = fileserver::evaluate_if_match(headers, "");
    if (first == ConditionResult::Unset) {
        first = fileserver::evaluate_if_unmodified_since(headers, modified);
    }
    const ConditionResult none_match = fileserver::evaluate_if_none_match(headers, "");
    using Answer = fileserver::PreconditionOutcome::Answer;
    Answer expected = Answer::Proceed;
    if (first == ConditionResult::NotMet) {
        expected = Answer::PreconditionFailed;
    } else if (none_match == ConditionResult::NotMet) {
        expected = get_or_head ? Answer::NotModified : Answer::PreconditionFailed;
    } else if (none_match == ConditionResult::Unset &&
               fileserver::evaluate_if_modified_since(method, headers, modified) ==
                   ConditionResult::NotMet) {
        expected = Answer::NotModified;
    }
    if (outcome.answer != expected) fail("the headers together give another answer", date);
    if (expected == Answer::Proceed) {
        const bool honoured =
            !range.empty() &&
            fileserver::evaluate_if_range(method, headers, "", modified) != ConditionResult::NotMet;
        if (outcome.range_value != (honoured ? range : std::string_view())) {
            fail("the range handed on is not the first Range value as If-Range allows", date);
        }
    }
    return 0;
}
