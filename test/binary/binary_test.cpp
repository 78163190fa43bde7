#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "binary/binary.hpp"
#include "support/raw_client.hpp"
#include "support/test_server.hpp"

namespace {

using binary_support::Binary;
using binary_support::Output;
using binary_support::Start;
using testing_support::mask_date;
using testing_support::RawClient;
using testing_support::TempDir;

std::string get_on_8080(const char* host, const std::string& target) {
    RawClient c(8080, host);
    // "Connection: close" asks the server to end the connection after the response, which is what
    // read_until_close waits for.
    c.send("GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    return mask_date(c.read_until_close());
}

TEST(Binary, ServesWwwrootOnBothAddressFamilies) {
    TempDir root, other;
    root.write("a.txt", "from root\n");
    other.write("a.txt", "from other\n");
    // The first WWWROOT of the environment counts.
    Binary b({"WWWROOT=" + root.path(), "WWWROOT=" + other.path(), "TZ=UTC"}, "/");
    std::string v4 = get_on_8080("127.0.0.1", "/a.txt");
    std::string v6 = get_on_8080("::1", "/a.txt");
    EXPECT_TRUE(v4.starts_with("HTTP/1.1 200 OK\r\n")) << v4;
    EXPECT_TRUE(v4.ends_with("\r\n\r\nfrom root\n")) << v4;
    // Compares the whole responses, headers included, so the address family must make no
    // difference to the client.
    EXPECT_EQ(v4, v6);
    ::kill(b.pid(), SIGTERM);
    int status = b.wait_exit(std::chrono::seconds(5));
    ASSERT_NE(status, -1);
    // Termination keeps its default action: killed by the signal, silently.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    Output o = b.drain();
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
}

TEST(Binary, EmptyWwwrootServesTheWorkingDirectory) {
    TempDir cwd;
    cwd.write("here.txt", "cwd\n");
    Binary b({"WWWROOT="}, cwd.path());
    EXPECT_TRUE(get_on_8080("127.0.0.1", "/here.txt").ends_with("\r\n\r\ncwd\n"));
    // b is still alive and holds 8080, so open_listener fails in this one and run_server returns
    // normally, which gives status 0.
    Binary unset({}, cwd.path());  // second instance: port taken, exits
    EXPECT_EQ(unset.wait_exit(std::chrono::seconds(5)), 0);
}

TEST(Binary, PortInUseExitsAtOnceWithStatusZeroAndNoOutput) {
    int blocker = ::socket(AF_INET6, SOCK_STREAM, 0);
    int zero = 0;
    ::setsockopt(blocker, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    int one = 1;
    ::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(8080);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Listening matters: with SO_REUSEADDR on both sockets, Linux would let the server bind the
    // same port if this one were merely bound.
    ASSERT_EQ(::listen(blocker, 1), 0);
    TempDir cwd;
    Binary b({}, cwd.path());
    EXPECT_EQ(b.wait_exit(std::chrono::seconds(5)), 0);
    Output o = b.drain();
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    ::close(blocker);
}

TEST(Binary, ClientGoneMidResponseDoesNotEndTheProcess) {
    TempDir root;
    root.write("big.bin", std::string(8 << 20, 'x'));
    Binary b({"WWWROOT=" + root.path()}, "/");
    for (int i = 0; i < 5; ++i) {
        RawClient c(8080);
        c.send("GET /big.bin HTTP/1.1\r\nHost: t\r\n\r\n");
        // Takes 1000 bytes of a body of 8388608, so nearly all of the response is still to come
        // when c closes at the end of the round.
        c.read_bytes(1000);
        // Closing with unread data makes the kernel reset the connection
        // while the server is still sending.
    }
    EXPECT_TRUE(get_on_8080("127.0.0.1", "/big.bin").starts_with("HTTP/1.1 200 OK\r\n"));
    // Here -1 is the wanted result: the process did not end within 100 ms.
    EXPECT_EQ(b.wait_exit(std::chrono::milliseconds(100)), -1);  // still running
}

// The sockets a process holds (the listener and its connections).
std::size_t open_sockets(pid_t pid) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::string target = std::filesystem::read_symlink(it->path(), ec).string();
        if (target.starts_with("socket:")) ++n;
    }
    return n;
}

// Waits until the server has closed every connection, leaving its listener.
bool connections_closed(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        if (open_sockets(pid) == 1) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// A descriptor limit of a handful leaves room for only some of the loops a
// CPU each would want. The loops made each leave room for a client with the
// descriptors its request needs (a directory and its index page), so one
// client at a time (the one before it closed on both ends) is served
// whatever it asks, and nothing is logged.
TEST(Binary, VeryLowDescriptorLimitsServeOneClientAtATime) {
    if (std::thread::hardware_concurrency() < 3) GTEST_SKIP() << "needs three CPUs";
    TempDir root;
    root.write("a.txt", "file a\n");
    root.write("docs/index.html", "<p>docs</p>\n");
    root.write("list/b.txt", "b\n");
    for (long limit : {10L, 11L, 12L}) {
        SCOPED_TRACE(limit);
        Binary b({"WWWROOT=" + root.path()}, "/", Start{limit, 3, {}});
        for (int round = 0; round < 3; ++round) {
            std::string file = get_on_8080("127.0.0.1", "/a.txt");
            EXPECT_TRUE(file.starts_with("HTTP/1.1 200 OK\r\n")) << file;
            EXPECT_TRUE(file.ends_with("\r\n\r\nfile a\n")) << file;
            ASSERT_TRUE(connections_closed(b.pid()));
            std::string index = get_on_8080("127.0.0.1", "/docs/");
            EXPECT_TRUE(index.ends_with("\r\n\r\n<p>docs</p>\n")) << index;
            ASSERT_TRUE(connections_closed(b.pid()));
            std::string listing = get_on_8080("127.0.0.1", "/list/");
            EXPECT_NE(listing.find("<a href=\"b.txt\">b.txt</a>"), std::string::npos) << listing;
            ASSERT_TRUE(connections_closed(b.pid()));
        }
        ::kill(b.pid(), SIGKILL);
        ASSERT_NE(b.wait_exit(std::chrono::seconds(5)), -1);
        EXPECT_EQ(b.drain().err, "");
    }
}

// Without room for one loop and one client beside it, the process ends as
// when the listener can't be opened: at once, with status 0, silently.
TEST(Binary, NoRoomForOneLoopAndItsClientEndsQuietly) {
    TempDir root;
    Binary b({"WWWROOT=" + root.path()}, "/", Start{8, 0, {}});
    EXPECT_EQ(b.wait_exit(std::chrono::seconds(5)), 0);
    Output o = b.drain();
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
}

// A child cgroup with a CPU quota of two CPUs, made where this machine lets
// the test make one (cgroup v2 with the cpu controller at its root, or v1's
// cpu hierarchy); removed again at the end.
class QuotaCgroup {
public:
    QuotaCgroup() {
        const std::string name = "/staticd-quota-test-" + std::to_string(::getpid());
        if (write_file("/sys/fs/cgroup/cgroup.subtree_control", "+cpu") &&
            ::mkdir(("/sys/fs/cgroup" + name).c_str(), 0755) == 0) {
            dir_ = "/sys/fs/cgroup" + name;
            if (write_file(dir_ + "/cpu.max", "200000 100000")) return;
            remove();
        }
        for (const char* v1 : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
            if (::mkdir((v1 + name).c_str(), 0755) != 0) continue;
            dir_ = v1 + name;
            if (write_file(dir_ + "/cpu.cfs_period_us", "100000") &&
                write_file(dir_ + "/cpu.cfs_quota_us", "200000")) {
                return;
            }
            remove();
        }
    }
    ~QuotaCgroup() { remove(); }
    QuotaCgroup(const QuotaCgroup&) = delete;
    QuotaCgroup& operator=(const QuotaCgroup&) = delete;
    bool made() const { return !dir_.empty(); }
    std::string procs() const { return dir_ + "/cgroup.procs"; }

private:
    static bool write_file(const std::string& path, const std::string& text) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return false;
        bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(fd);
        return ok;
    }
    void remove() {
        if (dir_.empty()) return;
        // The killed server leaves the cgroup a moment after it is reaped.
        for (int i = 0; i < 100 && ::rmdir(dir_.c_str()) != 0 && errno == EBUSY; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        dir_.clear();
    }
    std::string dir_;
};

// Each event loop holds one epoll instance, so they count the loops (a
// sanitizer runtime may add threads of its own).
std::size_t epoll_instances(pid_t pid) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (std::filesystem::read_symlink(it->path(), ec).string() == "anon_inode:[eventpoll]") ++n;
    }
    return n;
}

