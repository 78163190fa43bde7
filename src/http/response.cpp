#include "http/response.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <span>

#include "common/decimal.hpp"
#include "common/file_calls.hpp"
#include "common/http_date.hpp"
#include "http/body_reader.hpp"
#include "http/head_memo.hpp"
#include "http/header_tokens.hpp"
#include "http/sniffing.hpp"
#include "http/status_text.hpp"

namespace http {
namespace {

// An unread request body is skipped before the answer only up to this much;
// a larger one closes the connection instead.
constexpr std::int64_t skip_limit = drain_limit + 1;

// File bodies up to this size are read into user memory and sent with the
// header rather than moved by sendfile: one call fewer, and per response
// measured 3-12 % less CPU from 8 to 24 KiB, about level at 32 KiB (less
// when the read is shared), while at 64 KiB the file transfer costs less
// than the copy. A body too large for the room left in the
// output buffer is read into a block of its own (so a request in flight
// holds at most this much more) and leaves gathered with the header.
constexpr std::int64_t read_body_limit = 32768;

std::optional<std::int64_t> parse_declared_length(std::string_view v) {
    if (v.starts_with('+')) v.remove_prefix(1);
    const std::optional<std::uint64_t> n =
        common::parse_decimal(v, std::numeric_limits<std::int64_t>::max());
    if (!n) return std::nullopt;
    return static_cast<std::int64_t>(*n);
}

// A value as it goes on the wire: blanks at both ends dropped; the CR and LF
// left inside become spaces when it is copied (copy_clean_value), so the
// length is known before the copy.
std::string_view trim_value(std::string_view v) {
    auto is_edge = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!v.empty() && is_edge(v.front()))
        v.remove_prefix(1);
    while (!v.empty() && is_edge(v.back()))
        v.remove_suffix(1);
    return v;
}

char* copy_clean_value(char* out, std::string_view trimmed) {
    for (char c : trimmed) {
        *out++ = c == '\r' || c == '\n' ? ' ' : c;
    }
    return out;
}

char* copy_bytes(char* out, std::string_view bytes) {
    // An empty view may hold no pointer at all, which memcpy must not see.
    if (bytes.empty()) return out;
    std::memcpy(out, bytes.data(), bytes.size());
    return out + bytes.size();
}

constexpr auto sniff_length = static_cast<std::int64_t>(kSniffLength);

// The bytes of a file at a position: from what the caller read of it from
// offset on, when it did, else from the file.
ssize_t read_file_part(int file_fd, std::int64_t offset, std::string_view read_already, char* into,
                       std::size_t want, std::int64_t at) {
    if (read_already.empty()) return common::read_at(file_fd, into, want, at);
    const auto from = static_cast<std::size_t>(at - offset);
    const std::size_t n = std::min(want, read_already.size() - from);
    std::memcpy(into, read_already.data() + from, n);
    return static_cast<ssize_t>(n);
}

// Byte order of names, as unsigned bytes; names are short, so a loop beats
// a call into the library's memcmp.
bool key_before(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i])
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    }
    return a.size() < b.size();
}

// Orders fields by name and keeps the values of one name in stored order:
// an insertion sort, stable, and fastest for the handful of fields a
// handler sets.
void sort_fields_by_key(std::span<HeaderMap::Field> fields) {
    for (std::size_t i = 1; i < fields.size(); ++i) {
        const HeaderMap::Field f = fields[i];
        std::size_t j = i;
        while (j > 0 && key_before(f.key, fields[j - 1].key)) {
            fields[j] = fields[j - 1];
            --j;
        }
        fields[j] = f;
    }
}

}  // namespace

