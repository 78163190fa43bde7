// Closing a connection while the client is still sending: every answer the
// server wrote must arrive whole, followed by a clean end of input, and a
// client that never stops sending must still be let go within the bounds.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/raw_client.hpp"
#include "support/test_server.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::mask_date;
using testing_support::RawClient;
using testing_support::ServerOptions;
using testing_support::TempDir;
using testing_support::TestServer;

int connect_nonblocking(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

enum class End { Eof, Reset, Timeout };

const char* end_name(End e) {
    return e == End::Eof ? "end of input" : e == End::Reset ? "reset" : "time-out";
}

struct Received {
    std::string bytes;
    End end = End::Timeout;
};

// A client that sends all of out while reading whatever arrives, never
// blocking on either direction, and then keeps reading until the server
// closes. A client written this way never deadlocks against a server that
// answers a pipeline while it is still being sent.
Received send_while_reading(int port, std::string_view out) {
    Received r;
    int fd = connect_nonblocking(port);
    if (fd < 0) return r;
    const auto deadline = Clock::now() + 30s;
    std::size_t sent = 0;
    bool can_send = true;
    char buf[65536];
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (can_send && sent < out.size()) p.events |= POLLOUT;
        if (::poll(&p, 1, 100) <= 0) continue;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                r.bytes.append(buf, static_cast<std::size_t>(n));
            } else if (n == 0) {
                r.end = End::Eof;
                break;
            } else if (errno != EAGAIN && errno != EINTR) {
                r.end = End::Reset;
                break;
            }
        }
        if ((p.revents & POLLOUT) && can_send) {
            std::size_t chunk = std::min<std::size_t>(out.size() - sent, 65536);
            ssize_t n = ::send(fd, out.data() + sent, chunk, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                can_send = false;  // reset by the server: read what is left
            }
        }
    }
    ::close(fd);
    return r;
}

// Compares without printing megabytes: sizes, the first differing offset and
// a little context.
void expect_stream(const Received& got, const std::string& expected, const std::string& label) {
    std::string masked = mask_date(got.bytes);
    EXPECT_STREQ(end_name(got.end), "end of input") << label;
    if (masked == expected) return;
    std::size_t at = 0;
    while (at < masked.size() && at < expected.size() && masked[at] == expected[at])
        ++at;
    ADD_FAILURE() << label << ": received " << masked.size() << " bytes, expected "
                  << expected.size() << "; first difference at byte " << at << ": got \""
                  << masked.substr(at, 60) << "\", expected \"" << expected.substr(at, 60) << "\"";
}

std::string request(const std::string& target, const std::string& fields = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: t\r\n" + fields + "\r\n";
}

const std::string bad_field_line = "GET /small.txt HTTP/1.1\r\nHost: t\r\nNo colon here\r\n\r\n";
const std::string bare_400 =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request";
const std::string missing_host = "GET /small.txt HTTP/1.1\r\n\r\n";
const std::string missing_host_400 =
    "HTTP/1.1 400 Bad Request: missing required Host header\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "400 Bad Request: missing required Host header";

// Requests for the small file until the text is at least size bytes long.
std::string filler(std::size_t size) {
    std::string out;
    const std::string one = request("/small.txt");
    while (out.size() < size)
        out += one;
    return out;
}

std::string patterned(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    unsigned x = seed;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>('a' + (x >> 16) % 26);
    }
    return s;
}

class GracefulClose : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new TempDir;
        dir->write("big.bin", patterned(1048576, 1));
        dir->write("mid.bin", patterned(200000, 2));
        dir->write("small.txt", "small\n");
        ServerOptions o;
        o.root = dir->path();
        server = new TestServer(o);
        // A server with a single loop, so that draining clients share it with
        // everyone else.
        o.loops = 1;
        single_loop = new TestServer(o);
    }
    static void TearDownTestSuite() {
        delete server;
        delete single_loop;
        delete dir;
    }
    static int port() { return server->port(); }
    // The exact answer (date masked) to one request on a fresh connection.
    static std::string answer_to(const std::string& req) {
        RawClient c(port());
        c.send(req);
        return mask_date(c.read_response());
    }
    static TempDir* dir;
    static TestServer* server;
    static TestServer* single_loop;
};
TempDir* GracefulClose::dir = nullptr;
TestServer* GracefulClose::server = nullptr;
TestServer* GracefulClose::single_loop = nullptr;

TEST_F(GracefulClose, AnswersArriveWholeWhileTheClientIsStillSending) {
    const std::string big_close = request("/big.bin", "Connection: close\r\n");
    const std::string big = request("/big.bin");
    struct Case {
        const char* name;
        std::string pipeline;
        std::string expected;
    };
    const Case cases[] = {
        {"a response that ends the connection", big_close + filler(1400000 - big_close.size()),
         answer_to(big_close)},
        {"a raw 400 after a long answer", big + bad_field_line + filler(2000000),
         answer_to(big) + bare_400},
    };
    for (const Case& c : cases)
        expect_stream(send_while_reading(port(), c.pipeline), c.expected, c.name);
}

