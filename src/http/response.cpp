#include "http/response.hpp"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

#include "common/decimal.hpp"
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
    if (v.starts_with('+')) v.remove_prefix(1);
    const std::optional<std::uint64_t> n =
        common::parse_decimal(v, std::numeric_limits<std::int64_t>::max());
    if (!n) return std::nullopt;
    return static_cast<std::int64_t>(*n);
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
    stage_ = Stage::Open;
    chunked_ = false;
    body_len_ = 0;
    close_after_reply = false;
    handler_done = false;
    continue_state = ContinueState::NotAsked;
    declared_length = -1;
    written = 0;
}

bool HttpResponse::allows_body() const {
    return status_allows_body(status_);
}

void HttpResponse::set_status(int code) {
    if (stage_ != Stage::Open) return;
    stage_ = Stage::StatusSet;
    status_ = code;
    sent_header_ = handler_header_;
    if (auto n = parse_declared_length(sent_header_.first_value("Content-Length"))) {
        declared_length = *n;
    }
}

void HttpResponse::mark_body_too_large() {
    close_after_reply = true;
    if (!status_set()) handler_header_.set("Connection", "close");
}

common::Task<bool> HttpResponse::write_body(std::string_view bytes) {
    if (!status_set()) set_status(200);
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
    if (!committed()) co_await commit_header(piece);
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
    if (!status_set()) set_status(200);
    // The file's bytes at a position: from what the caller read, when it did.
    auto read_at = [&](char* into, std::size_t want, std::int64_t at) -> ssize_t {
        if (read_already.empty()) return ::pread(file_fd, into, want, at);
        const auto from = static_cast<std::size_t>(at - offset);
        const std::size_t n = std::min(want, read_already.size() - from);
        std::memcpy(into, read_already.data() + from, n);
        return static_cast<ssize_t>(n);
    };
    std::int64_t copied = 0;
    constexpr auto sniff_length = static_cast<std::int64_t>(kSniffLength);
    char chunk[kSniffLength];
    // Without a Content-Type the commit sniffs the first bytes, so they go
    // through the body buffer first.
    if (!handler_header_.contains("Content-Type") && !committed() && written < sniff_length) {
        std::int64_t want = std::min(sniff_length, count);
        ssize_t n = want > 0 ? read_at(chunk, static_cast<std::size_t>(want), offset) : 0;
        if (n <= 0) co_return 0;
        (void)co_await write_body(std::string_view(chunk, static_cast<std::size_t>(n)));
        copied += n;
        if (n < want) co_return copied;
    }
    (void)co_await flush_body_buffer();
    if (!committed()) co_await commit_header({});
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
    if (!status_set()) set_status(200);
    (void)co_await flush_body_buffer();
    if (!committed()) co_await commit_header({});
    if (chunked_) (void)co_await conn_->write("0\r\n\r\n");
    // With the next pipelined request already buffered, this answer waits
    // in the output buffer and leaves with the next ones; the connection
    // flushes before it reads or waits (HttpConnection::fill).
    if (conn_->buffered().empty()) (void)co_await conn_->flush();
}

ResponseFacts HttpResponse::connection_facts(UnreadBody body) const {
    ResponseFacts facts;
    facts.close_requested = close_after_reply;
    facts.allows_body = allows_body();
    facts.length_known = declared_length != -1;
    if (sent_header_.contains("Connection")) {
        std::string_view first = sent_header_.first_value("Connection");
        facts.connection_field = first == "close"                   ? ConnectionField::Close
                                 : header_has_token(first, "close") ? ConnectionField::ListsClose
                                                                    : ConnectionField::Other;
    }
    facts.body = body;
    return facts;
}

bool HttpResponse::body_cut_short() const {
    return req_->method != "HEAD" && declared_length != -1 && allows_body() &&
           written != declared_length;
}

UnreadBody HttpResponse::unread_body() const {
    const RequestBody& body = req_->body;
    switch (continue_state) {
        case ContinueState::NotAsked:
            break;
        case ContinueState::Pending:
        case ContinueState::Sent:
            return UnreadBody::AwaitingContinue;
        case ContinueState::BodyEnded:
            return req_->content_length != 0 ? UnreadBody::Small : UnreadBody::None;
    }
    if (req_->content_length == 0) return UnreadBody::None;
    if (body.kind == BodyKind::Empty) return UnreadBody::Small;
    if (body.closed) return body.saw_end ? UnreadBody::None : UnreadBody::Lost;
    return body.unread_size() >= drain_limit ? UnreadBody::TooLarge : UnreadBody::Small;
}

