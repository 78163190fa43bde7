// The file handler end to end: exact answers for files, redirects, index
// pages and errors, over raw sockets against a forked server.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/raw_client.hpp"
#include "support/test_server.hpp"

namespace {

using testing_support::RawClient;
using testing_support::ServerOptions;
using testing_support::set_mtime;
using testing_support::TempDir;
using testing_support::TestServer;

// 2021-01-02 03:04:05 UTC
constexpr time_t fixed_mtime = 1609556645;
// The HTTP form of fixed_mtime. The two must change together, because Last-Modified is compared
// byte for byte.
constexpr const char* fixed_date = "Sat, 02 Jan 2021 03:04:05 GMT";

// The returned answer carries "<date>" in place of the Date value, so tests can compare a whole
// answer with a fixed string.
std::string get(int port, const std::string& target, const std::string& method = "GET") {
    return testing_support::http_get(port, target, "", method);
}

// One directory tree and one server serve the whole suite. The tests only read from them, so they
// can run in any order; a test that changed a file could break the exact answers expected by
// others.
class FileHandler : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new TempDir;
        // The time is set after the write, since writing would move it to the present.
        set_mtime(dir->write("a.txt", "hello\n"), fixed_mtime);
        set_mtime(dir->write("docs/index.html", "<p>docs</p>\n"), fixed_mtime);
        dir->mkdir("my dir");
        // Modification time zero, the Unix epoch itself, for the test that expects no
        // Last-Modified.
        set_mtime(dir->write("epoch.txt", "old\n"), 0);
        // Created readable and then stripped of all permission bits, so the file exists but
        // opening it is refused.
        dir->write("secret.txt", "no\n");
        ::chmod((dir->path() + "/secret.txt").c_str(), 0);
        dir->write("forbidden/index.html", "<p>no</p>\n");
        ::chmod((dir->path() + "/forbidden/index.html").c_str(), 0);
        // The link placed here names itself: its relative target is looked up in its own
        // directory, so following it never reaches a file and the open fails with ELOOP rather
        // than ENOENT.
        dir->mkdir("looped");
        ::symlink("index.html", (dir->path() + "/looped/index.html").c_str());
        dir->write("plain/x.txt", "x\n");
        ServerOptions o;
        o.root = dir->path();
        // Root passes over permission bits, so the mode 0 files are refused only to a server
        // running without that privilege.
        o.unprivileged = true;
        server = new TestServer(o);
    }
    static void TearDownTestSuite() {
        // The server goes first, while the directory it serves still exists.
        delete server;
        delete dir;
    }
    static int port() { return server->port(); }
    static TempDir* dir;
    static TestServer* server;
};
TempDir* FileHandler::dir = nullptr;
TestServer* FileHandler::server = nullptr;

TEST_F(FileHandler, ServesAFileWithItsHeadersInByteOrder) {
    EXPECT_EQ(get(port(), "/a.txt"), std::string("HTTP/1.1 200 OK\r\n"
                                                 "Accept-Ranges: bytes\r\n"
                                                 "Content-Length: 6\r\n"
                                                 "Content-Type: text/plain; charset=utf-8\r\n"
                                                 "Last-Modified: ") +
                                         fixed_date +
                                         "\r\n"
                                         "Date: <date>\r\n"
                                         "Connection: close\r\n\r\n"
                                         "hello\n");
}

TEST_F(FileHandler, HeadSendsTheSameHeadersWithoutBody) {
    std::string get_answer = get(port(), "/a.txt");
    std::string head_answer = get(port(), "/a.txt", "HEAD");
    // Six bytes are the body "hello\n". What remains ends with the blank line and still says
    // Content-Length: 6, so HEAD must announce the size it does not send.
    EXPECT_EQ(head_answer, get_answer.substr(0, get_answer.size() - 6));
}

TEST_F(FileHandler, MissingFileIsPlainTextNotFound) {
    EXPECT_EQ(get(port(), "/nope.txt"),
              "HTTP/1.1 404 Not Found\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "X-Content-Type-Options: nosniff\r\n"
              "Date: <date>\r\n"
              "Content-Length: 19\r\n"
              "Connection: close\r\n\r\n"
              "404 page not found\n");
}

