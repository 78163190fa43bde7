#include "http/header_block.hpp"

#include <cstring>

#include "http/char_classes.hpp"

namespace http {
namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// The canonical form of a name made only of token characters, written over
// it: upper case first and after every "-", lower case elsewhere.
void canonicalize_token_name(std::span<char> name) {
    bool upper = true;
    for (char& c : name) {
        const bool letter = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
        if (letter) c = upper ? static_cast<char>(c & ~0x20) : static_cast<char>(c | 0x20);
        upper = c == '-';
    }
}

}  // namespace

void HeaderBlockParser::reset(HeaderMap* out) {
    out_ = out;
    out_->truncate_pending(0);
    line_begin_ = 0;
    first_line_ = true;
    first_line_blank_ = false;
    have_pending_ = false;
    in_line_ = false;
    continuing_ = false;
    skipping_blanks_ = false;
}

bool HeaderBlockParser::finish_logical_line() {
    have_pending_ = false;
    const std::span<char> line = out_->pending();
    // A name is nearly always made of token bytes, and a colon is not one:
    // one pass finds the colon and tells whether the name is a token.
    std::size_t colon = 0;
    while (colon < line.size() && is_token_char(line[colon]))
        ++colon;
    const bool token_name = colon < line.size() && line[colon] == ':';
    if (!token_name) {
        const void* colon_at = std::memchr(line.data() + colon, ':', line.size() - colon);
        if (colon_at == nullptr) return false;
        colon = static_cast<std::size_t>(static_cast<const char*>(colon_at) - line.data());
    }
    // White space before the colon stays in the name and so makes it invalid:
    // "Transfer-Encoding : chunked" is the framing field to some readers and
    // an unknown field to others. A name cut by a fold ("X\r\n : v") is
    // caught the same way, since the join puts a space before the colon.
    if (colon == 0) {
        out_->truncate_pending(0);
        return true;
    }
    std::size_t value_at = colon + 1;
    while (value_at < line.size() && is_blank(line[value_at]))
        ++value_at;
    // Any other name stays as received.
    if (token_name) canonicalize_token_name(line.first(colon));
    out_->commit_pending(colon, value_at, token_name);
    return true;
}

void HeaderBlockParser::begin_physical_line(char first_byte) {
    const bool blank = is_blank(first_byte);
    first_line_blank_ = first_line_ && blank;
    // Only a continuation can begin with a blank once a field line came.
    continuing_ = have_pending_ && blank;
    if (continuing_) {
        out_->append_pending(" ");
        skipping_blanks_ = true;
    }
    line_begin_ = out_->pending_size();
    in_line_ = true;
}

bool HeaderBlockParser::end_physical_line(bool trim_pending, bool cr_may_be_pending) {
    in_line_ = false;
    skipping_blanks_ = false;
    // The last piece came trimmed; when nothing of it was left, the CR before
    // the LF and trailing blanks may still be among the bytes fed earlier.
    if (trim_pending) {
        std::span<char> p = out_->pending();
        std::size_t end = p.size();
        if (cr_may_be_pending && end > line_begin_ && p[end - 1] == '\r') --end;
        while (end > line_begin_ && is_blank(p[end - 1]))
            --end;
        out_->truncate_pending(end);
    }
    const std::size_t end = out_->pending_size();
    const bool first = first_line_;
    first_line_ = false;
    if (first && first_line_blank_) return false;
    if (!continuing_) have_pending_ = end > 0;
    return true;
}

HeaderBlockParser::Status HeaderBlockParser::feed(std::string_view input, bool eof,
                                                  std::size_t& consumed) {
    consumed = 0;
    for (;;) {
        std::string_view rest = input.substr(consumed);
        if (!in_line_) {
            // At the start of a physical line one byte decides whether a
            // pending logical line is complete.
            if (rest.empty()) return eof ? Status::Fail : Status::NeedMore;
            if (have_pending_ && !is_blank(rest.front()) && !finish_logical_line()) {
                return Status::Fail;
            }
            // The empty line that ends the block, nearly always at hand
            // whole: no search for its end and no line to trim.
            const std::size_t empty_line = rest.front() == '\n'       ? 1
                                           : rest.starts_with("\r\n") ? 2
                                                                      : 0;
            if (empty_line != 0) {
                consumed += empty_line;
                first_line_ = false;
                return Status::Done;
            }
            begin_physical_line(rest.front());
        }
        const char* lf =
            rest.empty() ? nullptr
                         : static_cast<const char*>(std::memchr(rest.data(), '\n', rest.size()));
        const std::string_view raw =
            lf == nullptr ? rest : rest.substr(0, static_cast<std::size_t>(lf - rest.data()));
        std::string_view piece = raw;
        if (skipping_blanks_) {
            while (!piece.empty() && is_blank(piece.front()))
                piece.remove_prefix(1);
            if (!piece.empty()) skipping_blanks_ = false;
        }
        if (lf == nullptr) {
            out_->append_pending(piece);
            // Input ended inside the block (a line cut short counts as a
            // line, but the block can then never end properly).
            if (eof) return Status::Fail;
            consumed = input.size();
            return Status::NeedMore;
        }
        // The line without its LF, the CR right before it, and trailing
        // blanks, trimmed here while the bytes are at hand.
        if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
        while (!piece.empty() && is_blank(piece.back()))
            piece.remove_suffix(1);
        out_->append_pending(piece);
        consumed += raw.size() + 1;
        if (!end_physical_line(piece.empty(), raw.empty())) return Status::Fail;
        // An empty line where a field line would begin ends the block.
        if (!continuing_ && !have_pending_) return Status::Done;
    }
}

bool parse_header_block(std::string_view block, HeaderMap& out) {
    HeaderBlockParser p;
    p.reset(&out);
    std::size_t used = 0;
    return p.feed(block, true, used) == HeaderBlockParser::Status::Done;
}

}  // namespace http
