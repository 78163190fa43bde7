// Bodies of several MiB go out in pieces with the loop's other connections
// served in between: every byte must still arrive, in order, for the whole
// file and for a range that crosses the piece boundaries.

#include <string>

#include <gtest/gtest.h>

#include "support/raw_client.hpp"
#include "support/test_server.hpp"

namespace {

using testing_support::body_of;
using testing_support::patterned;
using testing_support::RawClient;
using testing_support::ServerOptions;
using testing_support::TempDir;
using testing_support::TestServer;

class LargeFile : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new TempDir;
        content = new std::string(patterned((std::size_t{5} << 20) + 7));
        dir->write("big.bin", *content);
        dir->write("small.txt", "small\n");
        ServerOptions o;
        o.root = dir->path();
        // One loop, so the large body and the other requests share it.
        o.loops = 1;
        server = new TestServer(o);
    }
    static void TearDownTestSuite() {
        delete server;
        delete dir;
        delete content;
    }
    static TempDir* dir;
    static std::string* content;
    static TestServer* server;
};
TempDir* LargeFile::dir = nullptr;
std::string* LargeFile::content = nullptr;
TestServer* LargeFile::server = nullptr;

TEST_F(LargeFile, WholeFilesAndRangesArriveExactly) {
    struct Case {
        std::string range;  // empty: the whole file
        std::size_t start, length;
    };
    const std::size_t size = content->size();
    const Case cases[] = {
        {"", 0, size},
        {"bytes=1048570-3145740", 1048570, 3145740 - 1048570 + 1},
        {"bytes=-2097153", size - 2097153, 2097153},
    };
    for (const Case& c : cases) {
        RawClient client(server->port());
        std::string request = "GET /big.bin HTTP/1.1\r\nHost: t\r\n";
        if (!c.range.empty()) request += "Range: " + c.range + "\r\n";
        ASSERT_TRUE(client.send(request + "\r\n"));
        std::string response = client.read_response(false, std::chrono::seconds(20));
        EXPECT_EQ(response.substr(0, 12), c.range.empty() ? "HTTP/1.1 200" : "HTTP/1.1 206")
            << c.range;
        EXPECT_NE(response.find("Content-Length: " + std::to_string(c.length) + "\r\n"),
                  std::string::npos)
            << c.range;
        // Compared by hand: a failure should not print megabytes.
        std::string body = body_of(response);
        EXPECT_EQ(body.size(), c.length) << c.range;
        EXPECT_TRUE(body == content->substr(c.start, c.length)) << c.range;
    }
}

TEST_F(LargeFile, OtherConnectionsAreServedWhileALargeBodyWaitsForItsReader) {
    RawClient big(server->port());
    ASSERT_TRUE(big.send("GET /big.bin HTTP/1.1\r\nHost: t\r\n\r\n"));
    // The large body is not read yet: the socket fills and the loop must go
    // on with other work.
    for (int i = 0; i < 3; ++i) {
        RawClient small(server->port());
        ASSERT_TRUE(small.send("GET /small.txt HTTP/1.1\r\nHost: t\r\n\r\n"));
        std::string answer = small.read_response();
        EXPECT_EQ(body_of(answer), "small\n") << answer;
    }
    std::string response = big.read_response(false, std::chrono::seconds(20));
    EXPECT_TRUE(body_of(response) == *content);
}

}  // namespace
