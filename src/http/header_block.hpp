#pragma once
// HeaderBlockParser: the field lines of a request head or a chunked trailer,
// fed incrementally. Physical lines are joined with their continuation lines
// (lines that begin with a space or a tab) into logical lines; a logical line
// is only complete once the first byte of the next line shows it is not
// continued, so the parser may ask for one more byte before it decides.
//
// The parser holds no bytes of its own: each line is built straight in the
// header map's pending bytes (see HeaderMap) as it arrives, trimmed there and
// committed as a field, so every byte of the block is copied once and looked
// at once, however the input is cut.

#include <cstddef>
#include <string_view>

#include "http/header_map.hpp"

namespace http {

class HeaderBlockParser {
public:
    enum class Status { NeedMore, Done, Fail };

    void reset(HeaderMap* out);
    // Consumes bytes of input (all of it when a line is incomplete: the
    // unfinished line is kept in the map, so a caller's buffer never fills
    // up). eof: no more bytes will come. consumed is set to the bytes used.
    Status feed(std::string_view input, bool eof, std::size_t& consumed);

private:
    void begin_physical_line(char first_byte);
    bool end_physical_line(bool trim_pending, bool cr_may_be_pending);
    bool finish_logical_line();

    HeaderMap* out_ = nullptr;
    // Where the current physical line's bytes begin among the pending ones.
    std::size_t line_begin_ = 0;
    bool first_line_ = true;
    bool first_line_blank_ = false;  // the block began with a space or a tab
    bool have_pending_ = false;      // a logical line waits to see whether it goes on
    bool in_line_ = false;           // inside a physical line whose LF has not come
    bool continuing_ = false;        // the current physical line continues the logical one
    bool skipping_blanks_ = false;   // its leading spaces and tabs are still being dropped
};

// Parses a complete block (field lines and the empty line that ends it).
bool parse_header_block(std::string_view block, HeaderMap& out);

}  // namespace http
