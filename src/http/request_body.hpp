#pragma once
// RequestBody: the state of one request's body stream. Reading goes through
// the connection (see body_reader.hpp); this record is the part the framing
// decision and the response writer look at.

#include <cstdint>

#include "http/chunked_decoder.hpp"

namespace http {

enum class BodyKind : std::uint8_t { Empty, LengthDelimited, Chunked };

struct RequestBody {
    BodyKind kind = BodyKind::Empty;
    std::int64_t remaining = 0;  // length-delimited: declared bytes not yet consumed
    ChunkedDecoder decoder;      // chunked: decoder state between reads
    bool saw_end = false;
    bool closed = false;
    bool ends_connection = false;
    bool failed = false;  // a read failed: the connection input is at an unknown place

    // Declared bytes not yet consumed; -1 for a chunked body.
    std::int64_t unread_size() const {
        if (kind == BodyKind::Chunked) return -1;
        return kind == BodyKind::LengthDelimited ? remaining : 0;
    }
    // True while the end has not been reached; an empty body never remains.
    bool remains() const { return kind != BodyKind::Empty && !saw_end; }
};

}  // namespace http
