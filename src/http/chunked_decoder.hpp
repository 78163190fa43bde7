#pragma once
// ChunkedDecoder: a resumable decoder of the chunked transfer coding of a
// request body, from the first chunk-size line through the trailer.
//
// The decoder owns no buffer. The caller hands it the bytes it has now
// (contiguous, starting where the previous step stopped consuming) and the
// decoder says how many it consumed and whether a slice of them is body data
// or the trailer block. NeedMore with nothing consumed means: call again with
// at least one more byte appended behind the same start (the caller compacts
// its buffer and reads). A chunk-size line never needs more than 4096 bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace http {

class ChunkedDecoder {
public:
    enum class Status : std::uint8_t {
        NeedMore,  // more input is needed to make progress
        Data,      // input[data_offset, data_offset + data_len) is body data
        Trailer,   // input[data_offset, data_offset + data_len) is the trailer block,
                   // field lines ending in CR LF CR LF; parse it as a header block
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

    // Lengths the coding itself bounds.
    static constexpr std::size_t max_size_line = 4096;  // a line this long (with its LF) fails
    static constexpr std::size_t max_hex_digits = 16;
    static constexpr std::size_t trailer_window = 4096;

private:
    enum class State : std::uint8_t { SizeLine, Data, DataCrLf, Trailer, Done, Failed };
    State state_ = State::SizeLine;
    std::uint64_t chunk_left_ = 0;
};

}  // namespace http
