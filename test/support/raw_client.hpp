#pragma once
// A blocking TCP client for end-to-end tests: raw bytes in, raw bytes out.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace testing_support {

class RawClient {
public:
    // Connects to host:port (IPv4 or IPv6 literal).
    RawClient(int port, const char* host = "127.0.0.1");
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send(std::string_view bytes);
    void shutdown_write();
    // Reads until the server closes the connection or the timeout passes.
    std::string read_until_close(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Reads until at least n bytes arrived (or close/timeout).
    std::string read_bytes(std::size_t n,
                           std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Reads one HTTP response (head, then a Content-Length or chunked body;
    // a response without either is read until close). HEAD answers: pass
    // head_only.
    std::string read_response(bool head_only = false,
                              std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // True when the server has closed (EOF within the timeout, nothing else sent).
    bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::seconds(3));

private:
    bool fill(std::chrono::steady_clock::time_point deadline);
    int fd_ = -1;
    std::string pending_;
    bool eof_ = false;
};

// Replaces the 29 bytes after every "Date: " with "<date>".
std::string mask_date(std::string text);

// The head of an answer, up to and with its empty line (all of it when it
// has none), and what follows that line (nothing when it has none).
std::string head_of(const std::string& response);
std::string body_of(const std::string& response);

// size bytes of letters in a pattern that repeats nowhere near a page, so a
// piece sent from the wrong offset shows.
std::string patterned(std::size_t size);

// One exchange on a fresh connection: send, then read until close.
std::string exchange_once(int port, std::string_view request);

// A request with "Host: t" and "Connection: close" (plus extra_fields, each
// ending in CR LF) on a fresh connection; the answer with its Date masked.
std::string http_get(int port, const std::string& target, const std::string& extra_fields = "",
                     const std::string& method = "GET");

}  // namespace testing_support