void HttpResponse::reset(HttpConnection& conn, HttpRequest& req) {
    conn_ = &conn;
    req_ = &req;
    head_ = std::string_view(req.method) == "HEAD";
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

void HttpResponse::set_status(int code) {
    if (stage_ != Stage::Open) return;
    stage_ = Stage::StatusSet;
    status_ = code;
    // The handler's map becomes the one sent, and the handler goes on with
    // the emptied one, whose changes are never sent: no copy of the fields.
    sent_header_.swap(handler_header_);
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
    if (head_) co_return true;
    if (chunked_) {
        char size_line[24];
        int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
        if (!co_await conn_->write(std::string_view(size_line, static_cast<std::size_t>(n)))) {
            co_return false;
        }
        if (!co_await conn_->write(piece)) co_return false;
        co_return co_await conn_->write("\r\n");
    }
    if (conn_->write_if_room(piece)) co_return true;
    co_return co_await conn_->write(piece);
}

common::Task<std::int64_t> HttpResponse::copy_file(int file_fd, std::int64_t offset,
                                                   std::int64_t count,
                                                   std::string_view read_already) {
    if (!status_set()) set_status(200);
    std::int64_t copied = 0;
    char chunk[kSniffLength];
    // Without a Content-Type the commit sniffs the first bytes, so they go
    // through the body buffer first.
    if (sniffs_first_bytes()) {
        std::int64_t want = std::min(sniff_length, count);
        ssize_t n = want > 0 ? read_file_part(file_fd, offset, read_already, chunk,
                                              static_cast<std::size_t>(want), offset)
                             : 0;
        if (n <= 0) co_return 0;
        (void)co_await write_body(std::string_view(chunk, static_cast<std::size_t>(n)));
        copied += n;
        if (n < want) co_return copied;
    }
    if (body_len_ > 0) (void)co_await flush_body_buffer();
    if (!committed()) co_await commit_header({});
    co_return co_await copy_after_head(file_fd, offset, count, copied, read_already);
}

common::Task<std::int64_t> HttpResponse::copy_after_head(int file_fd, std::int64_t offset,
                                                         std::int64_t count, std::int64_t copied,
                                                         std::string_view read_already) {
    if (!chunked_ && allows_body() && !head_) {
        // A small or middle-sized body is read and leaves with the header in
        // one send; the kernel's file transfer costs more than the copy for it.
        const std::int64_t rest = count - copied;
        std::int64_t moved = 0;
        if (!read_already.empty()) {
            const std::string_view bytes = read_already.substr(static_cast<std::size_t>(copied),
                                                               static_cast<std::size_t>(rest));
            bool ok = conn_->write_if_room(bytes);
            if (!ok) ok = co_await conn_->write(bytes);
            moved = ok ? rest : 0;
        } else {
            moved = rest <= read_body_limit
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
        ssize_t n =
            read_file_part(file_fd, offset, read_already, piece.data(), want, offset + copied);
        if (n <= 0) break;
        copied += n;
        if (!co_await write_body(std::string_view(piece.data(), static_cast<std::size_t>(n)))) {
            break;
        }
    }
    co_return copied;
}

common::Task<void> HttpResponse::send_read_file(int file_fd, std::int64_t offset,
                                                std::string_view bytes) {
    if (!status_set()) set_status(200);
    if (sniffs_first_bytes() || body_len_ > 0) return copy_read_file(file_fd, offset, bytes);
    if (!committed()) {
        common::Task<void> commit = commit_header({});
        if (!commit.await_ready()) {
            return send_read_file_after(std::move(commit), file_fd, offset, bytes);
        }
    }
    if (!chunked_ && allows_body() && !head_ && conn_->write_if_room(bytes)) {
        written += static_cast<std::int64_t>(bytes.size());
        return common::Task<void>::done();
    }
    return send_read_file_after(common::Task<void>::done(), file_fd, offset, bytes);
}

common::Task<void> HttpResponse::copy_read_file(int file_fd, std::int64_t offset,
                                                std::string_view bytes) {
    (void)co_await copy_file(file_fd, offset, static_cast<std::int64_t>(bytes.size()), bytes);
}

common::Task<void> HttpResponse::send_read_file_after(common::Task<void> commit, int file_fd,
                                                      std::int64_t offset, std::string_view bytes) {
    co_await commit;
    (void)co_await copy_after_head(file_fd, offset, static_cast<std::int64_t>(bytes.size()), 0,
                                   bytes);
}

common::Task<void> HttpResponse::finish_response() {
    handler_done = true;
    if (!status_set()) set_status(200);
    // A file's answer is committed with its body, and nothing of it is held
    // here: its end is a plain call.
    if (body_len_ > 0 || !committed() || chunked_) return finish_held_response();
    return flush_finished();
}

common::Task<void> HttpResponse::finish_held_response() {
    if (body_len_ > 0) (void)co_await flush_body_buffer();
    if (!committed()) co_await commit_header({});
    if (chunked_) (void)co_await conn_->write("0\r\n\r\n");
    co_await flush_finished();
}

common::Task<void> HttpResponse::flush_finished() {
    // With the next pipelined request already buffered, this answer waits
    // in the output buffer and leaves with the next ones; the connection
    // flushes before it reads or waits (HttpConnection::fill).
    //
    // The last answer of a connection that waits for nothing more from the
    // client keeps its final partial segment with the kernel: the close
    // that follows at once sends it with the FIN in one packet, which spares
    // the client a wake-up and the server a segment.
    const bool closes_next = close_after_reply && !req_->body.remains();
    if (!conn_->buffered().empty() || conn_->flush_at_once(closes_next)) {
        return common::Task<void>::done();
    }
    return flush_rest(closes_next);
}

common::Task<void> HttpResponse::flush_rest(bool closes_next) {
    (void)co_await conn_->flush(closes_next);
}

ConnectionField HttpResponse::sent_connection_field() const {
    const std::string_view first = sent_header_.first_value("Connection");
    return first == "close"                   ? ConnectionField::Close
           : header_has_token(first, "close") ? ConnectionField::ListsClose
                                              : ConnectionField::Other;
}

bool HttpResponse::body_cut_short() const {
    return !head_ && declared_length != -1 && allows_body() && written != declared_length;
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

bool HttpResponse::counts_single_piece(std::string_view first_piece) {
    if (handler_done && allows_body() && sent_header_.first_value("Content-Length").empty() &&
        (!head_ || !first_piece.empty())) {
        declared_length = static_cast<std::int64_t>(first_piece.size());
        return true;
    }
    return false;
}

bool HttpResponse::head_written(std::string_view first_piece, ConnectionDecision decision,
                                bool count_length) {
    close_after_reply = !decision.keep;
    AddedFields added;
    char length_text[24];
    if (count_length) {
        auto [p, ec] =
            std::to_chars(length_text, length_text + sizeof length_text, declared_length);
        added.length = std::string_view(length_text, static_cast<std::size_t>(p - length_text));
    }
    settle_fields(first_piece, decision, added);
    return serialise_head(added);
}

common::Task<void> HttpResponse::commit_header(std::string_view first_piece) {
    stage_ = Stage::Committed;
    const bool count_length = counts_single_piece(first_piece);
    const RequestFacts asked = request_facts(*req_);
    const ConnectionDecision decision = decide_connection(asked, connection_facts(unread_body()));
    if (decision.skip_body) return commit_header_after_skip(first_piece, count_length, asked);
    if (head_written(first_piece, decision, count_length)) return common::Task<void>::done();
    return write_head_scratch();
}

common::Task<void> HttpResponse::commit_header_after_skip(std::string_view first_piece,
                                                          bool count_length, RequestFacts asked) {
    const UnreadBody body = co_await skip_unread_body();
    const ConnectionDecision decision = decide_connection(asked, connection_facts(body));
    if (!head_written(first_piece, decision, count_length)) co_await write_head_scratch();
}

common::Task<void> HttpResponse::write_head_scratch() {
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
    if (head_ || !body_ok) return;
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
// fields, the blank line: measured first, then written in one pass into a
// buffer of exactly that size.
bool HttpResponse::serialise_head(const AddedFields& added) {
    const bool http11 = req_->version_at_least(1, 1);
    // A loop answering the same file over and over writes the same head
    // until the date's second turns: then it is copied.
    thread_local HeadMemo memo;
    const std::array<int, 2> version_and_status{http11 ? 1 : 0, status_};
    const HeadMemo::Description asked{
        std::string_view(reinterpret_cast<const char*>(version_and_status.data()),
                         sizeof version_and_status),
        sent_header_.stored_bytes(),
        sent_header_.slot_bytes(),
        sent_header_.long_field_bytes(),
        added.date,
        added.length,
        added.type,
        added.connection,
        added.transfer_encoding,
    };
    if (const std::string_view held = memo.find(asked); !held.empty()) {
        if (char* const direct = conn_->output_room(held.size())) {
            std::memcpy(direct, held.data(), held.size());
            conn_->commit_output(held.size());
            return true;
        }
    }

    const std::string_view version = http11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    // The code and its reason phrase, or the stand-in text for a code the
    // table lacks.
    char code_text[64];
    std::size_t code_len = 0;
    const std::string_view reason = status_text(status_);
    if (!reason.empty()) {
        auto [end, ec] = std::to_chars(code_text, code_text + 12, status_);
        code_len = static_cast<std::size_t>(end - code_text);
        code_text[code_len++] = ' ';
    } else {
        const int n =
            std::snprintf(code_text, sizeof code_text, "%03d status code %d", status_, status_);
        code_len = static_cast<std::size_t>(n);
    }
    const std::string_view code(code_text, code_len);

    // The handful of fields a handler sets are gathered on the stack (in a
    // union, so the array is not zeroed before it is filled); a longer list
    // goes to the response's own scratch vector.
    union Lines {
        Lines() {}
        HeaderMap::Field at[16];
    } local;
    const std::size_t count = sent_header_.size();
    if (count > std::size(local.at)) field_scratch_.resize(count);
    const std::span<HeaderMap::Field> fields = count > std::size(local.at)
                                                   ? std::span<HeaderMap::Field>(field_scratch_)
                                                   : std::span<HeaderMap::Field>(local.at, count);
    std::size_t size = version.size() + code.size() + reason.size() + 2 + 2;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const HeaderMap::Field f = sent_header_.field(i);
        fields[i] = HeaderMap::Field{f.key, trim_value(f.value)};
        size += f.key.size() + 2 + fields[i].value.size() + 2;
    }
    sort_fields_by_key(fields);
    const std::pair<std::string_view, std::string_view> added_fields[] = {
        {"Date", added.date},
        {"Content-Length", added.length},
        {"Content-Type", added.type},
        {"Connection", added.connection},
        {"Transfer-Encoding", added.transfer_encoding},
    };
    for (const auto& [name, value] : added_fields) {
        if (!value.empty()) size += name.size() + 2 + value.size() + 2;
    }

    // Straight into the output buffer when it has room, as nearly always;
    // else into the scratch text, for a write that waits for the socket.
    char* const direct = conn_->output_room(size);
    if (direct == nullptr) head_scratch_.resize(size);
    char* p = direct != nullptr ? direct : head_scratch_.data();
    p = copy_bytes(p, version);
    p = copy_bytes(p, code);
    p = copy_bytes(p, reason);
    p = copy_bytes(p, "\r\n");
    for (const HeaderMap::Field& f : fields) {
        p = copy_bytes(p, f.key);
        p = copy_bytes(p, ": ");
        p = copy_clean_value(p, f.value);
        p = copy_bytes(p, "\r\n");
    }
    for (const auto& [name, value] : added_fields) {
        if (value.empty()) continue;
        p = copy_bytes(p, name);
        p = copy_bytes(p, ": ");
        p = copy_bytes(p, value);
        p = copy_bytes(p, "\r\n");
    }
    copy_bytes(p, "\r\n");
    if (direct == nullptr) return false;
    memo.keep(asked, std::string_view(direct, size));
    conn_->commit_output(size);
    return true;
}

}  // namespace http
