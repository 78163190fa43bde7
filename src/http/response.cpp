#include "http/response.hpp"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>

#include "common/http_date.hpp"
#include "http/body_reader.hpp"
#include "http/header_tokens.hpp"
#include "http/sniffing.hpp"
#include "http/status_text.hpp"

namespace http {
namespace {

// An unread request body is skipped before the answer only up to this much;
// a larger one closes the connection instead.
constexpr std::int64_t skip_limit = drain_limit + 1;

// File bodies up to this size are read behind the header and sent with it
// rather than moved by sendfile: measured cheaper at 4 KiB, dearer at 8 KiB
// and above (a read into user memory then costs more than the page
// references of the file transfer).
constexpr std::int64_t small_body_limit = 4096;

std::optional<std::int64_t> parse_declared_length(std::string_view v) {
    if (v.empty()) return std::nullopt;
    if (v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    std::int64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
    return n;
}

// CR and LF inside a value become spaces; blanks at both ends go.
void append_clean_value(std::string& out, std::string_view v) {
    auto is_edge = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!v.empty() && is_edge(v.front()))
        v.remove_prefix(1);
    while (!v.empty() && is_edge(v.back()))
        v.remove_suffix(1);
    // Runs without a line break are copied whole: values are short and
    // almost never hold one.
    std::size_t run = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] != '\r' && v[i] != '\n') continue;
        out.append(v.substr(run, i - run));
        out.push_back(' ');
        run = i + 1;
    }
    out.append(v.substr(run));
}

}  // namespace

void HttpResponse::reset(HttpConnection& conn, HttpRequest& req) {
    conn_ = &conn;
    req_ = &req;
    handler_header_.clear();
    sent_header_.clear();
    status_ = 0;
    status_set_ = false;
    committed_ = false;
    chunked_ = false;
    body_len_ = 0;
    close_after_reply = false;
    body_limit_hit = false;
    handler_done = false;
    wrote_continue = false;
    continue_wrapped = false;
    continue_saw_end = false;
    declared_length = -1;
    written = 0;
}

bool HttpResponse::allows_body() const {
    return status_allows_body(status_);
}

void HttpResponse::set_status(int code) {
    if (status_set_) return;
    status_set_ = true;
    status_ = code;
    sent_header_ = handler_header_;
    if (auto n = parse_declared_length(sent_header_.first_value("Content-Length"))) {
        declared_length = *n;
    }
}

void HttpResponse::mark_body_too_large() {
    close_after_reply = true;
    body_limit_hit = true;
    if (!status_set_) handler_header_.set("Connection", "close");
}

common::Task<bool> HttpResponse::write_body(std::string_view bytes) {
    if (!status_set_) set_status(200);
    if (bytes.empty()) co_return true;
    if (!allows_body()) co_return false;
    written += static_cast<std::int64_t>(bytes.size());
    if (declared_length != -1 && written > declared_length) co_return false;
    while (bytes.size() > body_buffer_size - body_len_) {
        if (body_len_ == 0) co_return co_await send_piece(bytes);
        std::size_t n = body_buffer_size - body_len_;
        std::memcpy(body_buf_ + body_len_, bytes.data(), n);
        body_len_ = body_buffer_size;
        bytes.remove_prefix(n);
        if (!co_await flush_body_buffer()) co_return false;
    }
    std::memcpy(body_buf_ + body_len_, bytes.data(), bytes.size());
    body_len_ += bytes.size();
    co_return !conn_->write_failed();
}

common::Task<bool> HttpResponse::flush_body_buffer() {
    if (body_len_ == 0) co_return !conn_->write_failed();
    std::size_t n = body_len_;
    body_len_ = 0;
    co_return co_await send_piece(std::string_view(body_buf_, n));
}

common::Task<bool> HttpResponse::send_piece(std::string_view piece) {
    if (!committed_) co_await commit_header(piece);
    if (req_->method == "HEAD") co_return true;
    if (chunked_) {
        char size_line[24];
        int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
        if (!co_await conn_->write(std::string_view(size_line, static_cast<std::size_t>(n)))) {
            co_return false;
        }
        if (!co_await conn_->write(piece)) co_return false;
        co_return co_await conn_->write("\r\n");
    }
    co_return co_await conn_->write(piece);
}

