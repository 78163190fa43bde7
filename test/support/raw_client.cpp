/*
 * Drives one TCP connection with raw bytes and cuts the incoming stream back into HTTP answers.
 * Every read goes through fill(), which waits for one batch of bytes and appends it to pending_.
 * The methods that return data loop on it until their own condition holds, then take their part
 * from the front and leave the rest for the next call. A caller's timeout becomes one deadline
 * shared by all the waits of that call.
 */
#include "support/raw_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace testing_support {

// A host that parses as neither family, or a server that cannot be reached, leaves fd_ at -1 for
// connected() to report; nothing is thrown.
RawClient::RawClient(int port, const char* host) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (::inet_pton(AF_INET, host, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        len = sizeof *v4;
    } else if (::inet_pton(AF_INET6, host, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        len = sizeof *v6;
    } else {
        return;
    }
    fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    // A server that is still starting refuses connections, so 50 tries 20 ms apart give it about a
    // second.
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0) return;
        ::usleep(20000);
    }
    ::close(fd_);
    fd_ = -1;
}

RawClient::~RawClient() {
    if (fd_ >= 0) ::close(fd_);
}

// The kernel may take only part of the data, so the loop drops what was taken and sends the rest.
// MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE would end
// the test process.
bool RawClient::send(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void RawClient::shutdown_write() {
    ::shutdown(fd_, SHUT_WR);
}

// False means that no bytes were added: the stream ended, the deadline passed or poll() failed.
// Only a recv() that yields nothing sets eof_, which is how closed_by_peer() tells a close from a
// timeout.
bool RawClient::fill(std::chrono::steady_clock::time_point deadline) {
    if (eof_ || fd_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Less than a millisecond rounds down to 0 and counts as expired. A negative value must not
    // reach poll(), which would then wait without limit.
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
}

std::string RawClient::read_until_close(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fill(deadline)) {
    }
    return std::exchange(pending_, {});
}

std::string RawClient::read_bytes(std::size_t n, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pending_.size() < n && fill(deadline)) {
    }
    std::string out = pending_.substr(0, std::min(n, pending_.size()));
    pending_.erase(0, out.size());
    return out;
}

std::string RawClient::read_response(bool head_only, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t head_end;
    while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos && fill(deadline)) {
    }
    if (head_end == std::string::npos) return std::exchange(pending_, {});
    // Counts the empty line as part of the head. From here on, total is the offset in pending_
    // where this response ends as far as it is known.
    head_end += 4;
    std::string head = pending_.substr(0, head_end);
    std::size_t total = head_end;
    // The leading CR LF ties the match to the start of a line. Names match case-sensitively with
    // exactly one space after the colon; a missing field gives an empty string.
    auto field = [&](const char* name) -> std::string {
        std::string key = std::string("\r\n") + name + ": ";
        std::size_t at = head.find(key);
        if (at == std::string::npos) return {};
        std::size_t start = at + key.size();
        return head.substr(start, head.find("\r\n", start) - start);
    };
    // "HTTP/1.1 " takes nine bytes, so the status code starts at index 9. These statuses have no
    // body whatever their fields say, and waiting for one would use up the timeout.
    bool bodiless = head.compare(9, 3, "304") == 0 || head.compare(9, 1, "1") == 0 ||
                    head.compare(9, 3, "204") == 0;
    if (head_only || bodiless) {
        // nothing
    } else if (std::string cl = field("Content-Length"); !cl.empty()) {
        total += std::stoull(cl);
        while (pending_.size() < total && fill(deadline)) {
        }
    } else if (field("Transfer-Encoding") == "chunked") {
        for (;;) {
            std::size_t line_end;
            while ((line_end = pending_.find("\r\n", total)) == std::string::npos &&
                   fill(deadline)) {
            }
            if (line_end == std::string::npos) break;
            std::size_t size = std::stoull(pending_.substr(total, line_end - total), nullptr, 16);
            // Skips the size line, the data and the CR LF after it. For "5\r\nhello\r\n" line_end
            // is total + 1, so total grows by 1 + 2 + 5 + 2 = 10. The final "0\r\n\r\n" adds 5.
            // The chunk framing stays in the returned text.
            total = line_end + 2 + size + 2;
            while (pending_.size() < total && fill(deadline)) {
            }
            if (size == 0) break;
        }
    } else {
        while (fill(deadline)) {
        }
        total = pending_.size();
    }
    // After a timeout or early close total may lie past the buffered bytes, and the partial
    // response is returned. Bytes beyond total belong to the next response.
    total = std::min(total, pending_.size());
    std::string out = pending_.substr(0, total);
    pending_.erase(0, total);
    return out;
}

bool RawClient::closed_by_peer(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fill(deadline)) {
    }
    // Unread bytes from an earlier answer also make this false, so read those first.
    return eof_ && pending_.empty();
}

std::string mask_date(std::string text) {
    std::size_t at = 0;
    while ((at = text.find("Date: ", at)) != std::string::npos) {
        at += 6;
        // A value cut short of 29 bytes stays as it is.
        if (text.size() >= at + 29) text.replace(at, 29, "<date>");
    }
    return text;
}

std::string head_of(const std::string& response) {
    const std::size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? response : response.substr(0, end + 4);
}

std::string body_of(const std::string& response) {
    const std::size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

// Neighbours differ by 7 letters, and each block of 4093 bytes shifts by one more. A byte 4096
// further on is therefore 21 or 22 letters ahead modulo 26, never the same letter.
std::string patterned(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
    return s;
}

// Relies on the server closing the connection; otherwise the read lasts for its full default
// timeout. The result of send() is ignored, so an answer given before the whole request was taken
// can still be read.
std::string exchange_once(int port, std::string_view request) {
    RawClient c(port);
    c.send(request);
    return c.read_until_close();
}

std::string http_get(int port, const std::string& target, const std::string& extra_fields,
                     const std::string& method) {
    return mask_date(exchange_once(port, method + " " + target +
                                             " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" +
                                             extra_fields + "\r\n"));
}

}  // namespace testing_support
