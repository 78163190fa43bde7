#pragma once
// HttpResponse: what a handler answers one request through.
//
// Nothing reaches the connection until the header is committed: at the
// first body piece that leaves the 2048-byte body buffer, at a file
// transfer, or when the handler returns. The commit adds the fields the
// server controls (Date, an automatic Content-Length, a sniffed
// Content-Type, Connection, Transfer-Encoding), removes what the status
// forbids and settles, through decide_connection, whether the connection
// closes afterwards.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/task.hpp"
#include "http/connection.hpp"
#include "http/connection_decision.hpp"
#include "http/header_map.hpp"
#include "http/request.hpp"
#include "http/sniffing.hpp"
#include "http/status_text.hpp"

namespace http {

inline constexpr std::size_t body_buffer_size = 2048;

// How far the "100-continue" exchange of a request went. Only the server's
// own OPTIONS answer reads a body through the wrapper that sends the
// interim answer; the server's discarding reads go around it.
enum class ContinueState : std::uint8_t {
    NotAsked,   // no "100-continue" that applies: the body is read directly
    Pending,    // the client waits for "100 Continue" before it sends the body
    Sent,       // "100 Continue" was written
    BodyEnded,  // the body was read to its end through the wrapper
};

class HttpResponse {
public:
    HttpResponse() = default;
    HttpResponse(const HttpResponse&) = delete;
    HttpResponse& operator=(const HttpResponse&) = delete;

    void reset(HttpConnection& conn, HttpRequest& req);

    HttpRequest& request() { return *req_; }
    HttpConnection& connection() { return *conn_; }
    HeaderMap& header_map() { return handler_header_; }

    // Chooses the status and freezes the header map: its fields become the
    // ones sent, and header_map() is then an empty map whose changes are
    // not sent.
    void set_status(int code);
    bool status_set() const { return stage_ != Stage::Open; }
    int status() const { return status_; }

    // Returns false when the write is refused (no body allowed, more than the
    // declared length) or the connection failed.
    common::Task<bool> write_body(std::string_view bytes);
    // Copies count bytes of a regular file from offset to the body; the
    // kernel moves them when the framing allows. Returns the bytes copied.
    // read_already: those count bytes when the caller has read them (they
    // stand in for every read of the file and must stay valid until this
    // returns).
    common::Task<std::int64_t> copy_file(int file_fd, std::int64_t offset, std::int64_t count,
                                         std::string_view read_already = {});
    // copy_file of bytes the caller has read (read_already), as a plain
    // call when nothing waits (Task::done()): the usual answer of a small
    // file, whose head and body fit the output buffer. Otherwise the task,
    // until whose end the bytes must stay valid.
    common::Task<void> send_read_file(int file_fd, std::int64_t offset, std::string_view bytes);
    common::Task<void> finish_response();
    void mark_body_too_large();
    // Lets the other connections of this loop run; a handler that writes a
    // long run of pieces awaits it every few hundred of them.
    net::EventLoop::YieldAwaiter yield_to_loop() { return conn_->loop().yield(); }

    // For the connection loop. close_after_reply: the connection ends after
    // this answer; set before the head for the HTTP/2 preface and by
    // mark_body_too_large, and settled by the commit.
    bool close_after_reply = false;
    bool handler_done = false;
    ContinueState continue_state = ContinueState::NotAsked;
    std::int64_t declared_length = -1;
    std::int64_t written = 0;
    bool allows_body() const { return status_allows_body(status_); }
    // The facts of this answer that the connection's fate depends on; the
    // request body's state is the caller's (what the commit found, or what
    // closing the body left). Inline: built where they are used, the facts
    // stay in registers, while a call returned them packed into one word
    // through the stack, a byte at a time, and the load of that word waited
    // on those stores.
    ResponseFacts connection_facts(UnreadBody body) const {
        return ResponseFacts{
            .close_requested = close_after_reply,
            .allows_body = allows_body(),
            .length_known = declared_length != -1,
            .connection_field = sent_header_.contains("Connection") ? sent_connection_field()
                                                                    : ConnectionField::Absent,
            .body = body,
        };
    }
    // Once the answer is written: its body differs from the declared length.
    bool body_cut_short() const;

private:
    bool committed() const { return stage_ == Stage::Committed; }
    // The sent map's "Connection" field, when it has one.
    ConnectionField sent_connection_field() const;
    common::Task<bool> send_piece(std::string_view piece);
    // Before the head: the commit will sniff the type from the first body
    // bytes, so a file's first bytes must pass through the body buffer.
    bool sniffs_first_bytes() const {
        return !sent_header_.contains("Content-Type") && !committed() &&
               written < static_cast<std::int64_t>(kSniffLength);
    }
    // copy_file once the head is committed, with copied bytes of count in
    // the body already.
    common::Task<std::int64_t> copy_after_head(int file_fd, std::int64_t offset, std::int64_t count,
                                               std::int64_t copied, std::string_view read_already);
    common::Task<void> copy_read_file(int file_fd, std::int64_t offset, std::string_view bytes);
    common::Task<void> send_read_file_after(common::Task<void> commit, int file_fd,
                                            std::int64_t offset, std::string_view bytes);
    // Writes the head. A plain call unless the connection decision must
    // first skip an unread request body, or the head outgrows the output
    // buffer's room: then the task that waits for that.
    common::Task<void> commit_header(std::string_view first_piece);
    common::Task<void> commit_header_after_skip(std::string_view first_piece, bool count_length,
                                                RequestFacts asked);
    common::Task<void> write_head_scratch();
    // Whether a handler that finished within one piece has its length
    // counted (and then declared_length is that piece's length).
    bool counts_single_piece(std::string_view first_piece);
    // Settles the fields for the decision and writes the head into
    // the output buffer when it fits there, else into head_scratch_.
    // False when it did not fit, and write_head_scratch must send it.
    bool head_written(std::string_view first_piece, ConnectionDecision decision, bool count_length);
    UnreadBody unread_body() const;
    common::Task<UnreadBody> skip_unread_body();
    // The fields the server adds to the head, in the order they are sent.
    struct AddedFields {
        std::string_view date;
        std::string_view length;
        std::string_view type;
        std::string_view connection;
        std::string_view transfer_encoding;
    };
    void settle_fields(std::string_view first_piece, ConnectionDecision decision,
                       AddedFields& added);
    // Writes the head into the output buffer and returns true when it fits
    // there; otherwise into head_scratch_, and returns false.
    bool serialise_head(const AddedFields& added);
    common::Task<bool> flush_body_buffer();
    // finish_response for an answer not yet committed, or with bytes held.
    common::Task<void> finish_held_response();
    // The end of a finished answer: it leaves now unless the next request is
    // already buffered (then it leaves with that one's answer).
    common::Task<void> flush_finished();
    common::Task<void> flush_rest(bool closes_next);

    HttpConnection* conn_ = nullptr;
    HttpRequest* req_ = nullptr;
    // The method is HEAD: read on every piece, so compared once.
    bool head_ = false;
    HeaderMap handler_header_;
    HeaderMap sent_header_;
    int status_ = 0;
    // The head's progress; the body follows the commit.
    enum class Stage : std::uint8_t {
        Open,       // the handler may still fill the header map
        StatusSet,  // the map is copied and frozen
        Committed,  // the head is written to the connection
    };
    Stage stage_ = Stage::Open;
    bool chunked_ = false;
    std::size_t body_len_ = 0;
    char body_buf_[body_buffer_size];
    std::string head_scratch_;
    // The head's field lines when a handler set more than fit on the stack.
    std::vector<HeaderMap::Field> field_scratch_;
};

}  // namespace http