TEST_F(FileHandler, UnreadableFileIsForbidden) {
    std::string answer = get(port(), "/secret.txt");
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 403 Forbidden");
    // The 14 bytes are "403 Forbidden" plus its newline. Searching for the headers, blank line and
    // body as one piece also pins their order.
    EXPECT_NE(answer.find("Content-Length: 14\r\nConnection: close\r\n\r\n403 Forbidden\n"),
              std::string::npos)
        << answer;
}

TEST_F(FileHandler, ComponentThatIsAFileIsNotFound) {
    // Looking below a regular file fails with ENOTDIR, not ENOENT; the client must see 404 for
    // both.
    std::string answer = get(port(), "/a.txt/extra");
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 404 Not Found");
}

TEST_F(FileHandler, ZeroByteInNameIsInternalError) {
    // %00 decodes to a zero byte, which would end a C path early at "/a". The expected answer is
    // an error, not a lookup of that shorter name.
    std::string answer = get(port(), "/a%00b");
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 500 Internal Server Error");
    EXPECT_NE(answer.find("\r\n\r\n500 Internal Server Error\n"), std::string::npos);
}

TEST_F(FileHandler, RelativeRedirects) {
    struct Case {
        const char* target;
        const char* location;
    };
    // Locations are relative to the request: "docs/" seen from /docs gives /docs/, and "../a.txt"
    // seen from /a.txt/ gives /a.txt. A query is carried over, but an empty one loses its question
    // mark. The index.html redirect depends on the name alone, so it also happens under /missing,
    // which does not exist.
    const Case cases[] = {
        {"/docs", "docs/"},
        {"/docs?x=1", "docs/?x=1"},
        {"/a.txt/", "../a.txt"},
        {"/index.html", "./"},
        {"/docs/index.html?v=2", "./?v=2"},
        {"/missing/index.html", "./"},
        {"/my%20dir", "my dir/"},
        {"/docs?", "docs/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(get(port(), c.target), std::string("HTTP/1.1 301 Moved Permanently\r\n"
                                                     "Location: ") +
                                             c.location +
                                             "\r\n"
                                             "Date: <date>\r\n"
                                             "Content-Length: 0\r\n"
                                             "Connection: close\r\n\r\n")
            << c.target;
    }
}

TEST_F(FileHandler, IndexPageIsServedForItsDirectory) {
    std::string answer = get(port(), "/docs/");
    EXPECT_EQ(answer, std::string("HTTP/1.1 200 OK\r\n"
                                  "Accept-Ranges: bytes\r\n"
                                  "Content-Length: 12\r\n"
                                  "Content-Type: text/html; charset=utf-8\r\n"
                                  "Last-Modified: ") +
                          fixed_date +
                          "\r\nDate: <date>\r\nConnection: close\r\n\r\n<p>docs</p>\n");
}

// Only an index page that is missing or may not be read leaves the
// directory to its listing; any other failure to open it is the server's.
TEST_F(FileHandler, IndexPageThatFailsToOpenIsListedOnlyWhenMissingOrForbidden) {
    struct Case {
        const char* target;
        const char* status_line;
        const char* body_part;
    };
    // /plain/ has no index page at all. /forbidden/ has one that cannot be opened, yet its listing
    // still names it.
    const Case cases[] = {
        {"/plain/", "HTTP/1.1 200 OK", "<a href=\"x.txt\">x.txt</a>"},
        {"/forbidden/", "HTTP/1.1 200 OK", "<a href=\"index.html\">index.html</a>"},
        // A symbolic link to itself: a loop, not a missing page.
        {"/looped/", "HTTP/1.1 500 Internal Server Error", "\r\n\r\n500 Internal Server Error\n"},
    };
    for (const Case& c : cases) {
        std::string answer = get(port(), c.target);
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.status_line) << c.target;
        EXPECT_NE(answer.find(c.body_part), std::string::npos) << answer;
    }
}

TEST_F(FileHandler, EpochModificationTimeSendsNoLastModified) {
    std::string answer = get(port(), "/epoch.txt");
    EXPECT_EQ(answer.find("Last-Modified"), std::string::npos) << answer;
    // The file itself is still served; only the header is left out.
    EXPECT_NE(answer.find("\r\n\r\nold\n"), std::string::npos);
}

TEST_F(FileHandler, EveryMethodIsServedLikeGet) {
    std::string get_answer = get(port(), "/a.txt");
    EXPECT_EQ(get(port(), "/a.txt", "POST"), get_answer);
    // HTTP method names are case-sensitive, so "get" is not GET, yet it must produce the same
    // answer.
    EXPECT_EQ(get(port(), "/a.txt", "get"), get_answer);
}

