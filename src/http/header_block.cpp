#include "http/header_block.hpp"

#include <cstring>

#include "common/trim.hpp"
#include "http/header_tokens.hpp"

namespace http {
namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// A physical line without its LF and the CR right before it.
std::string_view strip_line_end(std::string_view line_with_lf) {
    line_with_lf.remove_suffix(1);
    if (!line_with_lf.empty() && line_with_lf.back() == '\r') line_with_lf.remove_suffix(1);
    return line_with_lf;
}

}  // namespace

void HeaderBlockParser::reset(HeaderMap* out) {
    out_ = out;
    partial_.clear();
    logical_.clear();
    first_line_ = true;
    have_pending_ = false;
}

void HeaderBlockParser::begin_logical_line(std::string_view physical) {
    logical_.assign(common::trim_blanks(physical));
    have_pending_ = true;
}

void HeaderBlockParser::continue_logical_line(std::string_view physical) {
    logical_.push_back(' ');
    logical_.append(common::trim_blanks(physical));
}

bool HeaderBlockParser::finish_logical_line() {
    have_pending_ = false;
    std::string_view line = logical_;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    // White space before the colon stays in the name and so makes it invalid:
    // "Transfer-Encoding : chunked" is the framing field to some readers and
    // an unknown field to others. A name cut by a fold ("X\r\n : v") is
    // caught the same way, since the join puts a space before the colon.
    const std::string_view name = line.substr(0, colon);
    if (name.empty()) return true;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && is_blank(value.front()))
        value.remove_prefix(1);
    char key_buf[128];
    if (name.size() <= sizeof key_buf) {
        std::memcpy(key_buf, name.data(), name.size());
        std::string_view key(key_buf, name.size());
        canonicalize_header_key_in_place(key_buf, name.size());
        out_->add(key, value);
    } else {
        out_->add(canonical_header_key(name), value);
    }
    return true;
}

HeaderBlockParser::Status HeaderBlockParser::feed(std::string_view input, bool eof,
                                                  std::size_t& consumed) {
    consumed = 0;
    for (;;) {
        std::string_view rest = input.substr(consumed);
        // At the start of a physical line with a logical line pending, one
        // byte decides whether the pending line is complete.
        if (have_pending_ && partial_.empty()) {
            if (rest.empty()) {
                if (eof) return Status::Fail;
                return Status::NeedMore;
            }
            if (!is_blank(rest.front()) && !finish_logical_line()) return Status::Fail;
        }
        const char* lf = static_cast<const char*>(std::memchr(rest.data(), '\n', rest.size()));
        std::string_view physical;
        if (lf == nullptr) {
            if (!eof) {
                partial_.append(rest);
                consumed = input.size();
                return Status::NeedMore;
            }
            // Input ended inside the block (a line cut short counts as a
            // line, but the block can then never end properly).
            return Status::Fail;
        }
        std::size_t line_len = static_cast<std::size_t>(lf - rest.data()) + 1;
        consumed += line_len;
        if (!partial_.empty()) {
            partial_.append(rest.substr(0, line_len));
            physical = strip_line_end(partial_);
        } else {
            physical = strip_line_end(rest.substr(0, line_len));
        }

        const bool first = first_line_;
        first_line_ = false;
        if (first && !physical.empty() && is_blank(physical.front())) return Status::Fail;
        if (have_pending_) {
            // Only a continuation line can reach here with a line pending.
            continue_logical_line(physical);
        } else if (physical.empty()) {
            partial_.clear();
            return Status::Done;
        } else {
            begin_logical_line(physical);
        }
        partial_.clear();
    }
}

bool parse_header_block(std::string_view block, HeaderMap& out) {
    HeaderBlockParser p;
    p.reset(&out);
    std::size_t used = 0;
    return p.feed(block, true, used) == HeaderBlockParser::Status::Done;
}

}  // namespace http
