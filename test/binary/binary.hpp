#pragma once
// Starts the real binary with a given environment and working directory, and
// collects what it writes; any sanitizer report on its standard error fails
// the test that started it.

#include <fcntl.h>
#include <signal.h>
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

// Starts the binary with the given environment (and working directory).
class Binary {
public:
    Binary(std::vector<std::string> env, const std::string& cwd) {
        int out[2], err[2];
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            if (::chdir(cwd.c_str()) != 0) std::_Exit(2);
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
