// Decodes arbitrary bytes as a chunked body, once in one piece and once
// through a connection-like 4096-byte buffer refilled in pieces of varying
// size, and requires the same outcome from both.
//
// Input: the first byte seeds the piece sizes; the rest is the wire.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/chunked_decoder.hpp"

namespace {

using Status = http::ChunkedDecoder::Status;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "chunked_decoder_fuzz: %s\n", what);
    std::abort();
}

struct Outcome {
    bool ended_cleanly = false;
    std::string data;
    std::string trailer;
    std::size_t used = 0;  // wire bytes the body took
    bool operator==(const Outcome&) const = default;
};

// piece_seed 0 hands everything over at once; otherwise pieces of 1 to
// about 64 bytes, into a buffer that never holds more than 4096.
Outcome decode(std::string_view wire, unsigned piece_seed) {
    http::ChunkedDecoder d;
    Outcome out;
    std::string buf;
    std::size_t fed = 0;
    std::uint32_t rng = piece_seed * 2654435761u + 1;
    auto refill = [&] {
        std::size_t n = wire.size() - fed;
        if (piece_seed != 0) {
            rng = rng * 1103515245u + 12345u;
            n = std::min<std::size_t>({n, 1 + (rng >> 16) % 64, 4096 - buf.size()});
        }
        buf.append(wire.substr(fed, n));
        fed += n;
    };
    refill();
    for (;;) {
        const bool ended = fed == wire.size();
        const http::ChunkedDecoder::Step s = d.step(buf, ended);
        if (s.consumed > buf.size() || s.data_offset + s.data_len > s.consumed) {
            fail("step reaches past its input");
        }
        const std::string_view slice = std::string_view(buf).substr(s.data_offset, s.data_len);
        out.used += s.consumed;
        switch (s.status) {
            case Status::Data:
                if (s.data_len == 0) fail("empty data step");
                out.data.append(slice);
                break;
            case Status::Trailer:
                if (!slice.ends_with("\r\n\r\n"))
                    fail("trailer block does not end in an empty line");
                out.trailer.append(slice);
                break;
            case Status::End:
                if (!d.finished()) fail("End without finished()");
                if (d.step(std::string_view(buf).substr(s.consumed), ended).status != Status::End) {
                    fail("End is not final");
                }
                out.ended_cleanly = true;
                return out;
            case Status::Error:
                out.used = 0;  // how far a failed body got is of no interest
                return out;
            case Status::NeedMore:
                if (ended) fail("NeedMore after the input ended");
                if (buf.size() - s.consumed == 4096) fail("NeedMore with a full buffer");
                break;
        }
        buf.erase(0, s.consumed);
        if (s.status == Status::NeedMore || buf.empty()) refill();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view wire(reinterpret_cast<const char*>(data) + 1, size - 1);
    const Outcome whole = decode(wire, 0);
    const Outcome pieces = decode(wire, data[0] | 1u);
    if (!(whole == pieces)) fail("outcome depends on how the input was split");
    return 0;
}
