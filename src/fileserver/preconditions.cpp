#include "fileserver/preconditions.hpp"

#include <array>

#include "fileserver/http_date_parse.hpp"

namespace fileserver {
namespace {

// Bytes that may stand between the quotes of an entity-tag: 0x21, 0x23-0x7E
// and 0x80-0xFF. Out: controls, space, the double quote and DEL.
constexpr std::array<bool, 256> kEtagChar = [] {
    std::array<bool, 256> t{};
    for (int c = 0x21; c <= 0xFF; ++c)
        t[static_cast<std::size_t>(c)] = true;
    t['"'] = false;
    t[0x7F] = false;
    return t;
}();

bool is_get_or_head(std::string_view method) {
    return method == "GET" || method == "HEAD";
}

// The list scan shared by If-Match and If-None-Match: "*" or tags, separated by
// commas, header space or both. True at a "*" or a tag that matches; false at
// the end of the value or at the first element that is not a tag.
template <class Match>
bool list_holds_star_or_match(std::string_view v, Match&& matches) {
    for (;;) {
        v = trim_header_space(v);
        if (v.empty()) return false;
        if (v.front() == ',') {
            v.remove_prefix(1);
            continue;
        }
        // The rest of the value is not examined, so "*, garbage" still counts.
        if (v.front() == '*') return true;
        EntityTagScan scan = scan_entity_tag(v);
        if (scan.tag.empty()) return false;
        if (matches(scan.tag)) return true;
        v = scan.rest;
    }
}

}  // namespace

EntityTagScan scan_entity_tag(std::string_view text) {
    std::string_view s = trim_header_space(text);
    std::size_t start = s.starts_with("W/") ? 2 : 0;
    // Two quotes at least: the empty opaque part is allowed.
    if (s.size() - start < 2 || s[start] != '"') return {};
    for (std::size_t i = start + 1; i < s.size(); ++i) {
        if (s[i] == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
        if (!kEtagChar[static_cast<unsigned char>(s[i])]) return {};
    }
    return {};
}

bool strong_tag_match(std::string_view a, std::string_view b) {
    return a == b && !a.empty() && a.front() == '"';
}

bool weak_tag_match(std::string_view a, std::string_view b) {
    if (a.starts_with("W/")) a.remove_prefix(2);
    if (b.starts_with("W/")) b.remove_prefix(2);
    return a == b;
}

ConditionResult evaluate_if_match(const http::HeaderMap& headers, std::string_view current_etag) {
    std::string_view v = headers.first_value("If-Match");
    if (v.empty()) return ConditionResult::Unset;
    bool met = list_holds_star_or_match(
        v, [&](std::string_view tag) { return strong_tag_match(tag, current_etag); });
    return met ? ConditionResult::Met : ConditionResult::NotMet;
}

ConditionResult evaluate_if_unmodified_since(const http::HeaderMap& headers, FileTime modified) {
    std::string_view v = headers.first_value("If-Unmodified-Since");
    if (v.empty() || is_unknown_time(modified)) return ConditionResult::Unset;
    std::optional<FileTime> t = parse_http_date(v);
    if (!t) return ConditionResult::Unset;
    // Dates carry whole seconds: a file changed later within the named second
    // still counts as unmodified.
    return is_earlier_than_second_after(modified, *t) ? ConditionResult::Met
                                                      : ConditionResult::NotMet;
}

ConditionResult evaluate_if_none_match(const http::HeaderMap& headers,
                                       std::string_view current_etag) {
    std::string_view v = headers.first_value("If-None-Match");
    if (v.empty()) return ConditionResult::Unset;
    bool found = list_holds_star_or_match(
        v, [&](std::string_view tag) { return weak_tag_match(tag, current_etag); });
    return found ? ConditionResult::NotMet : ConditionResult::Met;
}

ConditionResult evaluate_if_modified_since(std::string_view method, const http::HeaderMap& headers,
                                           FileTime modified) {
    if (!is_get_or_head(method)) return ConditionResult::Unset;
    std::string_view v = headers.first_value("If-Modified-Since");
    if (v.empty() || is_unknown_time(modified)) return ConditionResult::Unset;
    std::optional<FileTime> t = parse_http_date(v);
    if (!t) return ConditionResult::Unset;
    // A client echoing Last-Modified (whole seconds) must get its 304 for any
    // modification time inside that second. A future date is not special.
    return is_earlier_than_second_after(modified, *t) ? ConditionResult::NotMet
                                                      : ConditionResult::Met;
}

ConditionResult evaluate_if_range(std::string_view method, const http::HeaderMap& headers,
                                  std::string_view current_etag, FileTime modified) {
    if (!is_get_or_head(method)) return ConditionResult::Unset;
    std::string_view v = headers.first_value("If-Range");
    if (v.empty()) return ConditionResult::Unset;
    EntityTagScan scan = scan_entity_tag(v);
    if (!scan.tag.empty()) {
        return strong_tag_match(scan.tag, current_etag) ? ConditionResult::Met
                                                        : ConditionResult::NotMet;
    }
    std::optional<FileTime> t = parse_http_date(v);
    // Deliberately no unknown-time rule here: an epoch file with an epoch date
    // keeps its range.
    return t && is_same_second(*t, modified) ? ConditionResult::Met : ConditionResult::NotMet;
}

PreconditionOutcome evaluate_preconditions(const PreconditionInput& in) {
    using Answer = PreconditionOutcome::Answer;
    // If-Unmodified-Since is only a fallback for a missing If-Match.
    ConditionResult r = evaluate_if_match(in.headers, in.current_etag);
    if (r == ConditionResult::Unset) r = evaluate_if_unmodified_since(in.headers, in.modified);
    if (r == ConditionResult::NotMet) return {Answer::PreconditionFailed, {}};

    switch (evaluate_if_none_match(in.headers, in.current_etag)) {
        case ConditionResult::NotMet:
            // Only a safe method may be told its copy is current; for any other
            // the match means the request must not go ahead.
            return {is_get_or_head(in.method) ? Answer::NotModified : Answer::PreconditionFailed,
                    {}};
        case ConditionResult::Unset:
            if (evaluate_if_modified_since(in.method, in.headers, in.modified) ==
                ConditionResult::NotMet) {
                return {Answer::NotModified, {}};
            }
            break;
        case ConditionResult::Met:
            // A present If-None-Match overrides If-Modified-Since entirely.
            break;
    }

    std::string_view range = in.headers.first_value("Range");
    if (!range.empty() && evaluate_if_range(in.method, in.headers, in.current_etag, in.modified) ==
                              ConditionResult::NotMet) {
        range = {};
    }
    return {Answer::Proceed, range};
}

}  // namespace fileserver
