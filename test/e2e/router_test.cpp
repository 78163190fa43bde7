// Routing answers end to end: path cleaning redirects, asterisk targets and
// CONNECT, before the file handler.

#include <gtest/gtest.h>

#include "support/raw_client.hpp"
#include "support/test_server.hpp"

namespace {

using testing_support::exchange_once;
using testing_support::mask_date;
using testing_support::ServerOptions;
using testing_support::TempDir;
using testing_support::TestServer;

// All tests here share one server and one directory holding the single file "b". They only send
// requests and change nothing on disk, so they can run in any order.
class Router : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new TempDir;
        dir->write("b", "bee\n");
        ServerOptions o;
        o.root = dir->path();
        server = new TestServer(o);
    }
    static void TearDownTestSuite() {
        // The server goes first because its root lies in the directory that is removed next.
        delete server;
        delete dir;
    }
    // The extra text must consist of whole header lines, each with its CRLF, as it is pasted
    // between the request line and "Connection: close". Passing an empty string leaves out the
    // Host header.
    static std::string send(const std::string& line, const std::string& extra = "Host: t\r\n") {
        return mask_date(
            exchange_once(server->port(), line + "\r\n" + extra + "Connection: close\r\n\r\n"));
    }
    static TempDir* dir;
    static TestServer* server;
};
TempDir* Router::dir = nullptr;
TestServer* Router::server = nullptr;

// The location and the link are separate arguments because they encode the same target
// differently: the header percent-encodes raw bytes, while the link only escapes them for HTML.
std::string redirect_get(const std::string& location, const std::string& href) {
    const std::string body = "<a href=\"" + href + "\">Moved Permanently</a>.\n\n";
    return "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
           "Location: " +
           location + "\r\nDate: <date>\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

TEST_F(Router, UncleanPathsRedirectToTheCleanForm) {
    struct Case {
        std::string target, location, href;
    };
    // The path is decoded before it is cleaned, so "/a%2F..%2Fb" is treated as "/a/../b" and
    // becomes "/b". It is then encoded afresh with upper-case digits, whereas a trailing slash, a
    // bare "?" and the query survive. An absolute target keeps its host and gets "/" if it has no
    // path; "mailto:someone" has none to clean and is sent back to itself.
    const Case cases[] = {
        {"//a//b", "/a/b", "/a/b"},
        {"/a/./b/", "/a/b/", "/a/b/"},
        {"/a/..", "/", "/"},
        {"/a%2F..%2Fb", "/b", "/b"},
        {"/x/../caf%C3%A9", "/caf%C3%A9", "/caf%C3%A9"},
        {"/a/../b?q=\xc3\xa9&x=<", "/b?q=%c3%a9&x=<", "/b?q=\xc3\xa9&amp;x=&lt;"},
        {"/a/../b?", "/b?", "/b?"},
        {"/a/../b?x=1", "/b?x=1", "/b?x=1"},
        {"/a/../it's", "/it%27s", "/it%27s"},
        {"http://h.example/a/../b", "http://h.example/b", "http://h.example/b"},
        {"http://h.example", "http://h.example/", "http://h.example/"},
        {"HTTP://u%20v:pw@h.example/a/../b", "http://u%20v:pw@h.example/b",
         "http://u%20v:pw@h.example/b"},
        {"mailto:someone", "mailto:someone", "mailto:someone"},
        // Control bytes and DEL never reach the field raw: the query and an
        // opaque target are written as received, so they are encoded there
        // in the same lower-case digits as bytes above 0x7F. The link keeps
        // them as they came.
        {"/a/../b?x=\x01\t\x7f\x1f", "/b?x=%01%09%7f%1f", "/b?x=\x01\t\x7f\x1f"},
        {"http:\x0b//[::1]:8080/k1.bin", "http:%0b//[::1]:8080/k1.bin",
         "http:\x0b//[::1]:8080/k1.bin"},
        {"/a/../c\x0b?\x0b", "/c%0B?%0b", "/c%0B?\x0b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(send("GET " + c.target + " HTTP/1.1"), redirect_get(c.location, c.href))
            << c.target;
    }
}

TEST_F(Router, MethodsOtherThanGetGetLessOfTheRedirect) {
    EXPECT_EQ(send("POST /a/../b HTTP/1.1"),
              "HTTP/1.1 301 Moved Permanently\r\nLocation: /b\r\nDate: <date>\r\n"
              "Content-Length: 0\r\nConnection: close\r\n\r\n");
    // HEAD keeps the Content-Type of the GET answer but has no Content-Length, while POST has a
    // length of 0 and no type.
    EXPECT_EQ(send("HEAD /a/../b HTTP/1.1"),
              "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
              "Location: /b\r\nDate: <date>\r\nConnection: close\r\n\r\n");
}

TEST_F(Router, AsteriskAndConnect) {
    EXPECT_EQ(send("DELETE * HTTP/1.1"),
              "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\n"
              "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(send("DELETE * HTTP/1.0", ""),
              "HTTP/1.0 400 Bad Request\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
    // The target names only a host and port, so there is no path to find. The request has no Host
    // header either, and still gets the 404 rather than a 400.
    EXPECT_EQ(send("CONNECT h.example:443 HTTP/1.1", ""),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 19\r\n"
              "Connection: close\r\n\r\n404 page not found\n");
    // CONNECT with a path is served as parsed, without a redirect.
    std::string served = send("CONNECT /a/../b HTTP/1.1");
    // No directory "a" exists, so opening "a/../b" on disk would fail. The 200 shows that the dots
    // are resolved in the text of the path before the file is opened.
    EXPECT_TRUE(served.starts_with("HTTP/1.1 200 OK\r\n")) << served;
    EXPECT_TRUE(served.ends_with("\r\n\r\nbee\n"));
}

TEST_F(Router, CleanPathsReachTheHandlerUnchanged) {
    EXPECT_TRUE(send("GET /b HTTP/1.1").ends_with("\r\n\r\nbee\n"));
    // Nothing named "docs" exists, and the clean path must give a 404 instead of a redirect.
    EXPECT_NE(send("GET /docs HTTP/1.1").find("404"), std::string::npos);
}

}  // namespace