// Threads of the process allowed on a single CPU only.
std::size_t pinned_threads(pid_t pid) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it =
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::ifstream status(it->path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("Cpus_allowed_list:") &&
                line.find_first_of(",-") == std::string::npos) {
                ++n;
            }
        }
    }
    return n;
}

// Under a quota of two CPUs the server runs two loops, however many CPUs its
// mask holds (more would only take turns being throttled), and leaves them
// free to run on any CPU of the mask; a loop per CPU is pinned to its CPU.
TEST(Binary, LoopsFollowTheCpuQuota) {
    if (std::thread::hardware_concurrency() < 4) GTEST_SKIP() << "needs four CPUs";
    QuotaCgroup cgroup;
    if (!cgroup.made()) GTEST_SKIP() << "cannot make a cgroup with a CPU quota here";
    TempDir root;
    root.write("a.txt", "a\n");
    for (bool quota : {false, true}) {
        SCOPED_TRACE(quota ? "in the cgroup" : "outside it");
        Start start;
        start.cpus = 4;
        if (quota) start.cgroup_procs = cgroup.procs();
        Binary b({"WWWROOT=" + root.path()}, "/", start);
        // Once it answers, every loop is made and running.
        EXPECT_TRUE(get_on_8080("127.0.0.1", "/a.txt").ends_with("\r\n\r\na\n"));
        EXPECT_EQ(epoll_instances(b.pid()), quota ? 2U : 4U);
        EXPECT_EQ(pinned_threads(b.pid()), quota ? 0U : 4U);
        ::kill(b.pid(), SIGKILL);
        ASSERT_NE(b.wait_exit(std::chrono::seconds(5)), -1);
    }
}

}  // namespace
