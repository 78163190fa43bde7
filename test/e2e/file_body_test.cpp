// File bodies leave three ways by their size: read behind the header in the
// output buffer, read into a block of their own and sent gathered with it
// (a body larger than the buffer's free room), or moved by sendfile. The
// bytes on the wire must be the same whichever way a body goes, at the sizes
// where one way gives over to the next, with earlier answers of a pipelined
// batch still in the buffer, and when the file turns out shorter than its
// status said.

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/router.hpp"
#include "support/raw_client.hpp"
#include "support/test_server.hpp"

namespace {

using testing_support::body_of;
using testing_support::head_of;
using testing_support::patterned;
using testing_support::RawClient;
using testing_support::ServerOptions;
using testing_support::TempDir;
using testing_support::TestServer;

bool has_field(const std::string& head, const std::string& line) {
    return head.find("\r\n" + line + "\r\n") != std::string::npos;
}

// Either side of the output buffer's room (20 KiB less the head) and of the
// largest body read rather than sent by the kernel (32 KiB).
const std::size_t sizes[] = {1, 4096, 15000, 16384, 20000, 20480, 32767, 32768, 32769, 65536};

std::string name_for(std::size_t size) {
    return "/f" + std::to_string(size) + ".bin";
}

class FileBody : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new TempDir;
        for (std::size_t size : sizes)
            dir->write(name_for(size).substr(1), patterned(size));
        ServerOptions o;
        o.root = dir->path();
        o.loops = 1;
        server = new TestServer(o);
    }
    static void TearDownTestSuite() {
        delete server;
        delete dir;
    }
    static TempDir* dir;
    static TestServer* server;
};
TempDir* FileBody::dir = nullptr;
TestServer* FileBody::server = nullptr;

std::string get(const std::string& target, const std::string& fields = "",
                const std::string& method = "GET") {
    return method + " " + target + " HTTP/1.1\r\nHost: t\r\n" + fields + "\r\n";
}

TEST_F(FileBody, WholeFilesRangesAndHeadsArriveExactly) {
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string content = patterned(size);
        // A range well inside the file, so that its offset is not 0.
        const std::size_t start = size / 3;
        const std::size_t last = size - 1 - size / 5;
        const std::string range =
            "bytes=" + std::to_string(start) + "-" + std::to_string(last) + "\r\n";
        struct Case {
            std::string request;
            std::string status;
            std::string body;
        };
        const Case cases[] = {
            {get(name_for(size)), "200", content},
            {get(name_for(size), "Range: " + range), "206",
             content.substr(start, last - start + 1)},
            {get(name_for(size), "", "HEAD"), "200", ""},
        };
        RawClient client(server->port());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.request);
            ASSERT_TRUE(client.send(c.request));
            const bool head = c.request.starts_with("HEAD");
            std::string response = client.read_response(head);
            const std::string h = head_of(response);
            EXPECT_EQ(h.substr(9, 3), c.status);
            const std::size_t length = head ? size : c.body.size();
            EXPECT_TRUE(has_field(h, "Content-Length: " + std::to_string(length))) << h;
            EXPECT_TRUE(body_of(response) == c.body) << body_of(response).size();
        }
        // Nothing strayed after the last answer (a HEAD must carry no body).
        ASSERT_TRUE(client.send(get("/f1.bin")));
        EXPECT_EQ(body_of(client.read_response()), "a");
    }
}

TEST_F(FileBody, PipelinedAnswersOfEverySizeArriveInOrder) {
    // Each answer finds the earlier ones still in the output buffer, so a
    // body that would fit an empty buffer may not fit what is left of it.
    std::string batch;
    for (std::size_t size : sizes)
        batch += get(name_for(size));
    for (std::size_t size : sizes)
        batch += get(name_for(size), "", "HEAD");
    RawClient client(server->port());
    ASSERT_TRUE(client.send(batch));
    for (std::size_t size : sizes) {
        std::string response = client.read_response();
        EXPECT_TRUE(has_field(head_of(response), "Content-Length: " + std::to_string(size)))
            << size;
        EXPECT_TRUE(body_of(response) == patterned(size)) << size;
    }
    for (std::size_t size : sizes) {
        std::string response = client.read_response(true);
        EXPECT_TRUE(has_field(response, "Content-Length: " + std::to_string(size))) << size;
        EXPECT_EQ(body_of(response), "") << size;
    }
    ASSERT_TRUE(client.send(get("/f1.bin")));
    EXPECT_EQ(body_of(client.read_response()), "a");
}

// A file that is shorter than the length its answer declared (it shrank
// after its status was taken): what the file holds arrives, then the
// connection closes, on each of the three ways.
class ShorterThanSaid final : public http::RequestHandler {
public:
    explicit ShorterThanSaid(std::string root) : root_(std::move(root)) {}
    common::Task<void> serve(http::HttpResponse& w, http::HttpRequest& r) override {
        // The target names the file and the length to declare: /NAME/LENGTH.
        const std::string& p = r.uri.path;
        const std::size_t slash = p.rfind('/');
        const std::string claimed = p.substr(slash + 1);
        const int fd = ::open((root_ + p.substr(0, slash)).c_str(), O_RDONLY | O_CLOEXEC);
        w.header_map().set("Content-Type", "application/octet-stream");
        w.header_map().set("Content-Length", claimed);
        w.set_status(200);
        if (fd >= 0) {
            (void)co_await w.copy_file(fd, 0, std::stoll(claimed));
            ::close(fd);
        }
    }

private:
    std::string root_;
};

TEST_F(FileBody, FileShorterThanItsDeclaredLengthSendsWhatItHoldsAndCloses) {
    ServerOptions o;
    const std::string root = dir->path();
    o.setup = [root] {
        static ShorterThanSaid handler(root);
        http::process_router().handle("/", &handler);
    };
    o.loops = 1;
    TestServer scripted(o);
    struct Case {
        std::size_t size;
        std::size_t claimed;
    };
    const Case cases[] = {{4096, 8000}, {20000, 30000}, {32768, 40000}, {65536, 70000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        RawClient client(scripted.port());
        ASSERT_TRUE(client.send(get(name_for(c.size) + "/" + std::to_string(c.claimed))));
        std::string response = client.read_until_close();
        EXPECT_TRUE(has_field(head_of(response), "Content-Length: " + std::to_string(c.claimed)));
        EXPECT_TRUE(body_of(response) == patterned(c.size)) << body_of(response).size();
    }
}

}  // namespace
