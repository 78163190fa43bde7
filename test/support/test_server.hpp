#pragma once
// Starts the server in a child process on a free port, for end-to-end tests.
// The child is forked from the test, so it can mount a test-only handler,
// drop to an unprivileged user or lower its descriptor limit first.

#include <sys/types.h>

#include <functional>
#include <string>

namespace testing_support {

struct ServerOptions {
    std::string root;           // document root for the file handler
    bool unprivileged = false;  // drop to uid/gid 65534 before serving
    int loops = 2;
    // Lowers RLIMIT_NOFILE in the child so that exactly this many descriptor
    // numbers are free below it (0: unchanged).
    long extra_open_files = 0;
    // Runs in the child before the listener opens; may register routes.
    // When unset, the file handler over root is mounted at "/".
    std::function<void()> setup;
};

class TestServer {
public:
    explicit TestServer(ServerOptions options);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    // Everything the server wrote to standard error so far.
    std::string log() const;
    // Waits until the log holds needle (or the timeout passes).
    bool wait_for_log(const std::string& needle, int timeout_ms = 5000) const;
    // Waits for the server to end by itself; its wait status, or -1 when it
    // is still running after the timeout.
    int wait_for_exit(int timeout_ms = 5000);

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string log_path_;
};

// The first line of a sanitizer report (ThreadSanitizer, AddressSanitizer,
// LeakSanitizer or UndefinedBehaviorSanitizer) in what a server wrote to
// standard error, or empty. A forked server's report would otherwise go
// unseen: the test kills the server when it ends.
std::string sanitizer_report(const std::string& log);

// A fresh temporary directory, removed with everything in it at exit of
// the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    // Writes a file (creating parent directories); returns its path.
    std::string write(const std::string& relative, std::string_view content) const;
    std::string mkdir(const std::string& relative) const;

private:
    std::string path_;
};

// Sets a path's modification (and access) time, without following a link.
void set_mtime(const std::string& path, time_t seconds, long nsec = 0);

}  // namespace testing_support
