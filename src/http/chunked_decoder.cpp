#include "http/chunked_decoder.hpp"

#include <algorithm>

namespace http {
namespace {

constexpr int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Bytes a chunk-size line may not carry before its CR LF: a CR, an LF, any
// other control byte but HTAB, and DEL. A reader in front of the server that
// ended the line at a lone LF or CR, or stopped at a control byte, would read
// a different body and take the rest for a request of its own.
constexpr bool is_size_line_fault(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7F;
}

// The size in a chunk-size line (LF included). The line must end in CR LF;
// trailing spaces and tabs go next, then everything from the first ";" on:
// an extension is ignored whatever its syntax once it holds no control byte,
// but white space before the ";" is not allowed.
bool parse_size_line(std::string_view line, std::uint64_t& size) {
    if (!line.ends_with("\r\n")) return false;
    line.remove_suffix(2);
    for (char c : line) {
        if (is_size_line_fault(c)) return false;
    }
    while (!line.empty() && is_blank(line.back()))
        line.remove_suffix(1);
    line = line.substr(0, line.find(';'));
    if (line.size() > ChunkedDecoder::max_hex_digits) return false;
    std::uint64_t v = 0;
    for (char c : line) {
        const int d = hex_value(c);
        if (d < 0) return false;
        v = v << 4 | static_cast<std::uint64_t>(d);
    }
    size = v;  // an empty remainder is the last chunk
    return true;
}

// A trailer line holds no control byte but HTAB and ends in CR LF: a CR
// not followed by LF, an LF not preceded by CR, another control byte or
// DEL is a fault, for the same reason as in a chunk-size line. With every
// line ended by CR LF, the block's empty line is the first CR LF CR LF.
struct TrailerScan {
    enum class Outcome : std::uint8_t { Ended, Unfinished, Fault };
    Outcome outcome;
    std::size_t length;  // Ended: the block's length; Unfinished: the bytes judged so far
};

// Scans text (the trailer so far, its first byte not a line's CR LF) from
// `from`, a count of bytes already judged by an earlier scan.
TrailerScan scan_trailer(std::string_view text, std::size_t from) {
    using Outcome = TrailerScan::Outcome;
    for (std::size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r') {
            if (i + 1 == text.size()) return {Outcome::Unfinished, i};  // the LF may follow
            if (text[i + 1] != '\n') return {Outcome::Fault, i};
            ++i;
            if (i >= 3 && text[i - 2] == '\n' && text[i - 3] == '\r') {
                return {Outcome::Ended, i + 1};
            }
            continue;
        }
        if (is_size_line_fault(c)) return {Outcome::Fault, i};
    }
    return {Outcome::Unfinished, text.size()};
}

}  // namespace

ChunkedDecoder::Step ChunkedDecoder::step(std::string_view input, bool input_ended) {
    std::size_t pos = 0;
    // Not enough bytes after pos: wait for more, or fail when none will come.
    const auto short_of_input = [&]() -> Step {
        if (input_ended) {
            state_ = State::Failed;
            return {Status::Error, pos, 0, 0};
        }
        return {Status::NeedMore, pos, 0, 0};
    };
    const auto fail = [&]() -> Step {
        state_ = State::Failed;
        return {Status::Error, pos, 0, 0};
    };

    for (;;) {
        const std::string_view avail = input.substr(pos);
        switch (state_) {
            case State::SizeLine: {
                // A line of max_size_line bytes or more, LF included, fails, so
                // the LF must lie within the first max_size_line - 1 bytes.
                const std::string_view window = avail.substr(0, max_size_line - 1);
                const std::size_t lf = window.find('\n');
                if (lf == std::string_view::npos) {
                    if (window.size() == max_size_line - 1) return fail();
                    return short_of_input();
                }
                std::uint64_t size = 0;
                if (!parse_size_line(window.substr(0, lf + 1), size)) return fail();
                pos += lf + 1;
                chunk_left_ = size;
                state_ = size == 0 ? State::Trailer : State::Data;
                reached_trailer_ = size == 0;
                continue;
            }
            case State::Data: {
                if (avail.empty()) return short_of_input();
                const std::size_t take =
                    static_cast<std::size_t>(std::min<std::uint64_t>(chunk_left_, avail.size()));
                chunk_left_ -= take;
                if (chunk_left_ == 0) state_ = State::DataCrLf;
                return {Status::Data, pos + take, pos, take};
            }
            case State::DataCrLf:
                // Fail on the first wrong byte rather than waiting for a second.
                if (!avail.empty() && avail[0] != '\r') return fail();
                if (avail.size() < 2) return short_of_input();
                if (avail[1] != '\n') return fail();
                pos += 2;
                state_ = State::SizeLine;
                continue;
            case State::Trailer: {
                if (avail.size() < 2) return short_of_input();
                if (avail.starts_with("\r\n")) {
                    state_ = State::Done;
                    return {Status::End, pos + 2, 0, 0};
                }
                // The whole trailer must fit in one input buffer. Bytes judged
                // by an earlier step are not scanned again: the trailer starts
                // where the caller's input starts once a step stopped in it.
                const std::string_view window = avail.substr(0, trailer_window);
                const TrailerScan scan = scan_trailer(window, trailer_scanned_);
                switch (scan.outcome) {
                    case TrailerScan::Outcome::Fault:
                        return fail();
                    case TrailerScan::Outcome::Unfinished:
                        if (window.size() == trailer_window) return fail();
                        trailer_scanned_ = static_cast<std::uint16_t>(scan.length);
                        return short_of_input();
                    case TrailerScan::Outcome::Ended:
                        break;
                }
                state_ = State::Done;
                return {Status::Trailer, pos + scan.length, pos, scan.length};
            }
            case State::Done:
                return {Status::End, pos, 0, 0};
            case State::Failed:
                return {Status::Error, pos, 0, 0};
        }
    }
}

}  // namespace http