// Reads past the rest of a small body (never through the "100-continue"
// wrapper, so no interim answer goes out now) so that the next request can
// be read.
common::Task<UnreadBody> HttpResponse::skip_unread_body() {
    BodyDiscard d = co_await discard_body(*conn_, *req_, skip_limit);
    if (d.was_closed) co_return UnreadBody::None;
    if (d.bytes >= skip_limit) co_return UnreadBody::TooLarge;
    if (!d.reached_end) co_return UnreadBody::Lost;
    req_->body.closed = true;
    co_return UnreadBody::None;
}

common::Task<void> HttpResponse::commit_header(std::string_view first_piece) {
    stage_ = Stage::Committed;
    AddedFields added;
    // A handler that finished within one piece has its length counted.
    char length_text[24];
    if (handler_done && allows_body() && sent_header_.first_value("Content-Length").empty() &&
        (req_->method != "HEAD" || !first_piece.empty())) {
        declared_length = static_cast<std::int64_t>(first_piece.size());
        auto [p, ec] =
            std::to_chars(length_text, length_text + sizeof length_text, declared_length);
        added.length = std::string_view(length_text, static_cast<std::size_t>(p - length_text));
    }
    const RequestFacts asked = request_facts(*req_);
    ConnectionDecision decision = decide_connection(asked, connection_facts(unread_body()));
    if (decision.skip_body) {
        decision = decide_connection(asked, connection_facts(co_await skip_unread_body()));
    }
    close_after_reply = !decision.keep;
    settle_fields(first_piece, decision, added);
    serialise_head(added);
    (void)co_await conn_->write(head_scratch_);
}

// Edits the handler's fields for what the status and the framing allow, and
// chooses the fields the server adds.
void HttpResponse::settle_fields(std::string_view first_piece, ConnectionDecision decision,
                                 AddedFields& added) {
    HeaderMap& h = sent_header_;
    const bool body_ok = allows_body();
    if (decision.drop_connection_field) h.remove("Connection");
    static constexpr std::string_view announced[] = {"", "keep-alive", "close"};
    added.connection = announced[static_cast<std::size_t>(decision.announce)];
    if (body_ok) {
        if (!h.contains("Content-Type") && !first_piece.empty()) {
            added.type = http::sniff_media_type(first_piece);
        }
    } else {
        if (status_ == 304) h.remove("Content-Type");
        h.remove("Content-Length");
        h.remove("Transfer-Encoding");
    }
    if (!h.contains("Date")) added.date = common::current_http_date();
    if (req_->method == "HEAD" || !body_ok) return;
    if (declared_length == -1 && req_->version_at_least(1, 1)) {
        chunked_ = true;
        added.transfer_encoding = "chunked";
        h.remove("Content-Length");
    } else {
        // The length frames the body, or (HTTP/1.0 without one) the close
        // the decision chose does.
        h.remove("Transfer-Encoding");
    }
}

// Status line, the handler's fields in byte order of their names, the added
// fields, the blank line.
void HttpResponse::serialise_head(const AddedFields& added) {
    std::string& out = head_scratch_;
    out.clear();
    out.append(req_->version_at_least(1, 1) ? "HTTP/1.1 " : "HTTP/1.0 ");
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
    sent_header_.sorted_keys(key_scratch_);
    for (std::string_view key : key_scratch_) {
        sent_header_.for_each_value(key, [&](std::string_view value) {
            out.append(key);
            out.append(": ");
            append_clean_value(out, value);
            out.append("\r\n");
        });
    }
    auto append_added = [&](std::string_view name, std::string_view value) {
        if (value.empty()) return;
        out.append(name);
        out.append(": ");
        out.append(value);
        out.append("\r\n");
    };
    append_added("Date", added.date);
    append_added("Content-Length", added.length);
    append_added("Content-Type", added.type);
    append_added("Connection", added.connection);
    append_added("Transfer-Encoding", added.transfer_encoding);
    out.append("\r\n");
}

}  // namespace http