TEST_F(FileHandler, KeptConnectionAnswersPipelinedRequestsInOrder) {
    RawClient c(port());
    // Both requests leave in one send and neither asks to close, so the second must survive the
    // reading of the first and be answered after it.
    c.send("GET /a.txt HTTP/1.1\r\nHost: t\r\n\r\nGET /nope HTTP/1.1\r\nHost: t\r\n\r\n");
    std::string first = c.read_response();
    std::string second = c.read_response();
    EXPECT_EQ(first.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_TRUE(first.ends_with("hello\n"));
    EXPECT_EQ(second.substr(0, 24), "HTTP/1.1 404 Not Found\r\n");
    // Still open for a third, after a pause.
    ::usleep(100000);
    c.send("GET /a.txt HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_TRUE(c.read_response().ends_with("hello\n"));
}

TEST_F(FileHandler, TraversalStaysInsideTheRoot) {
    // The decoded path /../../etc/passwd is cleaned by the router first; the
    // file handler itself never leaves the root either way.
    std::string answer = get(port(), "/..%2F..%2Fetc%2Fpasswd");
    // Each %2F decodes to a slash, and cleaning /../../etc/passwd drops the leading dot-dot parts,
    // leaving /etc/passwd as the redirect target.
    EXPECT_NE(answer.find("Location: /etc/passwd\r\n"), std::string::npos) << answer;
    // Following that redirect looks for etc/passwd under the served root, where the suite created
    // no such file.
    EXPECT_EQ(get(port(), "/etc/passwd").substr(0, 24), "HTTP/1.1 404 Not Found\r\n");
}

TEST(FileHandlerRoot, RootThatIsAFileRedirectsAndOtherwiseIsNotFound) {
    // Declared before the server, so it is destroyed after it.
    TempDir dir;
    std::string file = dir.write("plain", "x");
    ServerOptions o;
    o.root = file;
    TestServer server(o);
    // The slash rule for files applies to the root as well: as /a.txt/ leads to ../a.txt, "/"
    // leads to "../" followed by its last element, which is "/" itself.
    EXPECT_NE(get(server.port(), "/").find("Location: ..//\r\n"), std::string::npos);
    EXPECT_EQ(get(server.port(), "/x").substr(0, 24), "HTTP/1.1 404 Not Found\r\n");
}

TEST(FileHandlerRoot, MissingRootAnswersNotFound) {
    ServerOptions o;
    // The server must start without its root; the absence shows only in the answers.
    o.root = "/nonexistent/staticd-root";
    TestServer server(o);
    EXPECT_EQ(get(server.port(), "/").substr(0, 24), "HTTP/1.1 404 Not Found\r\n");
}

}  // namespace

namespace {

TEST(FileHandlerSpecialFiles, NamedPipeWithoutWriterDoesNotHoldTheServer) {
    testing_support::TempDir dir;
    // Opening a pipe for reading normally waits until a writer appears, and no writer ever comes
    // here.
    ASSERT_EQ(::mkfifo((dir.path() + "/pipe").c_str(), 0644), 0);
    // The same kind of pipe, but its extension settles the content type, so no bytes need to be
    // read to guess it.
    ASSERT_EQ(::mkfifo((dir.path() + "/pipe.html").c_str(), 0644), 0);
    dir.write("a.txt", "hello\n");
    testing_support::ServerOptions o;
    o.root = dir.path();
    o.loops = 1;  // one loop: a blocked open would stall every connection
    testing_support::TestServer server(o);
    // Sniffing needs a rewind, which a pipe can't do.
    std::string sniffed = get(server.port(), "/pipe");
    EXPECT_TRUE(sniffed.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << sniffed;
    EXPECT_TRUE(sniffed.ends_with("\r\n\r\nseeker can't seek\n")) << sniffed;
    // With a type from the extension its size, zero, is sent.
    std::string typed = get(server.port(), "/pipe.html");
    EXPECT_TRUE(typed.starts_with("HTTP/1.1 200 OK\r\n")) << typed;
    EXPECT_NE(typed.find("Content-Length: 0\r\n"), std::string::npos) << typed;
    // An ordinary file must still be answered after both pipes, which shows that the single loop
    // was not left waiting on either.
    EXPECT_TRUE(get(server.port(), "/a.txt").ends_with("hello\n"));
}

}  // namespace
