#pragma once
// HttpResponse: what a handler answers one request through.
//
// Nothing reaches the connection until the header is committed: at the
// first body piece that leaves the 2048-byte body buffer, at a file
// transfer, or when the handler returns. The commit adds the fields the
// server controls (Date, an automatic Content-Length, a sniffed
// Content-Type, Connection, Transfer-Encoding), removes what the status
// forbids and settles whether the connection closes afterwards.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/task.hpp"
#include "http/connection.hpp"
#include "http/header_map.hpp"
#include "http/request.hpp"

namespace http {

inline constexpr std::size_t body_buffer_size = 2048;

class HttpResponse {
public:
    HttpResponse() = default;
    HttpResponse(const HttpResponse&) = delete;
    HttpResponse& operator=(const HttpResponse&) = delete;

    void reset(HttpConnection& conn, HttpRequest& req);

    HttpRequest& request() { return *req_; }
    HttpConnection& connection() { return *conn_; }
    HeaderMap& header_map() { return handler_header_; }

    // Chooses the status and freezes the header map: later changes to
    // header_map() are not sent.
    void set_status(int code);
    bool status_set() const { return status_set_; }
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
    common::Task<void> finish_response();
    void mark_body_too_large();
    // Lets the other connections of this loop run; a handler that writes a
    // long run of pieces awaits it every few hundred of them.
    net::EventLoop::YieldAwaiter yield_to_loop() { return conn_->loop().yield(); }

    // Flags for the connection loop.
    bool close_after_reply = false;
    bool body_limit_hit = false;
    bool handler_done = false;
    bool wrote_continue = false;
    // The body is read through the "100-continue" wrapper.
    bool continue_wrapped = false;
    bool continue_saw_end = false;
    std::int64_t declared_length = -1;
    std::int64_t written = 0;
    bool allows_body() const;

private:
    common::Task<bool> send_piece(std::string_view piece);
    common::Task<void> commit_header(std::string_view first_piece);
    common::Task<bool> flush_body_buffer();

    HttpConnection* conn_ = nullptr;
    HttpRequest* req_ = nullptr;
    HeaderMap handler_header_;
    HeaderMap sent_header_;
    int status_ = 0;
    bool status_set_ = false;
    bool committed_ = false;
    bool chunked_ = false;
    std::size_t body_len_ = 0;
    char body_buf_[body_buffer_size];
    std::string head_scratch_;
    std::vector<std::string_view> key_scratch_;
};

}  // namespace http
