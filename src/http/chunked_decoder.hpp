#pragma once
// ChunkedDecoder: a resumable decoder of the chunked transfer coding of a
// request body, from the first chunk-size line through the trailer.
//
// The decoder owns no buffer. The caller hands it the bytes it has now
// (contiguous, starting where the previous step stopped consuming) and the
// decoder says how many it consumed and whether a slice of them is body data
// or the trailer block. NeedMore means the bytes left after the consumed ones
// are not enough to go on: drop the consumed bytes, append at least one more
// byte behind the rest (the caller compacts its buffer and reads) and call
// again. Neither a chunk-size line nor the trailer ever needs more than 4096
// bytes at once, so a 4096-byte input buffer always suffices.
//
// Error is final: every later step reports it again. After End every step
// reports End and consumes nothing.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace http {

class ChunkedDecoder {
public:
    enum class Status : std::uint8_t {
        NeedMore,  // more input is needed to make progress
        Data,      // input[data_offset, data_offset + data_len) is body data
        Trailer,   // input[data_offset, data_offset + data_len) is the trailer block:
                   // its field lines, each ended by CR LF, through the empty
                   // line that ends it; parse it as a header block. The next
                   // step reports End.
        End,       // the body ended cleanly (last chunk and an empty trailer, or
                   // after a Trailer step)
        Error,     // malformed coding, or input ended too soon
    };
    struct Step {
        Status status = Status::NeedMore;
        std::size_t consumed = 0;
        std::size_t data_offset = 0;
        std::size_t data_len = 0;
    };

    // input: the bytes available now; input_ended: no more bytes will come.
    Step step(std::string_view input, bool input_ended);

    bool finished() const { return state_ == State::Done; }
    // True once the last chunk was read and the trailer is being looked for,
    // and still true after a failure there (a trailer fault makes the body
    // unusable, unlike a fault in the chunks).
    bool in_trailer() const { return reached_trailer_ && state_ != State::Done; }

    // Lengths the coding itself bounds.
    static constexpr std::size_t max_size_line = 4096;  // a line this long (with its LF) fails
    static constexpr std::size_t max_hex_digits = 16;
    static constexpr std::size_t trailer_window = 4096;

private:
    enum class State : std::uint8_t { SizeLine, Data, DataCrLf, Trailer, Done, Failed };
    std::uint64_t chunk_left_ = 0;
    State state_ = State::SizeLine;
    bool reached_trailer_ = false;
    // Leading trailer bytes an earlier step found sound (below trailer_window).
    std::uint16_t trailer_scanned_ = 0;
};

}  // namespace http
