#pragma once
// Conditional requests: If-Match, If-Unmodified-Since, If-None-Match,
// If-Modified-Since and If-Range, each a small predicate with a three-valued
// result, and evaluate_preconditions, which runs them in the order of RFC 7232
// section 6. Pure: the caller sends the 304 or 412 that the outcome names.
//
// Of every header only the first field line is read, and an empty value counts
// as absent. The current entity-tag is the response's "Etag" value; this
// server never sets one, so callers pass the empty text, under which no tag in
// a request ever matches.

#include <string_view>

#include "common/trim.hpp"
#include "fileserver/file_time.hpp"
#include "http/header_map.hpp"

namespace fileserver {

enum class ConditionResult {
    Unset,  // absent, empty, unusable, or not applicable to the method
    Met,
    NotMet,
};

using common::trim_header_space;

struct EntityTagScan {
    std::string_view tag;   // with its quotes and any "W/" prefix
    std::string_view rest;  // the text after the closing quote
};

// The entity-tag that starts text after header space; both parts empty when
// none does. Opaque bytes are 0x21, 0x23-0x7E and 0x80-0xFF.
EntityTagScan scan_entity_tag(std::string_view text);

// Byte-equal, and a is a strong tag (a weak tag never matches strongly).
bool strong_tag_match(std::string_view a, std::string_view b);
// Equal once one leading "W/" is dropped from each.
bool weak_tag_match(std::string_view a, std::string_view b);

// No time at all, or exactly the epoch: what a file system reports when it
// does not know, so no date may be compared with it.
constexpr bool is_unknown_time(FileTime t) {
    return !t.set || (t.sec == 0 && t.nsec == 0);
}

ConditionResult evaluate_if_match(const http::HeaderMap& headers, std::string_view current_etag);
ConditionResult evaluate_if_unmodified_since(const http::HeaderMap& headers, FileTime modified);
ConditionResult evaluate_if_none_match(const http::HeaderMap& headers,
                                       std::string_view current_etag);
// NotMet means "not modified". Only "GET" and "HEAD" (byte for byte) apply.
ConditionResult evaluate_if_modified_since(std::string_view method, const http::HeaderMap& headers,
                                           FileTime modified);
// NotMet means the range must be dropped. Meant for requests with a range.
ConditionResult evaluate_if_range(std::string_view method, const http::HeaderMap& headers,
                                  std::string_view current_etag, FileTime modified);

struct PreconditionInput {
    std::string_view method;
    const http::HeaderMap& headers;
    std::string_view current_etag;
    FileTime modified;
};

struct PreconditionOutcome {
    enum class Answer {
        Proceed,
        NotModified,         // answer 304
        PreconditionFailed,  // answer 412 without a body
    };
    Answer answer = Answer::Proceed;
    // With Proceed: the Range value to honour, a view into the request's
    // headers; empty means the whole file.
    std::string_view range_value;
};

PreconditionOutcome evaluate_preconditions(const PreconditionInput& in);

}  // namespace fileserver
