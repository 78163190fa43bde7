#pragma once
// HeaderBlockParser: the field lines of a request head or a chunked trailer,
// fed incrementally. Physical lines are joined with their continuation lines
// (lines that begin with a space or a tab) into logical lines; a logical line
// is only complete once the first byte of the next line shows it is not
// continued, so the parser may ask for one more byte before it decides.

#include <cstddef>
#include <string>
#include <string_view>

#include "http/header_map.hpp"

namespace http {

class HeaderBlockParser {
public:
    enum class Status { NeedMore, Done, Fail };

    void reset(HeaderMap* out);
    // Consumes bytes of input (all of it when a line is incomplete: the parser
    // keeps the partial line itself, so a caller's buffer never fills up).
    // eof: no more bytes will come. consumed is set to the bytes used.
    Status feed(std::string_view input, bool eof, std::size_t& consumed);
    std::size_t retained_bytes() const { return partial_.capacity() + logical_.capacity(); }

private:
    bool finish_logical_line();
    void begin_logical_line(std::string_view physical);
    void continue_logical_line(std::string_view physical);

    HeaderMap* out_ = nullptr;
    std::string partial_;  // bytes of an unfinished physical line
    std::string logical_;  // the pending logical line
    bool first_line_ = true;
    bool have_pending_ = false;
};

// Parses a complete block (field lines and the empty line that ends it).
bool parse_header_block(std::string_view block, HeaderMap& out);

}  // namespace http
