// The floor: the least a server on these sockets can do per request. Every
// complete request head is answered with the same fixed bytes (a 200 with the
// body of $WWWROOT/1k.bin, or 1024 bytes of "x"), one receive and one send per
// batch, one edge-triggered epoll loop per CPU of the affinity mask, each with
// a listener of its own on port 8080 (SO_REUSEPORT). No parsing beyond finding
// the blank line, no file access, no date formatting: what staticd spends
// above this is what its HTTP and file work cost.
//
// With --check PATH it is the floor of a server that may answer no request
// from anything checked before that request's moment: per complete head, one
// statx of PATH and one pread of PATH's bytes into the answer, and still one
// send per batch. Each loop reads through a descriptor of its own, opened
// once, as a per-loop cache keeps it (one shared descriptor would add the
// bouncing of its reference count between CPUs). The head stays fixed and
// nothing is compared: only the calls are made, so what staticd spends above
// this is its HTTP work and its bookkeeping, not the calls its freshness rule
// needs.
//
// Built by bench/run with: g++ -std=c++20 -O2 -pthread floor_server.cpp

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

std::string answer;  // the whole fixed answer; with --check, its head only

// --check: the file whose status is queried and whose bytes are read anew for
// every request.
std::string check_path;
thread_local int check_fd = -1;
std::size_t check_size = 0;

std::string make_head(std::size_t body_size) {
    return "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: " +
           std::to_string(body_size) +
           "\r\nContent-Type: application/octet-stream\r\n"
           "Date: Thu, 01 Jan 2026 00:00:00 GMT\r\n"
           "Last-Modified: Thu, 01 Jan 2026 00:00:00 GMT\r\n\r\n";
}

std::string make_answer() {
    std::string body;
    const char* root = std::getenv("WWWROOT");
    std::ifstream in(std::string(root && *root ? root : ".") + "/1k.bin", std::ios::binary);
    if (in) body.assign(std::istreambuf_iterator<char>(in), {});
    if (body.empty()) body.assign(1024, 'x');
    return make_head(body.size()) + body;
}

// Appends one answer to out: the fixed bytes, or with --check the head, then
// the body as a pread made after a statx of the path, both for this request.
void append_answer(std::string& out) {
    out += answer;
    if (check_path.empty()) return;
    struct statx st;
    ::statx(AT_FDCWD, check_path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS, &st);
    std::size_t at = out.size();
    out.resize(at + check_size);
    // A short read leaves zeros: the file is the harness's and does not change.
    (void)::pread(check_fd, out.data() + at, check_size, 0);
}

struct Conn {
    int fd;
    std::string in;   // an unfinished head carried to the next read
    std::string out;  // answers the socket did not take yet
};

int open_listener() {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(8080);
    a.sin6_addr = in6addr_any;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends what is pending; false when the connection is to be dropped.
bool send_pending(Conn& c) {
    while (!c.out.empty()) {
        ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n > 0) {
            c.out.erase(0, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return n < 0 && errno == EAGAIN;
        }
    }
    return true;
}

// Reads what arrived and answers every complete head; false to drop.
bool serve(Conn& c) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n == 0) return false;
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN && send_pending(c);
        }
        std::string_view data(buf, static_cast<std::size_t>(n));
        if (!c.in.empty()) {
            c.in.append(data);
            data = c.in;
        }
        std::size_t pos = 0;
        for (std::size_t end; (end = data.find("\r\n\r\n", pos)) != std::string_view::npos;
             pos = end + 4)
            append_answer(c.out);
        std::string rest(data.substr(pos));
        c.in = std::move(rest);
        if (!send_pending(c)) return false;
        if (static_cast<std::size_t>(n) < sizeof buf)
            return true;  // drained: wait for the next edge
    }
}

void run_loop(int cpu) {
    if (cpu >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(static_cast<std::size_t>(cpu), &one);
        ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
    }
    int lfd = open_listener();
    if (lfd < 0) std::exit(0);
    if (!check_path.empty()) check_fd = ::open(check_path.c_str(), O_RDONLY | O_CLOEXEC);
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
    epoll_event events[256];
    for (;;) {
        int n = ::epoll_wait(ep, events, 256, -1);
        for (int i = 0; i < n; ++i) {
            auto* c = static_cast<Conn*>(events[i].data.ptr);
            if (!c) {
                for (int k = 0; k < 64; ++k) {
                    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (fd < 0) break;
                    int one = 1;
                    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    auto* nc = new Conn{fd, {}, {}};
                    epoll_event cev{};
                    cev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
                    cev.data.ptr = nc;
                    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &cev);
                    if (!serve(*nc)) {
                        ::close(fd);
                        delete nc;
                    }
                }
                continue;
            }
            bool keep = (events[i].events & EPOLLIN) ? serve(*c) : send_pending(*c);
            if (!keep) {
                ::close(c->fd);
                delete c;
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--check") {
        check_path = argv[2];
        struct stat st;
        if (::stat(argv[2], &st) != 0) {
            std::perror(argv[2]);
            return 1;
        }
        check_size = static_cast<std::size_t>(st.st_size);
        answer = make_head(check_size);
    } else if (argc == 1) {
        answer = make_answer();
    } else {
        std::fputs("usage: floor_server [--check PATH]\n", stderr);
        return 2;
    }
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        for (std::size_t c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set)) cpus.push_back(static_cast<int>(c));
    }
    if (cpus.empty()) cpus.push_back(-1);
    std::vector<std::thread> loops;
    for (int cpu : cpus)
        loops.emplace_back(run_loop, cpu);
    for (std::thread& t : loops)
        t.join();
}
