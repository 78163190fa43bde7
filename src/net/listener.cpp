/*
 * Opens the wildcard TCP listening socket and turns socket addresses into text. The address family
 * comes from a probe of the IP stack that runs at the first open and is then remembered, while the
 * backlog is worked out before main and only read afterwards. Opening runs in a fixed order:
 * options, bind, listen, then reading back the bound address. A failure at any of the steps that
 * must succeed returns nothing, and the owning descriptor closes the socket on the way out.
 */
#include "net/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/decimal.hpp"

namespace net {
namespace {

struct StackSupport {
    bool ipv4 = false;
    bool ipv4_mapped = false;
};

// The callers leave the port at 0, so the kernel picks a free one and the probe can't collide with
// a port in use. The socket closes on return, whatever the result.
bool probe_bind(int family, int v6only, const sockaddr* addr, socklen_t len) {
    common::UniqueFd s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!s) return false;
    if (family == AF_INET6 &&
        ::setsockopt(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) {
        return false;
    }
    return ::bind(s.get(), addr, len) == 0;
}

// Probes the IP stack once per process. The IPv6 loopback probe is made too,
// although only the IPv4 and mapped-address results decide the family.
StackSupport probe_stack() {
    StackSupport s;
    {
        // Creating the socket is the whole test here; nothing is bound. The inner scope closes it
        // before the next probe.
        common::UniqueFd v4(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
        s.ipv4 = static_cast<bool>(v4);
    }
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    (void)probe_bind(AF_INET6, 1, reinterpret_cast<sockaddr*>(&a), sizeof a);

    sockaddr_in6 m{};
    m.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &m.sin6_addr);
    // IPV6_V6ONLY has to be off for this probe, since a v6-only socket can't bind a mapped IPv4
    // address.
    s.ipv4_mapped = probe_bind(AF_INET6, 0, reinterpret_cast<sockaddr*>(&m), sizeof m);
    return s;
}

const StackSupport& stack_support() {
    static std::once_flag once;
    static StackSupport support;
    std::call_once(once, [] { support = probe_stack(); });
    return support;
}

// Computed before the entry point runs, as a static initialiser.
const int computed_backlog = [] {
    std::FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "re");
    if (f == nullptr) return listen_backlog_from(std::nullopt);
    char line[256];
    std::optional<std::string_view> first;
    // The view points into the local buffer, so it must be parsed before this lambda returns.
    if (std::fgets(line, sizeof line, f) != nullptr) first = std::string_view(line);
    std::fclose(f);
    return listen_backlog_from(first);
}();

}  // namespace

// For example, "4096\n" gives 4096, "70000" is capped to 65535, and "0" or a blank line gives 128.
int listen_backlog_from(std::optional<std::string_view> first_line) {
    constexpr int fallback = 128;
    if (!first_line) return fallback;
    std::string_view line = *first_line;
    auto is_sep = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    std::size_t i = 0;
    while (i < line.size() && is_sep(line[i]))
        ++i;
    if (i == line.size()) return fallback;  // no field at all
    // Leading digits of the first field; 16777215 or more fails.
    line.remove_prefix(i);
    const std::optional<std::uint64_t> n =
        common::parse_decimal(line.substr(0, common::leading_digits(line)), 0xFFFFFE);
    if (!n || *n == 0) return fallback;
    // The kernel keeps the backlog in 16 bits.
    if (*n > 65535) return 65535;
    return static_cast<int>(*n);
}

int listen_backlog() {
    return computed_backlog;
}

std::optional<Listener> open_listener(int port) {
    const StackSupport& support = stack_support();
    // IPv4 alone is chosen only when mapped addresses fail and IPv4 works. With neither, IPv6 is
    // still tried.
    const bool dual_stack = support.ipv4_mapped || !support.ipv4;
    const int family = dual_stack ? AF_INET6 : AF_INET;

    // Several loops watch this one socket, so another may take the connection first; non-blocking
    // mode makes the late accept return instead of stalling its loop.
    common::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!fd) return std::nullopt;
    if (family == AF_INET6) {
        int zero = 0;
        (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    int one = 1;
    // Must come before bind, which it lets succeed while connections of an earlier run linger in
    // TIME_WAIT.
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        return std::nullopt;
    }
    sockaddr_storage addr{};
    socklen_t len;
    if (family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_any;
        a->sin6_port = htons(static_cast<std::uint16_t>(port));
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_ANY);
        a->sin_port = htons(static_cast<std::uint16_t>(port));
        len = sizeof *a;
    }
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) return std::nullopt;
    if (::listen(fd.get(), listen_backlog()) != 0) return std::nullopt;

    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    // When port 0 was asked for, the real port is known only from here.
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &local_len) != 0) {
        return std::nullopt;
    }
    Listener l;
    // Linux copies these options into every socket accepted from the
    // listener, which saves four calls per connection; only when one can't
    // be set here are they set on each accepted socket instead.
    l.accepted_sockets_configured = configure_accepted_socket(fd.get());
    l.address = socket_address_text(reinterpret_cast<sockaddr*>(&local), local_len);
    l.port = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                                : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    // Moved last, because the calls above still use fd.
    l.fd = std::move(fd);
    return l;
}

bool configure_accepted_socket(int fd) {
    int one = 1;
    int interval = 180;
    // In the lines below, "&& all" stands after each call so that one failed option doesn't skip
    // the rest.
    bool all = ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
    all = ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) == 0 && all;
    all = ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0 && all;
    all = ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &interval, sizeof interval) == 0 && all;
    return all;
}

std::string socket_address_text(const sockaddr* addr, socklen_t len) {
    char host[INET6_ADDRSTRLEN] = {};
    // The longest text takes 45 characters of address, 8 of brackets, colon and port, and the
    // terminator: 54 of 62 bytes.
    char out[INET6_ADDRSTRLEN + 16];
    if (addr->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(addr);
        // An IPv4 client on the dual-stack socket shows as its IPv4 address.
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
            ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], host, sizeof host);
            std::snprintf(out, sizeof out, "%s:%u", host, ntohs(a->sin6_port));
        } else {
            ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
            std::snprintf(out, sizeof out, "[%s]:%u", host, ntohs(a->sin6_port));
        }
        return out;
    }
    if (addr->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(addr);
        ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        std::snprintf(out, sizeof out, "%s:%u", host, ntohs(a->sin_port));
        return out;
    }
    // Another family, or a length too short for its structure, yields an empty string.
    return {};
}

}  // namespace net
