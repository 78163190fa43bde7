#pragma once
// Reading the dates that clients send in If-Modified-Since, If-Unmodified-Since
// and If-Range. Three forms are accepted, tried in this order, and the first
// that matches the whole text wins:
//
//   Sun, 06 Nov 1994 08:49:37 GMT     preferred form, always UTC
//   Sunday, 06-Nov-94 08:49:37 GMT    obsolete form; 69-99 are 19xx, 00-68 20xx
//   Sun Nov  6 08:49:37 1994          asctime() form, taken as UTC
//
// Day and month names are English and matched without regard to ASCII case;
// the day name is checked for validity only, never against the date. Every
// space of a form matches one or more spaces (0x20 only). The hour has one or
// two digits, minute and second exactly two; the second may carry a fraction
// (".5"), kept to the nanosecond (further digits are accepted and dropped).
// The day must exist in its month and year. Nothing may follow the last field,
// and the text is not trimmed.
//
// Zones in the obsolete form: "GMT" and "UTC" (upper case) mean UTC; any other
// zone makes the date unusable. Guessing an offset for "PST" or "CEST" could
// turn a stale copy into a "not modified" answer, while refusing the date only
// costs a full response.

#include <optional>
#include <string_view>

#include "fileserver/file_time.hpp"

namespace fileserver {

// The instant the text denotes, with set == true; nullopt when no form matches.
std::optional<FileTime> parse_http_date(std::string_view text);

}  // namespace fileserver