common::Task<std::int64_t> HttpResponse::copy_file(int file_fd, std::int64_t offset,
                                                   std::int64_t count,
                                                   std::string_view read_already) {
    if (!status_set_) set_status(200);
    // The file's bytes at a position: from what the caller read, when it did.
    auto read_at = [&](char* into, std::size_t want, std::int64_t at) -> ssize_t {
        if (read_already.empty()) return ::pread(file_fd, into, want, at);
        const auto from = static_cast<std::size_t>(at - offset);
        const std::size_t n = std::min(want, read_already.size() - from);
        std::memcpy(into, read_already.data() + from, n);
        return static_cast<ssize_t>(n);
    };
    std::int64_t copied = 0;
    char chunk[512];
    // Without a Content-Type the commit sniffs the first bytes, so they go
    // through the body buffer first.
    if (!handler_header_.contains("Content-Type") && !committed_ && written < 512) {
        std::int64_t want = std::min<std::int64_t>(512, count);
        ssize_t n = want > 0 ? read_at(chunk, static_cast<std::size_t>(want), offset) : 0;
        if (n <= 0) co_return 0;
        (void)co_await write_body(std::string_view(chunk, static_cast<std::size_t>(n)));
        copied += n;
        if (n < want) co_return copied;
    }
    (void)co_await flush_body_buffer();
    if (!committed_) co_await commit_header({});
    if (!chunked_ && allows_body() && req_->method != "HEAD") {
        // A small body is read behind the header and leaves with it in one
        // send; the kernel's file transfer costs more than the copy for it.
        const std::int64_t rest = count - copied;
        std::int64_t moved = 0;
        if (!read_already.empty()) {
            const std::string_view bytes = read_already.substr(static_cast<std::size_t>(copied),
                                                               static_cast<std::size_t>(rest));
            moved = co_await conn_->write(bytes) ? rest : 0;
        } else {
            moved = rest <= small_body_limit
                        ? co_await conn_->write_from_file(file_fd, offset + copied, rest)
                        : co_await conn_->send_file(file_fd, offset + copied, rest);
        }
        written += moved;
        co_return copied + moved;
    }
    if (!co_await conn_->flush()) co_return copied;
    // Chunked or bodiless: through the body path in bounded pieces.
    std::string piece;
    piece.resize(32768);
    while (copied < count) {
        std::size_t want = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(piece.size()), count - copied));
        ssize_t n = read_at(piece.data(), want, offset + copied);
        if (n <= 0) break;
        copied += n;
        if (!co_await write_body(std::string_view(piece.data(), static_cast<std::size_t>(n)))) {
            break;
        }
    }
    co_return copied;
}

common::Task<void> HttpResponse::finish_response() {
    handler_done = true;
    if (!status_set_) set_status(200);
    (void)co_await flush_body_buffer();
    if (!committed_) co_await commit_header({});
    if (chunked_) (void)co_await conn_->write("0\r\n\r\n");
    // With the next pipelined request already buffered, this answer waits
    // in the output buffer and leaves with the next ones; the connection
    // flushes before it reads or waits (HttpConnection::fill).
    if (conn_->buffered().empty()) (void)co_await conn_->flush();
}

