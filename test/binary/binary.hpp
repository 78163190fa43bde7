#pragma once
// Starts the real binary with a given environment, working directory, and
// optionally a descriptor limit, CPUs or cgroup, and collects what it
// writes; any sanitizer report on its standard error fails the test that
// started it.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_server.hpp"

namespace binary_support {

struct Output {
    std::string out, err;
};

// What the binary is started under besides its environment.
struct Start {
    long descriptor_limit = 0;  // RLIMIT_NOFILE (0: inherited)
    int cpus = 0;               // affinity mask of the first this many CPUs (0: inherited)
    std::string cgroup_procs;   // a cgroup.procs file to join (empty: stay)
};

// Starts the binary with the given environment (and working directory).
class Binary {
public:
    Binary(std::vector<std::string> env, const std::string& cwd, Start start = {}) {
        int out[2], err[2];
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            if (::chdir(cwd.c_str()) != 0) std::_Exit(2);
            // Only the standard three: a descriptor the test runner leaks into
            // its children would take a number a low limit counts on.
            (void)::close_range(3, ~0U, 0);
            if (start.cpus > 0) {
                cpu_set_t set;
                CPU_ZERO(&set);
                for (std::size_t c = 0; c < static_cast<std::size_t>(start.cpus); ++c)
                    CPU_SET(c, &set);
                if (::sched_setaffinity(0, sizeof set, &set) != 0) std::_Exit(2);
            }
            if (!start.cgroup_procs.empty()) {
                int fd = ::open(start.cgroup_procs.c_str(), O_WRONLY | O_CLOEXEC);
                if (fd < 0 || ::write(fd, "0", 1) != 1) std::_Exit(2);
                ::close(fd);
            }
            if (start.descriptor_limit > 0) {
                rlimit lim{static_cast<rlim_t>(start.descriptor_limit),
                           static_cast<rlim_t>(start.descriptor_limit)};
                if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) std::_Exit(2);
            }
            std::vector<char*> envp;
            for (auto& e : env)
                envp.push_back(e.data());
            envp.push_back(nullptr);
            char* argv[] = {const_cast<char*>(STATICD_BINARY), const_cast<char*>("ignored-arg"),
                            nullptr};
            ::execve(STATICD_BINARY, argv, envp.data());
            std::_Exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~Binary() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        (void)drain();
        std::string report = testing_support::sanitizer_report(err_seen_);
        if (!report.empty())
            ADD_FAILURE() << "the binary reported: " << report << "\n" << err_seen_;
        ::close(out_);
        ::close(err_);
    }
    // Waits for the process to end; returns its wait status or -1 on timeout.
    int wait_exit(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    Output drain() {
        Output o;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(out_, buf, sizeof buf)) > 0)
            o.out.append(buf, static_cast<std::size_t>(n));
        while ((n = ::read(err_, buf, sizeof buf)) > 0)
            o.err.append(buf, static_cast<std::size_t>(n));
        err_seen_ += o.err;
        return o;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    bool exited_ = false;
    std::string err_seen_;  // all of standard error read so far
};

}  // namespace binary_support
