#pragma once
// Content sniffing: a media type from the first bytes of a body when nothing
// else names one.

#include <cstddef>
#include <string_view>

namespace http {

// Only this many leading bytes are ever examined.
inline constexpr std::size_t kSniffLength = 512;

// The media type that the signature table gives bytes, or
// "application/octet-stream" when no signature matches. Never empty; the
// result points at static storage. Examines at most kSniffLength bytes and
// allocates nothing.
std::string_view sniff_media_type(std::string_view bytes);

}  // namespace http