common::Task<void> HttpResponse::commit_header(std::string_view first_piece) {
    committed_ = true;
    HeaderMap& h = sent_header_;
    HttpRequest& req = *req_;
    const bool is_head = req.method == "HEAD";
    const bool body_ok = allows_body();
    const bool v11 = req.version_at_least(1, 1);

    char length_text[24];
    std::string_view added_date, added_length, added_type, added_connection, added_te;

    // 1. Automatic length for a handler that finished within one piece.
    if (handler_done && body_ok && h.first_value("Content-Length").empty() &&
        (!is_head || !first_piece.empty())) {
        declared_length = static_cast<std::int64_t>(first_piece.size());
        auto [p, ec] =
            std::to_chars(length_text, length_text + sizeof length_text, declared_length);
        added_length = std::string_view(length_text, static_cast<std::size_t>(p - length_text));
    }
    // 2. HTTP/1.0 keep-alive, when the length is known and the request's
    // framing leaves the connection usable.
    if (req.keep_alive_10 && !req.framing_ends_connection &&
        (is_head || declared_length != -1 || !body_ok)) {
        if (!h.contains("Connection")) added_connection = "keep-alive";
    } else if (!v11 || req.close_token || req.framing_ends_connection) {
        close_after_reply = true;
    }
    // 3.
    if (h.first_value("Connection") == "close") close_after_reply = true;
    // 4. A "100-continue" body the handler did not read to its end.
    if (continue_wrapped && !continue_saw_end) close_after_reply = true;
    // 5. Skip an unread request body so the next request can be read.
    if (req.content_length != 0 && !close_after_reply) {
        bool discard = false;
        bool too_large = false;
        if (continue_wrapped) {
            discard = wrote_continue;
        } else if (req.body.kind != BodyKind::Empty) {
            if (req.body.closed) {
                if (!req.body.saw_end) close_after_reply = true;
            } else if (req.body.unread_size() >= drain_limit) {
                too_large = true;
            } else {
                discard = true;
            }
        } else {
            discard = true;
        }
        if (discard) {
            BodyDiscard d = co_await discard_body(*conn_, req, skip_limit);
            if (d.was_closed) {
                // nothing to do
            } else if (d.bytes >= skip_limit) {
                too_large = true;
            } else if (d.reached_end) {
                req.body.closed = true;
            } else {
                close_after_reply = true;
            }
        }
        if (too_large) {
            mark_body_too_large();
            h.remove("Connection");
            added_connection = "close";
        }
    }
    // 6. Sniffed type, or the fields a bodiless status must not carry.
    if (body_ok) {
        if (!h.contains("Content-Type") && !first_piece.empty()) {
            added_type = http::sniff_media_type(first_piece);
        }
    } else {
        if (status_ == 304) h.remove("Content-Type");
        h.remove("Content-Length");
        h.remove("Transfer-Encoding");
    }
    // 7.
    if (!h.contains("Date")) added_date = common::current_http_date();
    // 8. Framing.
    if (!is_head && body_ok) {
        if (declared_length != -1) {
            h.remove("Transfer-Encoding");
        } else if (v11) {
            chunked_ = true;
            added_te = "chunked";
        } else {
            close_after_reply = true;
            h.remove("Transfer-Encoding");
        }
        if (chunked_) h.remove("Content-Length");
    }
    // 9. Announce the close.
    if (close_after_reply && !header_has_token(h.first_value("Connection"), "close")) {
        h.remove("Connection");
        if (v11) added_connection = "close";
    }

    // 10. Status line, handler fields in byte order, added fields, blank line.
    std::string& out = head_scratch_;
    out.clear();
    out.append(v11 ? "HTTP/1.1 " : "HTTP/1.0 ");
    std::string_view reason = status_text(status_);
    if (!reason.empty()) {
        char code[12];
        auto [p, ec] = std::to_chars(code, code + sizeof code, status_);
        out.append(code, static_cast<std::size_t>(p - code));
        out.push_back(' ');
        out.append(reason);
        out.append("\r\n");
    } else {
        char line[64];
        int n = std::snprintf(line, sizeof line, "%03d status code %d\r\n", status_, status_);
        out.append(line, static_cast<std::size_t>(n));
    }
    h.sorted_keys(key_scratch_);
    for (std::string_view key : key_scratch_) {
        h.for_each_value(key, [&](std::string_view value) {
            out.append(key);
            out.append(": ");
            append_clean_value(out, value);
            out.append("\r\n");
        });
    }
    auto added = [&](std::string_view name, std::string_view value) {
        if (value.empty()) return;
        out.append(name);
        out.append(": ");
        out.append(value);
        out.append("\r\n");
    };
    added("Date", added_date);
    added("Content-Length", added_length);
    added("Content-Type", added_type);
    added("Connection", added_connection);
    added("Transfer-Encoding", added_te);
    out.append("\r\n");
    (void)co_await conn_->write(out);
}

}  // namespace http