TEST_F(GracefulClose, AStormOfMixedPipelinesLosesNoAnswer) {
    const std::string files[] = {"/small.txt", "/mid.bin", "/big.bin"};
    std::string answers[3];
    for (int f = 0; f < 3; ++f)
        answers[f] = answer_to(request(files[f]));
    const std::string close_request = request("/small.txt", "Connection: close\r\n");
    const std::string close_answer = answer_to(close_request);

    constexpr std::size_t connections = 48;
    std::vector<std::string> pipelines(connections), expected(connections);
    for (std::size_t i = 0; i < connections; ++i) {
        for (std::size_t k = 0; k <= i % 3; ++k) {
            std::size_t f = (i + k) % 3;
            pipelines[i] += request(files[f]);
            expected[i] += answers[f];
        }
        // What ends the connection, then more that the server never answers.
        switch (i % 3) {
            case 0:
                pipelines[i] += bad_field_line;
                expected[i] += bare_400;
                break;
            case 1:
                pipelines[i] += missing_host;
                expected[i] += missing_host_400;
                break;
            default:
                pipelines[i] += close_request;
                expected[i] += close_answer;
                break;
        }
        pipelines[i] += filler(std::size_t{256} * 1024 * (1 + i % 4));
    }
    std::vector<Received> got(connections);
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < connections; ++i)
        clients.emplace_back([&, i] { got[i] = send_while_reading(port(), pipelines[i]); });
    for (std::thread& t : clients)
        t.join();
    for (std::size_t i = 0; i < connections; ++i)
        expect_stream(got[i], expected[i], "connection " + std::to_string(i));
}

// A client that sends a request ending the connection, reads its answer, and
// then sends `piece` bytes every `gap` without ever closing. Reports whether
// the whole answer arrived before end of input, and how long after that end
// the server's close became visible (its reset of the bytes that followed).
struct Lingerer {
    bool answered = false;
    bool closed = false;
    Clock::duration closed_after{};
};

Lingerer linger_sending(int port, const std::string& req, const std::string& answer,
                        std::size_t piece, std::chrono::milliseconds gap) {
    Lingerer l;
    int fd = connect_nonblocking(port);
    if (fd < 0) return l;
    std::string got;
    const std::string junk(piece, 'j');
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    const auto deadline = Clock::now() + 15s;
    Clock::time_point eof_at{};
    auto next_send = Clock::now() + gap;
    char buf[65536];
    for (auto now = Clock::now(); now < deadline && !l.closed; now = Clock::now()) {
        const bool ended = eof_at != Clock::time_point{};
        // After end of input only an error or hang-up is of interest.
        pollfd p{fd, static_cast<short>(ended ? 0 : POLLIN), 0};
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_send - now);
        if (::poll(&p, 1, static_cast<int>(std::max<long>(wait.count(), 0))) > 0) {
            if (ended) {
                l.closed = (p.revents & (POLLERR | POLLHUP)) != 0;
            } else {
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n > 0) got.append(buf, static_cast<std::size_t>(n));
                if (n == 0) {
                    eof_at = Clock::now();
                    l.answered = mask_date(got) == answer;
                }
                if (n < 0 && errno != EAGAIN) break;  // reset before the answer ended
            }
        }
        if (Clock::now() >= next_send) {
            next_send += gap;
            ssize_t n = ::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && ended) l.closed = true;
        }
        if (l.closed) l.closed_after = Clock::now() - eof_at;
    }
    ::close(fd);
    return l;
}

TEST_F(GracefulClose, ClientsThatKeepSendingAreLetGoWithinTheBounds) {
    const std::string req = request("/mid.bin", "Connection: close\r\n");
    const std::string answer = answer_to(req);
    struct Case {
        const char* name;
        std::size_t piece;
        std::chrono::milliseconds gap;
        std::chrono::milliseconds closed_within;
    };
    // The server stops reading after 500 ms without a byte or 5 s in all;
    // the margins cover a loaded machine.
    const Case cases[] = {
        {"a steady stream", 16384, 5ms, 7000ms},
        {"a byte every 300 ms", 1, 300ms, 7000ms},
        {"a pause longer than the idle bound", 1, 1500ms, 3000ms},
    };
    std::vector<Lingerer> got(std::size(cases));
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        clients.emplace_back(
            [&, i] { got[i] = linger_sending(port(), req, answer, cases[i].piece, cases[i].gap); });
    }
    for (std::thread& t : clients)
        t.join();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_TRUE(got[i].answered) << cases[i].name;
        EXPECT_TRUE(got[i].closed) << cases[i].name;
        EXPECT_LT(got[i].closed_after, cases[i].closed_within) << cases[i].name;
    }
}

TEST_F(GracefulClose, DrainingClientsDoNotHoldUpOthers) {
    // Everyone on one loop: clients that keep sending after their answer must
    // not keep the loop from serving a client that only asks.
    const int p = single_loop->port();
    const std::string req = request("/mid.bin", "Connection: close\r\n");
    RawClient probe(p);
    probe.send(req);
    const std::string answer = mask_date(probe.read_until_close());
    ASSERT_NE(answer.find("200 OK"), std::string::npos);

    constexpr std::size_t lingerers = 24;
    std::vector<Lingerer> got(lingerers);
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < lingerers; ++i)
        clients.emplace_back([&, i] { got[i] = linger_sending(p, req, answer, 16384, 5ms); });
    std::this_thread::sleep_for(300ms);
    RawClient c(p);
    int answered = 0;
    for (int i = 0; i < 30; ++i) {
        c.send(request("/mid.bin"));
        if (c.read_response(false, 2s).size() < 200000) break;
        ++answered;
    }
    EXPECT_EQ(answered, 30);
    for (std::thread& t : clients)
        t.join();
    for (std::size_t i = 0; i < lingerers; ++i) {
        EXPECT_TRUE(got[i].answered) << i;
        EXPECT_TRUE(got[i].closed) << i;
    }
}

}  // namespace
