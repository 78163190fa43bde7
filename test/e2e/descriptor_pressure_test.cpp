// Answers while the process is out of descriptors: a failure of the server
// is a 500, never a 404 for a file that is there, nor a listing of a
// directory whose index page could not be opened.

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/raw_client.hpp"
#include "support/test_server.hpp"

namespace {

using testing_support::RawClient;
using testing_support::ServerOptions;
using testing_support::TempDir;
using testing_support::TestServer;

std::string get(RawClient& c, const std::string& target) {
    c.send("GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n");
    return c.read_response();
}

std::string status_line(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n"));
}

std::string body(const std::string& answer) {
    std::size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
}

TEST(DescriptorPressure, ServerFailuresAreNeverAnsweredAsMissingOrListed) {
    TempDir tree;
    tree.write("a.txt", "a\n");
    tree.write("b.txt", "b\n");
    tree.write("docs/index.html", "<p>hidden listing</p>\n");
    tree.write("docs/secret.txt", "s\n");
    ServerOptions o;
    o.root = tree.path();
    o.loops = 1;
    // The listener and the loop's two descriptors, then three connections
    // that take every number left.
    o.extra_open_files = 5;
    TestServer server(o);
    ASSERT_GT(server.port(), 0);
    RawClient a(server.port());
    auto b = std::make_unique<RawClient>(server.port());
    // Answered, so both are accepted before the third, and nothing is kept
    // open for them.
    EXPECT_EQ(status_line(get(a, "/missing")), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(status_line(get(*b, "/missing")), "HTTP/1.1 404 Not Found");
    RawClient c(server.port());

    struct Case {
        const char* target;
        const char* status;
        const char* body;
    };
    // Not a descriptor to spare: no open can succeed.
    const Case no_descriptor[] = {
        // The file is there: its open failed, not the file.
        {"/a.txt", "HTTP/1.1 500 Internal Server Error", "500 Internal Server Error\n"},
        // A regular file inside the path still proves the path can't exist.
        {"/a.txt/more", "HTTP/1.1 404 Not Found", "404 page not found\n"},
        {"/missing.txt", "HTTP/1.1 500 Internal Server Error", "500 Internal Server Error\n"},
        {"/docs/", "HTTP/1.1 500 Internal Server Error", "500 Internal Server Error\n"},
    };
    for (const Case& k : no_descriptor) {
        SCOPED_TRACE(k.target);
        std::string answer = get(c, k.target);
        EXPECT_EQ(status_line(answer), k.status) << answer;
        EXPECT_EQ(body(answer), k.body) << answer;
    }

    // One descriptor free again: a file is served (and kept open), and the
    // directory opens, but its index page finds none left.
    b.reset();
    std::string served;
    for (int i = 0; i < 100 && status_line(served) != "HTTP/1.1 200 OK"; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        served = get(c, "/b.txt");
    }
    ASSERT_EQ(status_line(served), "HTTP/1.1 200 OK") << served;
    std::string answer = get(c, "/docs/");
    EXPECT_EQ(status_line(answer), "HTTP/1.1 500 Internal Server Error") << answer;
    EXPECT_EQ(body(answer), "500 Internal Server Error\n") << answer;
}

}  // namespace
