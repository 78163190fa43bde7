/*
 * Tests for the listening side of the server: how the backlog is chosen, how long to wait after a
 * failed accept, how an address is printed, and which options an accepted socket carries. The
 * first three groups call plain functions with fixed inputs and compare results, so they need no
 * network. The last opens a real listener on loopback, connects to it and reads the options back
 * from the kernel.
 */
#include "net/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <gtest/gtest.h>

#include "net/accept_loop.hpp"

namespace net {
namespace {

TEST(ListenBacklog, FirstLineOfSomaxconnRules) {
    struct Case {
        std::optional<std::string_view> line;
        int backlog;
    };
    // Large values are capped at 65535 up to 16777214, but from 16777215 on the answer is the
    // fallback 128, as it is for zero, for text without a leading number and for no line at all.
    // Leading blanks are skipped and reading stops at the first non-digit, so "12abc" gives 12.
    const Case cases[] = {
        {"4096\n", 4096},    {"100000\n", 65535},    {"99999999\n", 128}, {"16777214\n", 65535},
        {"16777215\n", 128}, {"0\n", 128},           {"abc\n", 128},      {"12abc\n", 12},
        {"  512 7\n", 512},  {"\t65535\r\n", 65535}, {"65536", 65535},    {"\n", 128},
        {"", 128},           {std::nullopt, 128},    {"1\n", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(listen_backlog_from(c.line), c.backlog) << (c.line ? *c.line : "<no line>");
    }
}

TEST(AcceptBackoff, DoublesFromFiveMillisecondsUpToOneSecond) {
    std::vector<std::string> seen;
    // Zero stands for no earlier failure and gives the first step, 5ms. Each result is fed back
    // in; 640ms would double to 1280ms, so it is cut to 1s and stays there.
    std::chrono::milliseconds d{0};
    for (int i = 0; i < 11; ++i) {
        d = next_accept_delay(d);
        seen.push_back(format_delay(d));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms", "160ms",
                                              "320ms", "640ms", "1s", "1s", "1s"}));
}

TEST(AcceptBackoff, OnlyFourErrorsAreTemporary) {
    for (int e : {EINTR, EMFILE, EAGAIN, ETIMEDOUT})
        EXPECT_TRUE(is_temporary_accept_error(e));
    // ENFILE, the system-wide descriptor limit, is not temporary here, although EMFILE, the
    // per-process one, is.
    for (int e : {ENFILE, ENOBUFS, ENOMEM, EPERM, EPROTO, ECONNRESET}) {
        EXPECT_FALSE(is_temporary_accept_error(e));
    }
}

TEST(SocketAddressText, BracketsIpv6AndUnmapsIpv4) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(8080);
    EXPECT_EQ(socket_address_text(reinterpret_cast<sockaddr*>(&a), sizeof a), "[::]:8080");
    // Only the address bytes change; family and port stay from above, so the text differs just by
    // the mapped address.
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
    EXPECT_EQ(socket_address_text(reinterpret_cast<sockaddr*>(&a), sizeof a), "127.0.0.1:8080");
    sockaddr_in b{};
    b.sin_family = AF_INET;
    b.sin_port = htons(80);
    EXPECT_EQ(socket_address_text(reinterpret_cast<sockaddr*>(&b), sizeof b), "0.0.0.0:80");
}

TEST(Listener, AcceptedSocketsCarryTheConnectionOptions) {
    std::optional<Listener> l = open_listener(0);
    ASSERT_TRUE(l);
    common::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(l->port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // The kernel completes the handshake before anyone accepts, so the wait is only for the
    // listener to become readable, and accept4 then has a connection to take.
    pollfd p{l->fd.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    common::UniqueFd accepted(::accept4(l->fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted);
    // What the accept path adds itself, when the listener could not carry it.
    if (!l->accepted_sockets_configured) (void)configure_accepted_socket(accepted.get());

    auto option = [&](int level, int name) {
        // Starts at -1 so that a failed getsockopt cannot look like an expected value.
        int v = -1;
        socklen_t len = sizeof v;
        EXPECT_EQ(::getsockopt(accepted.get(), level, name, &v, &len), 0);
        return v;
    };
    EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 180);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 180);
}

}  // namespace
}  // namespace net
