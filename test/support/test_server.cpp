/*
 * Runs the server in a forked child and gives tests the files and checks they need around it. The
 * child sends its standard error to a temporary log file and reports its listening port through a
 * pipe, which the parent waits on before the constructor returns. The log is then the channel for
 * watching the server: tests poll it for text, and the destructor searches it for sanitizer
 * reports once the child is dead. Temporary directories and fixed file times supply the content to
 * serve.
 */
#include "support/test_server.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fileserver/static_file_handler.hpp"
#include "http/connection.hpp"
#include "http/router.hpp"
#include "net/server.hpp"

namespace testing_support {

namespace {

// Sets RLIMIT_NOFILE so that exactly `free_numbers` descriptor numbers below
// it are unused. The limit bounds numbers, not a count, so descriptors
// inherited from whoever started the test (sanitizer runtimes, a CI runner's
// pipes) are stepped over wherever they sit.
void lower_descriptor_limit(long free_numbers) {
    std::vector<int> open_now;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        int fd = std::atoi(e->d_name);
        // The descriptor of this listing is closed before the limit is set, so it counts as free.
        if (fd != ::dirfd(dir)) open_now.push_back(fd);
    }
    ::closedir(dir);
    std::sort(open_now.begin(), open_now.end());
    long limit = 0;
    // Walks the numbers upwards until enough unused ones are passed. With 0, 1, 2 and 5 open and
    // three wanted, it counts 3, 4 and 6 and stops with limit at 7.
    for (long left = free_numbers; left > 0; ++limit) {
        if (!std::binary_search(open_now.begin(), open_now.end(), static_cast<int>(limit))) --left;
    }
    // The hard limit drops too, so a process without privileges cannot raise it again.
    rlimit lim{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    ::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace

TestServer::TestServer(ServerOptions options) {
    char log_template[] = "/tmp/staticd-test-log-XXXXXX";
    int log_fd = ::mkstemp(log_template);
    if (log_fd < 0) throw std::runtime_error("mkstemp");
    log_path_ = log_template;
    ::fchmod(log_fd, 0666);
    int port_pipe[2];
    if (::pipe2(port_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

    // The child never returns from this constructor: each of its paths ends in _Exit or stays in
    // the server. If fork() fails, pid_ is -1 and port_ stays 0.
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(port_pipe[0]);
        ::dup2(log_fd, STDERR_FILENO);
        ::close(log_fd);
        // End with the test process, whatever happens to it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (options.extra_open_files > 0) lower_descriptor_limit(options.extra_open_files);
        if (options.unprivileged && ::geteuid() == 0) {
            // The user ID goes last, because giving up root also gives up the right to change
            // groups. A failed step ends the child instead of serving as root.
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
                std::_Exit(3);
            }
        }
        if (options.setup) {
            options.setup();
        } else {
            // Static because the router is given its address and the server uses it for the rest
            // of the child's life.
            static fileserver::StaticFileHandler handler{fileserver::DocumentRoot(options.root)};
            http::process_router().handle("/", &handler);
        }
        int out = port_pipe[1];
        net::ServerConfig config;
        // Port 0 lets the kernel choose a free port, so servers of parallel tests do not collide.
        // on_listening passes the chosen number to the parent.
        config.port = 0;
        config.loop_count = options.loops;
        config.descriptors_per_connection = 1 + fileserver::descriptors_per_request;
        config.on_listening = [out](int port) {
            [[maybe_unused]] ssize_t n = ::write(out, &port, sizeof port);
            ::close(out);
        };
        net::run_server(&http::start_connection, config);
        // Skips exit handlers, static destructors and buffered output copied from the test
        // process, which belong to the parent.
        std::_Exit(0);
    }
    ::close(log_fd);
    ::close(port_pipe[1]);
    // The parent has closed its own write end, so a child that dies before reporting ends this
    // wait with a hang-up, not after the full 10 seconds. The read then gets nothing and port_
    // stays 0.
    pollfd p{port_pipe[0], POLLIN, 0};
    if (::poll(&p, 1, 10000) == 1) {
        [[maybe_unused]] ssize_t n = ::read(port_pipe[0], &port_, sizeof port_);
    }
    ::close(port_pipe[0]);
}

TestServer::~TestServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // Read only after waitpid(), when the child can write no more.
    std::string report = sanitizer_report(log());
    if (!report.empty()) ADD_FAILURE() << "the server reported: " << report << "\n" << log();
    if (::getenv("STATICD_KEEP_TEST_LOGS") == nullptr) ::unlink(log_path_.c_str());
}

std::string sanitizer_report(const std::string& log) {
    for (const char* mark : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer",
                             "ERROR: LeakSanitizer", ": runtime error: "}) {
        // Marks are tried in list order, so the first kind found wins, not the earliest in the
        // log. The match is widened to its whole line because the useful part, such as "a.cpp:3"
        // before ": runtime error: ", can come first.
        std::size_t at = log.find(mark);
        if (at == std::string::npos) continue;
        std::size_t begin = log.rfind('\n', at);
        begin = begin == std::string::npos ? 0 : begin + 1;
        return log.substr(begin, log.find('\n', at) - begin);
    }
    return {};
}

std::string TestServer::log() const {
    std::ifstream in(log_path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Searches the whole log each time, so text written before the call matches too.
bool TestServer::wait_for_log(const std::string& needle, int timeout_ms) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (log().find(needle) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

int TestServer::wait_for_exit(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child is reaped and its number may be reused, so the destructor must not signal
            // it. Later calls return -1 at once.
            pid_ = -1;
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

TempDir::TempDir() {
    char tmpl[] = "/tmp/staticd-test-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    // mkdtemp() creates the directory with mode 0700; the wider mode lets a server running as
    // another user enter it.
    path_ = tmpl;
    ::chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
    // Errors go into ec because a destructor must not throw.
    std::error_code ec;
    // Restore permissions a test may have taken away, so removal works.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // chmod() follows links and would change a target outside the tree. A directory gets its
        // mode back before the iterator steps into it.
        if (!it->is_symlink()) ::chmod(it->path().c_str(), 0755);
    }
    ::chmod(path_.c_str(), 0755);
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& relative, std::string_view content) const {
    // An absolute argument would replace path_ altogether, so pass a relative one.
    std::filesystem::path p = std::filesystem::path(path_) / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closing flushes the content, so it is there to serve when the path is returned. The mode is
    // then set explicitly, whatever the umask.
    out.close();
    ::chmod(p.c_str(), 0644);
    return p.string();
}

std::string TempDir::mkdir(const std::string& relative) const {
    std::filesystem::path p = std::filesystem::path(path_) / relative;
    std::filesystem::create_directories(p);
    ::chmod(p.c_str(), 0755);
    return p.string();
}

void set_mtime(const std::string& path, time_t seconds, long nsec) {
    // The first entry is the access time, the second the modification time.
    timespec times[2] = {{seconds, nsec}, {seconds, nsec}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        throw std::runtime_error("utimensat " + path);
    }
}

}  // namespace testing_support
