// serve_connection: the request loop of one connection.

#include <execinfo.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "common/server_log.hpp"
#include "http/body_reader.hpp"
#include "http/connection.hpp"
#include "http/connection_decision.hpp"
#include "http/header_tokens.hpp"
#include "http/request_reader.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "net/listener.hpp"

namespace http {
namespace {

// The state of one request/response pair. Exchanges are pooled per loop
// thread and keep their grown buffers, so a kept connection that carries
// many requests allocates nothing per request once warm, and an idle
// connection holds none.
struct Exchange {
    HttpRequest request;
    HttpResponse response;
    HeadParser parser;
};

struct ExchangePool {
    std::vector<Exchange*> free;
    ~ExchangePool() {
        for (Exchange* e : free)
            delete e;
    }
};
thread_local ExchangePool exchange_pool;

Exchange* take_exchange() {
    if (exchange_pool.free.empty()) return new Exchange;
    Exchange* e = exchange_pool.free.back();
    exchange_pool.free.pop_back();
    return e;
}

// An exchange that carried an unusually large head keeps its grown buffers;
// pooling it would pin that memory for good, so it is freed instead.
constexpr std::size_t pooled_exchange_limit = std::size_t{64} * 1024;

void give_exchange(Exchange* e) {
    if (e->parser.retained_bytes() + e->request.headers.retained_bytes() +
            e->request.target.capacity() >
        pooled_exchange_limit) {
        delete e;
        return;
    }
    e->request.clear();
    exchange_pool.free.push_back(e);
}

constexpr std::string_view header_too_large_answer =
    "HTTP/1.1 431 Request Header Fields Too Large\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n"
    "431 Request Header Fields Too Large";

std::string bad_request_answer(std::string_view reason) {
    std::string status = "400 Bad Request";
    if (!reason.empty()) {
        status.append(": ");
        status.append(reason);
    }
    std::string out = "HTTP/1.1 ";
    out.append(status);
    out.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
    out.append(status);
    return out;
}

std::string stack_dump() {
    void* frames[64];
    int n = ::backtrace(frames, 64);
    std::string out;
    char** names = ::backtrace_symbols(frames, n);
    for (int i = 0; i < n; ++i) {
        out.append(names != nullptr ? names[i] : "?");
        out.push_back('\n');
    }
    std::free(names);
    if (out.size() > 65536) out.resize(65536);
    return out;
}

constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";

// The server's own answer to "OPTIONS *": 200 with an empty body, after
// reading at most 4 KiB of any request body.
common::Task<void> answer_options_asterisk(HttpConnection& conn, HttpResponse& response,
                                           HttpRequest& request) {
    response.header_map().set("Content-Length", "0");
    if (request.content_length == 0) co_return;
    if (response.continue_state == ContinueState::Pending) {
        response.continue_state = ContinueState::Sent;
        (void)co_await conn.write(continue_line);
        (void)co_await conn.flush();
    }
    constexpr std::int64_t options_body_limit = 4096;
    BodyDiscard d = co_await discard_body(conn, request, options_body_limit + 1);
    if (d.reached_end && response.continue_state == ContinueState::Sent) {
        response.continue_state = ContinueState::BodyEnded;
    }
    if (d.bytes > options_body_limit) response.mark_body_too_large();
}

// Once the answer is finished. A request pipelined behind this one is served
// as though read now: a server answering one request at a time could not
// have begun it before. Tells whether the request's body is still to close;
// most requests have none, or read it all.
bool end_answer(HttpConnection& conn, const HttpRequest& request) {
    conn.note_answer_end();
    return request.body.kind != BodyKind::Empty && !request.body.closed;
}

bool should_reuse(const HttpConnection& conn, const HttpResponse& response,
                  const HttpRequest& request, BodyClosing closing) {
    // A wrapped body not read to its end closed the connection at the
    // commit; one read to its end leaves nothing to drain.
    ResponseFacts facts = response.connection_facts(
        closing == BodyClosing::LeftUnread ? UnreadBody::Lost : UnreadBody::None);
    facts.body_cut_short = response.body_cut_short();
    facts.write_failed = conn.write_failed();
    return decide_connection(request_facts(request), facts).keep;
}

// Outcome of one turn of the loop: read the next request, or end the
// connection (always by a graceful close).
enum class Turn { Next, Close };

common::Task<Turn> serve_one(HttpConnection& conn, Exchange& ex) {
    HttpRequest& req = ex.request;
    HttpResponse& resp = ex.response;
    HeadFailure failure;
    if (std::optional<HeadFailure> whole = read_buffered_request(conn, ex.parser, req)) {
        failure = *whole;
    } else {
        failure = co_await read_rest_of_request(conn, ex.parser, req);
    }
    switch (failure.kind) {
        case RequestReadError::None:
            break;
        case RequestReadError::HeaderTooLarge:
            co_await conn.write_direct(header_too_large_answer);
            co_return Turn::Close;
        case RequestReadError::PeerGone:
            co_return Turn::Close;
        case RequestReadError::PublicBadRequest:
        case RequestReadError::BadRequest:
            co_await conn.write_direct(bad_request_answer(failure.reason));
            co_return Turn::Close;
    }

    resp.reset(conn, req);
    if (is_http2_preface(req)) resp.close_after_reply = true;

    std::string_view expect = req.headers.first_value("Expect");
    if (header_has_token(expect, "100-continue")) {
        if (req.version_at_least(1, 1) && req.content_length != 0) {
            resp.continue_state = ContinueState::Pending;
        }
    } else if (!expect.empty()) {
        // No handler runs; the "Connection: close" the answer carries closes
        // the connection.
        resp.header_map().set("Connection", "close");
        resp.set_status(417);
        co_await resp.finish_response();
        BodyClosing closing = BodyClosing::Closed;
        if (end_answer(conn, req)) closing = co_await close_request_body(conn, req);
        co_return should_reuse(conn, resp, req, closing) ? Turn::Next : Turn::Close;
    }

    BodyClosing closing = BodyClosing::Closed;
    try {
        if (std::string_view(req.method) == "OPTIONS" && std::string_view(req.target) == "*") {
            co_await answer_options_asterisk(conn, resp, req);
        } else {
            co_await process_router().route_request(resp, req);
        }
        co_await resp.finish_response();
        if (end_answer(conn, req)) closing = co_await close_request_body(conn, req);
    } catch (const std::exception& e) {
        common::log_message("http: panic serving " + conn.remote_address() + ": " + e.what() +
                            "\n" + stack_dump());
        co_return Turn::Close;
    } catch (...) {
        common::log_message("http: panic serving " + conn.remote_address() + ": unknown failure\n" +
                            stack_dump());
        co_return Turn::Close;
    }

    if (!should_reuse(conn, resp, req, closing)) co_return Turn::Close;
    // Answers held back for a pipelined batch leave before the connection
    // waits for more (here, when the request's body was the last of what had
    // arrived); otherwise the next request is read from the buffer.
    if (conn.buffered().empty() && conn.output_pending() && !conn.flush_at_once()) {
        (void)co_await conn.flush();
    }
    // The next request is pipelined: it waits until the other connections
    // ready now have each been served one, so that the checks made for
    // theirs, all after its moment, vouch for it too. (Here rather than in
    // serve_connection, whose frame is what an idle connection costs.)
    if (!conn.buffered().empty()) co_await net::EventLoop::step_aside();
    co_return Turn::Next;
}

// socket is only read before the first suspension (the coroutine starts
// eagerly), so a reference keeps the hand-off record out of the frame.
common::Detached serve_connection(net::EventLoop& loop, const net::AcceptedSocket& socket) {
    HttpConnection conn(loop, socket);
    if (!conn.registered()) co_return;
    // Requests served back to back without ever waiting for the socket.
    constexpr int turns_between_yields = 32;
    int turns_without_wait = 0;
    for (;;) {
        conn.start_allowance();
        // Between requests: hold no buffer while nothing has arrived.
        while (conn.buffered().empty()) {
            if (conn.read_idle() >= 0) {
                // Woken for a read ahead: served with the others of its batch.
                co_await net::EventLoop::read_ahead_done();
                // Closed or failed before any byte: nothing to answer.
                if (conn.buffered().empty()) co_return;
                break;
            }
            conn.release_buffers_if_idle();
            turns_without_wait = 0;
            co_await conn.readable_idle();
        }
        if (++turns_without_wait == turns_between_yields) {
            turns_without_wait = 0;
            co_await loop.yield();
        }
        Exchange* ex = take_exchange();
        Turn turn = Turn::Close;
        try {
            turn = co_await serve_one(conn, *ex);
        } catch (...) {
            // A failure outside the handler (reading the head, say, out of
            // memory) ends this connection only, like a handler failure.
            turn = Turn::Close;
        }
        give_exchange(ex);
        if (turn == Turn::Next) continue;
        // The peer may still be sending (the rest of a pipeline, a body we
        // did not read): a plain close would reset the connection and lose
        // the answers it has not yet received.
        co_await conn.close_gracefully();
        co_return;
    }
}

}  // namespace

void start_connection(net::EventLoop& loop, net::AcceptedSocket socket) {
    serve_connection(loop, socket);
}

}  // namespace http
