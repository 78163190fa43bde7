/*
 * Checks how conditional request headers decide the answer to a request and whether its Range
 * survives, then the helpers underneath. A table of requests runs through evaluate_preconditions,
 * grouped in the order in which the conditions take effect. The later tests call the date
 * predicate, the trimmer, the tag scanner and the tag predicates directly, since the table has no
 * case where a quoted tag matches. make_headers builds the header map for each request, and the
 * dates used lie around one fixed file time.
 */
#include "fileserver/preconditions.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>
#include <vector>

#include "http/header_map.hpp"

namespace fileserver {
namespace {

using Answer = PreconditionOutcome::Answer;
using Headers = std::vector<std::pair<std::string_view, std::string_view>>;

// A file changed half-way through the second that Last-Modified names, so
// every comparison below depends on the fraction being kept.
constexpr FileTime kModified{true, 784111777, 500'000'000};
// Date conditions treat this time as unknown rather than as 1970: the table expects Proceed for a
// date one second before it, where an ordinary comparison would give PreconditionFailed. If-Range
// still compares against it and keeps the range on an exact match.
constexpr FileTime kEpoch{true, 0, 0};
// This is second 784111777, so kModified lies half a second after it. The file must still count as
// unchanged since this date, because a client can send back no more than the whole seconds it was
// given.
constexpr std::string_view kLastModified = "Sun, 06 Nov 1994 08:49:37 GMT";
// Second 784111776. Even with the one-second allowance it reaches just 784111777, which is before
// kModified's 784111777.5, so the file counts as changed.
constexpr std::string_view kSecondEarlier = "Sun, 06 Nov 1994 08:49:36 GMT";
constexpr std::string_view kFarFuture = "Fri, 31 Dec 9999 23:59:59 GMT";
constexpr std::string_view kRange = "bytes=0-1";

// Fields go in with add, in list order, so a case can send the same name twice; the case with two
// If-None-Match lines depends on that. The views point at string literals throughout this file, so
// they outlive the map.
http::HeaderMap make_headers(const Headers& fields) {
    http::HeaderMap h;
    for (const auto& [k, v] : fields)
        h.add(k, v);
    return h;
}

// One request and the result expected for it. The two defaulted members come last so that most
// rows can stop at the answer; a row that sets modified must write {} for range first.
struct Case {
    std::string_view what;
    std::string_view method;
    Headers headers;
    Answer answer;
    // The Range value expected to be passed on. Left out, it asserts that no range is reported,
    // which is how the If-Range rows detect a dropped range while the answer is still Proceed.
    std::string_view range = {};
    FileTime modified = kModified;
};

TEST(Preconditions, EvaluatesInPrecedenceOrder) {
    // Rows follow the precedence. If-Match with a value silences If-Unmodified-Since, and an empty
    // one does not. A failure there ends the evaluation, while success goes on to If-None-Match,
    // whose presence switches If-Modified-Since off even when its value is garbage. If-Range comes
    // last and affects the range, not the answer.
    const Case cases[] = {
        {"no conditions: the range passes", "GET", {{"Range", kRange}}, Answer::Proceed, kRange},

        {"If-Match star", "GET", {{"If-Match", "*"}}, Answer::Proceed},
        {"If-Match star after commas", "PUT", {{"If-Match", " , *, junk"}}, Answer::Proceed},
        {"If-Match tag beats a true If-Unmodified-Since",
         "GET",
         {{"If-Match", "\"a\""}, {"If-Unmodified-Since", kLastModified}},
         Answer::PreconditionFailed},
        {"If-Match weak tag", "GET", {{"If-Match", "W/\"a\""}}, Answer::PreconditionFailed},
        {"If-Match only separators", "GET", {{"If-Match", " , ,"}}, Answer::PreconditionFailed},
        {"If-Match garbage", "GET", {{"If-Match", "garbage"}}, Answer::PreconditionFailed},
        {"empty If-Match defers to If-Unmodified-Since",
         "GET",
         {{"If-Match", ""}, {"If-Unmodified-Since", kSecondEarlier}},
         Answer::PreconditionFailed},

        {"If-Unmodified-Since at Last-Modified",
         "GET",
         {{"If-Unmodified-Since", kLastModified}},
         Answer::Proceed},
        {"If-Unmodified-Since a second earlier, any method",
         "POST",
         {{"If-Unmodified-Since", kSecondEarlier}},
         Answer::PreconditionFailed},
        {"If-Unmodified-Since unparsable",
         "GET",
         {{"If-Unmodified-Since", "yesterday"}},
         Answer::Proceed},
        {"If-Unmodified-Since on an epoch file",
         "GET",
         {{"If-Unmodified-Since", "Wed, 31 Dec 1969 23:59:59 GMT"}},
         Answer::Proceed,
         {},
         kEpoch},
        {"If-Unmodified-Since fails before If-None-Match is read",
         "GET",
         {{"If-Unmodified-Since", kSecondEarlier}, {"If-None-Match", "*"}},
         Answer::PreconditionFailed},

        {"If-None-Match star on GET", "GET", {{"If-None-Match", "*"}}, Answer::NotModified},
        {"If-None-Match star on HEAD", "HEAD", {{"If-None-Match", "*"}}, Answer::NotModified},
        {"If-None-Match star on POST",
         "POST",
         {{"If-None-Match", "*"}},
         Answer::PreconditionFailed},
        {"If-None-Match star on lower-case get",
         "get",
         {{"If-None-Match", "*"}},
         Answer::PreconditionFailed},
        {"If-None-Match reaches star after a tag",
         "GET",
         {{"If-None-Match", "\"a\",*"}},
         Answer::NotModified},
        {"met If-Match still lets If-None-Match answer",
         "GET",
         {{"If-Match", "*"}, {"If-None-Match", "*"}},
         Answer::NotModified},
        {"If-None-Match tag switches If-Modified-Since off",
         "GET",
         {{"If-None-Match", "\"a\""}, {"If-Modified-Since", kLastModified}},
         Answer::Proceed},
        {"If-None-Match garbage switches If-Modified-Since off",
         "GET",
         {{"If-None-Match", "garbage"}, {"If-Modified-Since", kLastModified}},
         Answer::Proceed},
        {"only the first If-None-Match line counts",
         "GET",
         {{"If-None-Match", "\"a\""}, {"If-None-Match", "*"}},
         Answer::Proceed},

        {"If-Modified-Since at Last-Modified",
         "GET",
         {{"If-Modified-Since", kLastModified}},
         Answer::NotModified},
        {"If-Modified-Since a second earlier",
         "GET",
         {{"If-Modified-Since", kSecondEarlier}},
         Answer::Proceed},
        {"If-Modified-Since in the future",
         "HEAD",
         {{"If-Modified-Since", kFarFuture}},
         Answer::NotModified},
        {"If-Modified-Since on POST",
         "POST",
         {{"If-Modified-Since", kLastModified}},
         Answer::Proceed},
        {"If-Modified-Since in the obsolete form",
         "GET",
         {{"If-Modified-Since", "Sunday, 06-Nov-94 08:49:37 GMT"}},
         Answer::NotModified},
        {"If-Modified-Since in the asctime form",
         "GET",
         {{"If-Modified-Since", "Sun Nov  6 08:49:37 1994"}},
         Answer::NotModified},
        {"If-Modified-Since on an epoch file",
         "GET",
         {{"If-Modified-Since", kFarFuture}},
         Answer::Proceed,
         {},
         kEpoch},

        {"If-Range tag drops the range",
         "GET",
         {{"Range", kRange}, {"If-Range", "\"a\""}},
         Answer::Proceed},
        {"If-Range at Last-Modified keeps the range",
         "GET",
         {{"Range", kRange}, {"If-Range", kLastModified}},
         Answer::Proceed,
         kRange},
        {"If-Range another date drops the range",
         "GET",
         {{"Range", kRange}, {"If-Range", kSecondEarlier}},
         Answer::Proceed},
        {"If-Range garbage drops the range",
         "GET",
         {{"Range", kRange}, {"If-Range", "garbage"}},
         Answer::Proceed},
        {"If-Range ignored on POST",
         "POST",
         {{"Range", kRange}, {"If-Range", "\"a\""}},
         Answer::Proceed,
         kRange},
        {"If-Range epoch date on an epoch file keeps the range",
         "GET",
         {{"Range", kRange}, {"If-Range", "Thu, 01 Jan 1970 00:00:00 GMT"}},
         Answer::Proceed,
         kRange,
         kEpoch},
    };
    for (const Case& c : cases) {
        http::HeaderMap h = make_headers(c.headers);
        PreconditionOutcome out = evaluate_preconditions({c.method, h, "", c.modified});
        EXPECT_EQ(out.answer, c.answer) << c.what;
        // Checked for failed and NotModified rows too, where the expected range is empty.
        EXPECT_EQ(out.range_value, c.range) << c.what;
    }
}

// A file counts as modified once its time reaches the date plus one full second; anything earlier
// is hidden by the whole-second precision of the header.
TEST(Preconditions, ModifiedSinceComparesToTheNanosecond) {
    http::HeaderMap h = make_headers({{"If-Modified-Since", kLastModified}});
    // Captures h by reference, so replacing h further down changes the date that later calls are
    // measured against.
    auto at = [&](std::int64_t sec, std::int32_t nsec) {
        return evaluate_if_modified_since("GET", h, FileTime{true, sec, nsec});
    };
    EXPECT_EQ(at(784111777, 999'999'999), ConditionResult::NotMet);
    EXPECT_EQ(at(784111778, 0), ConditionResult::Met);
    // The fraction of the date counts too.
    h = make_headers({{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37.25 GMT"}});
    // The date is 37.25 seconds past the minute, so the limit is 38.25: one nanosecond below it is
    // still unmodified, and the limit itself is modified.
    EXPECT_EQ(at(784111778, 249'999'999), ConditionResult::NotMet);
    EXPECT_EQ(at(784111778, 250'000'000), ConditionResult::Met);
}

TEST(Preconditions, TrimsOnlySpaceTabAndLineEnds) {
    // The space between the two tags stays, as trimming works on the ends alone.
    EXPECT_EQ(trim_header_space(" \t\r\n\"a\" \"b\"\n\r\t "), "\"a\" \"b\"");
    // Vertical tab and form feed must stay, which rules out isspace as the test for what to trim.
    EXPECT_EQ(trim_header_space("\v\"a\"\f"), "\v\"a\"\f");
}

TEST(Preconditions, ScansEntityTags) {
    // rest is what follows the tag, untrimmed, so a list walker can go on from there; both views
    // are empty when no valid tag starts the text.
    struct Scan {
        std::string_view text, tag, rest;
    };
    // Inside the quotes 0x21, 0x23 to 0x7e and bytes from 0x80 up pass, while a space or 0x7f
    // spoils the tag. The weak prefix is a capital W alone.
    const Scan scans[] = {
        {" \t\"abc\" , next", "\"abc\"", " , next"},
        {"W/\"\"x", "W/\"\"", "x"},
        {"\"\x21\x23\x7e\x80\xff\"", "\"\x21\x23\x7e\x80\xff\"", ""},
        {"\"a b\"", "", ""},
        {"\"a\x7f\"", "", ""},
        {"\"abc", "", ""},
        {"w/\"a\"", "", ""},
        {"W/", "", ""},
        {"\"", "", ""},
    };
    for (const Scan& s : scans) {
        EntityTagScan got = scan_entity_tag(s.text);
        EXPECT_EQ(got.tag, s.tag) << s.text;
        EXPECT_EQ(got.rest, s.rest) << s.text;
    }
}

// This server sends no Etag, but the predicates must still match one when a
// caller has it: a scan that stopped after the first tag would pass the
// empty-tag cases above.
TEST(Preconditions, MatchesACurrentEntityTag) {
    constexpr std::string_view kTag = "\"v1\"";
    auto headers = [](std::string_view name, std::string_view value) {
        return make_headers({{name, value}});
    };
    EXPECT_EQ(evaluate_if_match(headers("If-Match", "\"x\", \"v1\""), kTag), ConditionResult::Met);
    // If-Match compares strongly, so a weak tag fails even with the same quoted part.
    EXPECT_EQ(evaluate_if_match(headers("If-Match", "W/\"v1\""), kTag), ConditionResult::NotMet);
    // If-None-Match compares weakly, so W/"v1" matches "v1". The missing comma between the two
    // tags does not stop the scan.
    EXPECT_EQ(evaluate_if_none_match(headers("If-None-Match", "\"x\" W/\"v1\""), kTag),
              ConditionResult::NotMet);
    EXPECT_EQ(evaluate_if_range("GET", headers("If-Range", "\"v1\""), kTag, kModified),
              ConditionResult::Met);
    // Both sides are the same weak tag and still do not match: If-Range needs a strong tag,
    // because pieces of two merely equivalent bodies cannot be joined.
    EXPECT_EQ(evaluate_if_range("GET", headers("If-Range", "W/\"v1\""), "W/\"v1\"", kModified),
              ConditionResult::NotMet);
}

}  // namespace
}  // namespace fileserver
