// The connection loop and the response writer end to end, with a test-only
// handler mounted in the forked server to drive the writer.

#include <unistd.h>

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "http/router.hpp"
#include "support/raw_client.hpp"
#include "support/test_server.hpp"

namespace {

using testing_support::mask_date;
using testing_support::RawClient;
using testing_support::ServerOptions;
using testing_support::TestServer;

// Answers by path: each path exercises one way a handler can write.
class ScriptedHandler final : public http::RequestHandler {
public:
    // Matching is on the exact path. A path with no branch, such as the /second used by the
    // framing rows, falls through and writes nothing, which gives the same empty 200 as /empty.
    // Results of write_body are dropped, so a branch carries on whatever the write returned.
    common::Task<void> serve(http::HttpResponse& w, http::HttpRequest& r) override {
        const std::string& p = r.uri.path;
        if (p == "/hello") {
            // Fields set here come out ahead of Date in the answers below. A body written without
            // a Content-Type gets "text/plain; charset=utf-8" after Date instead.
            w.header_map().set("Content-Type", "text/plain");
            (void)co_await w.write_body("hello");
        } else if (p == "/split") {
            (void)co_await w.write_body(std::string(1000, 'a'));
            (void)co_await w.write_body(std::string(1049, 'b'));
        } else if (p == "/one") {
            (void)co_await w.write_body(std::string(2049, 'c'));
        } else if (p == "/empty") {
            // writes nothing
        } else if (p == "/not-modified") {
            // The three fields set here must all be missing from the 304 answer. A length of 5 or
            // a chunked coding without a body would leave a client waiting for bytes that never
            // come.
            w.header_map().set("Content-Type", "text/plain");
            w.header_map().set("Content-Length", "5");
            w.header_map().set("Transfer-Encoding", "chunked");
            w.set_status(304);
        } else if (p == "/values") {
            // The inner line break has to become a space and the outer spaces have to go, so the
            // value is sent as "a b". A raw line break would split the head into another line.
            w.header_map().set("Zed", "  a\nb  ");
            w.header_map().add("Alpha", "1");
            w.header_map().add("Alpha", "2\r\n");
            // 799 has no standard reason phrase, so the status line falls back to "status code
            // 799". Setting the status also fixes the fields, which is why the one added next
            // stays out of the answer.
            w.set_status(799);
            w.header_map().set("Late", "not sent");
        } else if (p == "/order") {
            // Names that share a prefix, one byte above ASCII, and the values
            // of one name split by another's.
            w.header_map().add("Zed", "1");
            // The byte 0xC3 must sort after "Zed". Compared as signed chars it would be negative
            // and come first. The escape ends before the x because x is not a hex digit; a letter
            // from a to f there would be taken into the escape.
            w.header_map().add("\xC3x", "high");
            w.header_map().add("Alpha", "a");
            w.header_map().add("Zed", "2");
            // "Al" is a prefix of "Alpha", so the shorter name has to come first even though it is
            // added last.
            w.header_map().add("Al", "short");
            w.set_status(204);
        } else if (p == "/many") {
            // More fields than a head gathers on the stack.
            for (int i = 19; i >= 0; --i) {
                // Counting down adds F119 first and F100 last, the reverse of the expected order,
                // so the fields come out right only if they are sorted. Starting at 100 keeps each
                // name at three digits, which makes byte order equal to number order.
                w.header_map().add("F" + std::to_string(100 + i), std::to_string(i));
            }
            w.set_status(204);
        } else if (p == "/panic") {
            (void)co_await w.write_body("partial");
            // Thrown after a write of 7 bytes, so the failure comes when the response has already
            // been started.
            throw std::runtime_error("handler broke");
        }
    }
};

// One server serves the whole suite, so its log and router outlive each single test. Tests keep
// apart by opening their own connections.
class Connection : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ServerOptions o;
        // The router is given the handler's address, so the handler is static: a local object
        // would be gone once the lambda returned. Mounted at "/", it also receives the longer
        // paths the tests ask for.
        o.setup = [] {
            static ScriptedHandler handler;
            http::process_router().handle("/", &handler);
        };
        server = new TestServer(o);
    }
    static void TearDownTestSuite() { delete server; }
    // Valid only between suite setup and teardown, since it goes through the shared pointer
    // without a check.
    static int port() { return server->port(); }
    static TestServer* server;
};
TestServer* Connection::server = nullptr;

// Builds the exact bytes of a chunked answer: the head, each chunk with its size in hex, then the
// zero chunk and an empty trailer. Chunks of 2048 and 1 bytes get the size lines "800" and "1". An
// empty chunk in the list would read as the end of the body.
std::string chunked(const std::string& head_fields, std::initializer_list<std::string> chunks) {
    std::string out = head_fields;
    for (const std::string& c : chunks) {
        char size[16];
        // The buffer holds 13 hex digits besides CR, LF and the closing zero, far more than the
        // sizes used here need: 2049 becomes "801".
        std::snprintf(size, sizeof size, "%zx\r\n", c.size());
        out += size + c + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// Whole answers are compared, so field order and the absence of extra fields are checked too. The
// second request on the same client shows that the connection stayed open.
TEST_F(Connection, ShortBodyGetsAnExactLengthAndTheConnectionStaysOpen) {
    RawClient c(port());
    c.send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(mask_date(c.read_response()),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\n"
              "Content-Length: 5\r\n\r\nhello");
    c.send("GET /empty HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(mask_date(c.read_response()),
              "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(Connection, RequestsEndingAtTheEndOfTheInputBufferKeepTheConnection) {
    // Heads of exactly one and two buffers' worth of bytes, so the read that
    // brought them ended exactly at the end of the input buffer.
    for (std::size_t size : {std::size_t{4096}, std::size_t{8192}}) {
        std::string head = "GET /hello HTTP/1.1\r\nHost: t\r\nX-Pad: ";
        // The 4 stands for the two CRLFs that end the head. The text before the padding is 37
        // bytes, so a size of 4096 takes 4055 bytes of padding and 8192 takes 8151.
        head += std::string(size - head.size() - 4, 'p') + "\r\n\r\n";
        ASSERT_EQ(head.size(), size);
        RawClient c(port());
        // Here more input follows the boundary at once. The padded head sent alone further down
        // covers the other case, where nothing follows and the server has to wait.
        c.send(head + "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
        EXPECT_TRUE(c.read_response().ends_with("hello")) << size;
        EXPECT_TRUE(c.read_response().ends_with("hello")) << size;
        c.send(head);
        EXPECT_TRUE(c.read_response().ends_with("hello")) << size;
        ::usleep(50000);
        // The pause before this lets the server go idle with its input used up to the boundary, so
        // this request has to arrive through a fresh read.
        c.send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
        EXPECT_TRUE(c.read_response().ends_with("hello")) << size;
    }
}

TEST_F(Connection, HalfCloseAfterARequestIsAnsweredThenClosed) {
    // Whether the request and the end of input are seen in one step depends on timing, so the case
    // is repeated to give different orders a chance.
    for (int round = 0; round < 20; ++round) {
        RawClient c(port());
        c.send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
        EXPECT_TRUE(c.read_response().ends_with("hello"));
        // The request and the FIN arrive together: both must be seen.
        c.send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
        // Only the sending side is closed; the client can still read the answer that is due.
        c.shutdown_write();
        EXPECT_TRUE(c.read_response().ends_with("hello")) << round;
        EXPECT_TRUE(c.closed_by_peer()) << round;
    }
}

TEST_F(Connection, HundredsOfPipelinedRequestsInOneWrite) {
    RawClient c(port());
    std::string batch;
    // Each request is 32 bytes, so the batch is 48000 bytes, and the client reads nothing until
    // all of it is sent.
    for (int i = 0; i < 1500; ++i)
        batch += "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n";
    c.send(batch);
    int answered = 0;
    for (int i = 0; i < 1500; ++i) {
        // Stopping at the first bad answer gives one failure with the count reached, rather than a
        // failure for each request after it.
        if (!c.read_response().ends_with("hello")) break;
        ++answered;
    }
    EXPECT_EQ(answered, 1500);
}

// Answers to a pipelined batch leave together, but in order and up to the
// batch's end, whatever ends it.
TEST_F(Connection, PipelinedBatchesAreAnsweredInOrderToTheirEnd) {
    const std::string hello = "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n";
    const std::string hello_answer =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\n"
        "Content-Length: 5\r\n\r\nhello";
    struct Case {
        const char* name;
        std::string batch;
        std::string answers;  // everything sent until the server closes
    };
    // Each batch ends in something that makes the server close: a malformed head, a close token,
    // or HTTP/1.0 without keep-alive. Reading until close relies on that. In the second case the
    // request after the close token gets no answer, so two answers are expected for three
    // requests. In the third, the "abc" must be skipped or it would be parsed as the start of the
    // next head.
    const Case cases[] = {
        {"a malformed head last", hello + hello + "GET /\r\n\r\n",
         hello_answer + hello_answer +
             "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
             "Connection: close\r\n\r\n400 Bad Request"},
        {"a close in the middle",
         hello + "GET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n" + hello,
         hello_answer + "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\n"
                        "Content-Length: 5\r\nConnection: close\r\n\r\nhello"},
        {"an unread body between",
         hello +
             "GET /hello HTTP/1.1\r\nHost: t\r\n"
             "Content-Length: 3\r\n\r\nabc" +
             hello + "GET /hello HTTP/1.0\r\n\r\n",
         hello_answer + hello_answer + hello_answer +
             "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\n"
             "Content-Length: 5\r\n\r\nhello"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(port());
        client.send(c.batch);
        EXPECT_EQ(mask_date(client.read_until_close()), c.answers);
    }
    // A body that ends what has arrived: the answer still leaves before the
    // connection waits for more.
    RawClient kept(port());
    kept.send("GET /hello HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc");
    // The client sends nothing more and does not close, so an answer held back for further input
    // would not arrive within the two seconds.
    EXPECT_EQ(mask_date(kept.read_response(false, std::chrono::seconds(2))), hello_answer);
}

TEST_F(Connection, LongBodiesAreChunkedByTheBodyBuffer) {
    RawClient c(port());
    // Both requests go in one write, so the first answer's closing chunk must be right for the
    // second answer to be found.
    c.send("GET /split HTTP/1.1\r\nHost: t\r\n\r\nGET /one HTTP/1.1\r\nHost: t\r\n\r\n");
    const std::string head =
        "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    // The two writes, 1000 and 1049 bytes, are joined and cut at 2048: the first chunk takes all
    // of the a's and 1048 b's, and the last b goes in a chunk of its own.
    EXPECT_EQ(mask_date(c.read_response()),
              chunked(head, {std::string(1000, 'a') + std::string(1048, 'b'), "b"}));
    // The same 2049 bytes in a single write are not cut at 2048 but leave as one chunk of size
    // "801".
    EXPECT_EQ(mask_date(c.read_response()), chunked(head, {std::string(2049, 'c')}));
}

TEST_F(Connection, Http10FramingAndKeepAlive) {
    // Without keep-alive: unframed body, closed after it.
    EXPECT_EQ(mask_date(testing_support::exchange_once(port(), "GET /one HTTP/1.0\r\n\r\n")),
              "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
                  std::string(2049, 'c'));
    RawClient c(port());
    c.send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    // HTTP/1.0 closes by default, so the server has to say keep-alive in its answer for the client
    // to reuse the connection.
    EXPECT_EQ(mask_date(c.read_response()),
              "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\n"
              "Content-Length: 5\r\nConnection: keep-alive\r\n\r\nhello");
    // A long body of unknown length cannot keep the connection.
    c.send("GET /one HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    // HTTP/1.0 has no chunked coding, so the end of this body can be shown only by closing, in
    // spite of the keep-alive asked for.
    std::string answer = mask_date(c.read_until_close());
    EXPECT_EQ(answer,
              "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
                  std::string(2049, 'c'));
}

TEST_F(Connection, HeadAndBodilessStatuses) {
    RawClient c(port());
    c.send("HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\n");
    // The argument tells the client that no body follows. The head still gives the length of 5
    // that a GET would have, and without the flag the client would wait for those bytes.
    EXPECT_EQ(mask_date(c.read_response(true)),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\n"
              "Content-Length: 5\r\n\r\n");
    c.send("HEAD /empty HTTP/1.1\r\nHost: t\r\n\r\n");
    // No Content-Length here, although GET /empty sends a length of 0.
    EXPECT_EQ(mask_date(c.read_response(true)), "HTTP/1.1 200 OK\r\nDate: <date>\r\n\r\n");
    c.send("GET /not-modified HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(mask_date(c.read_response()), "HTTP/1.1 304 Not Modified\r\nDate: <date>\r\n\r\n");
    // Still usable: nothing was left over from the bodiless answers.
    c.send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_TRUE(c.read_response().ends_with("hello"));
}

// Zed is set before Alpha but is sent after it, and the two Alpha values stay on separate lines in
// the order they were added. "Late" must not appear at all.
TEST_F(Connection, ValuesAreCleanedSortedAndFrozenAtTheStatus) {
    EXPECT_EQ(mask_date(testing_support::exchange_once(
                  port(), "GET /values HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")),
              "HTTP/1.1 799 status code 799\r\nAlpha: 1\r\nAlpha: 2\r\nZed: a b\r\n"
              "Date: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST_F(Connection, FieldsGoInByteOrderOfNamesWithEachNamesValuesInTheirOrder) {
    // The Zed values are added with other names between them, yet must come out next to each
    // other, 1 before 2. The 204 carries no Content-Length, unlike the empty 200.
    EXPECT_EQ(mask_date(testing_support::exchange_once(
                  port(), "GET /order HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")),
              "HTTP/1.1 204 No Content\r\nAl: short\r\nAlpha: a\r\nZed: 1\r\nZed: 2\r\n"
              "\xC3x: high\r\nDate: <date>\r\nConnection: close\r\n\r\n");
    // Built by counting up while the handler adds counting down, so the two agree only through the
    // sort.
    std::string many = "HTTP/1.1 204 No Content\r\n";
    for (int i = 0; i < 20; ++i) {
        many += "F" + std::to_string(100 + i) + ": " + std::to_string(i) + "\r\n";
    }
    many += "Date: <date>\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(mask_date(testing_support::exchange_once(
                  port(), "GET /many HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")),
              many);
}

TEST_F(Connection, CloseTokensEndTheConnection) {
    // The second value shows that the field is read as a list: close wins even when keep-alive
    // stands before it.
    for (const char* value : {"close", "keep-alive, close"}) {
        RawClient c(port());
        c.send(std::string("GET /hello HTTP/1.1\r\nHost: t\r\nConnection: ") + value + "\r\n\r\n");
        std::string answer = mask_date(c.read_response());
        EXPECT_EQ(answer,
                  "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\n"
                  "Content-Length: 5\r\nConnection: close\r\n\r\nhello")
            << value;
        EXPECT_TRUE(c.closed_by_peer()) << value;
    }
}

TEST_F(Connection, UnreadBodiesAreDrainedOrCloseTheConnection) {
    {
        // A small unread body is skipped; the pipelined request is answered.
        RawClient c(port());
        c.send(
            "POST /hello HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n0123456789"
            "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
        // The body is read past, not parsed: a leftover "0123456789" would spoil the request line
        // that follows it.
        EXPECT_TRUE(c.read_response().ends_with("hello"));
        EXPECT_TRUE(c.read_response().ends_with("hello"));
    }
    {
        // 1000 declared bytes: the answer waits for them, then the connection stays.
        RawClient c(port());
        // Head and body go in separate writes, so the body may not have arrived yet when the
        // handler finishes.
        c.send("POST /hello HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n");
        c.send(std::string(1000, 'x'));
        EXPECT_TRUE(c.read_response().ends_with("hello"));
        c.send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
        EXPECT_TRUE(c.read_response().ends_with("hello"));
    }
    // 262145 is one byte over 256 KiB, the smallest declared length that is refused; 300000 is
    // well past it.
    for (const char* length : {"262145", "300000"}) {
        // Too large to skip: "Connection: close", nothing of it is read.
        RawClient c(port());
        c.send(std::string("POST /hello HTTP/1.1\r\nHost: t\r\nContent-Length: ") + length +
               "\r\n\r\n");
        // No body is sent at all, so a server that tried to read it first would leave the client
        // waiting here.
        EXPECT_EQ(mask_date(c.read_response()),
                  "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\n"
                  "Content-Length: 5\r\nConnection: close\r\n\r\nhello");
        EXPECT_TRUE(c.closed_by_peer());
    }
    {
        // A chunked body over the limit: 262145 bytes are read, then the
        // answer says close; the rest of the body is drained before closing.
        RawClient c(port());
        c.send("POST /hello HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n");
        // The size line "10000" is hex for 65536. Six such chunks make 393216 bytes, and the limit
        // of 262144 is passed with the first byte of the fifth.
        std::string chunk = "10000\r\n" + std::string(0x10000, 'z') + "\r\n";
        for (int i = 0; i < 6; ++i)
            c.send(chunk);
        c.send("0\r\n\r\n");
        std::string answer = c.read_response();
        // Only the close field is checked, and the message is cut to 200 characters to keep a
        // failure readable.
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer.substr(0, 200);
        EXPECT_TRUE(c.closed_by_peer());
    }
}

// Heads that a proxy in front could frame differently from this server. Each
// request is followed by a second one in the same write, which is where a
// smuggled request would sit; the client then half-closes. A refused or
// closing row must answer once and never reach the second request; the
// plain rows show the same second request is answered when the framing is
// unambiguous.
TEST_F(Connection, FramingAProxyCouldReadOtherwiseNeverReachesTheNextRequest) {
    // The handler has no branch for /second, so its answer is an empty 200 that can't be mistaken
    // for a "hello".
    const std::string second = "GET /second HTTP/1.1\r\nHost: t\r\n\r\n";
    const std::string second_answer =
        "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n";
    const std::string bad_name =
        "HTTP/1.1 400 Bad Request: invalid header name\r\n"
        "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
        "400 Bad Request: invalid header name";
    const std::string bad =
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Connection: close\r\n\r\n400 Bad Request";
    // Stops before the blank line so that the kept and closed forms can each add their own ending.
    const std::string hello =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 5\r\n";
    const std::string hello_kept = hello + "\r\nhello";
    const std::string hello_closed = hello + "Connection: close\r\n\r\nhello";
    const std::string hello_10 =
        "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 5\r\n\r\n"
        "hello";
    // A chunked body that ends at once; read by its length it also holds
    // the second request.
    const std::string last_chunk = "0\r\n\r\n";
    const std::string chunked_head =
        "POST /hello HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n";
    // The 5 bytes of the last chunk plus the 33 of the second request give 38. Framed by length,
    // the second request is body; framed by chunks, it is a new request. The server goes by the
    // chunks but closes, so neither reading gets it answered.
    const std::string length_over_both = std::to_string(last_chunk.size() + second.size());

    // The head leaves out the blank line, which the loop adds, and the body is sent as it stands,
    // framing included. When kept is true, the answer to the second request is expected as well.
    struct Row {
        const char* name;
        std::string head;
        std::string body;
        std::string answer;
        bool kept;
    };
    // Rows refused while the head is read expect a 400 and never reach the handler. Rows whose
    // fault lies in the body still get the "hello", because the handler doesn't read the body, but
    // with a close. The HTTP/1.0 row with both framings shows its close by leaving out the
    // keep-alive it asked for.
    const Row rows[] = {
        {"white space before the colon of the coding, beside a length",
         "POST /hello HTTP/1.1\r\nHost: t\r\nTransfer-Encoding : chunked\r\nContent-Length: 5\r\n",
         last_chunk, bad_name, false},
        {"white space before the colon of any field",
         "GET /hello HTTP/1.1\r\nHost: t\r\nX-Test : v\r\n", "", bad_name, false},
        {"a name cut by a fold", "GET /hello HTTP/1.1\r\nHost: t\r\nX-Test\r\n : v\r\n", "",
         bad_name, false},
        {"a length and the chunked coding",
         "POST /hello HTTP/1.1\r\nHost: t\r\nContent-Length: " + length_over_both +
             "\r\nTransfer-Encoding: chunked\r\n",
         last_chunk, hello_closed, false},
        {"identity with a length",
         "POST /hello HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity\r\nContent-Length: 5\r\n",
         last_chunk, bad, false},
        {"identity before chunked, with a length",
         "POST /hello HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity, chunked\r\n"
         "Content-Length: 5\r\n",
         last_chunk, bad, false},
        {"chunked, then identity on a second line",
         "POST /hello HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n"
         "Transfer-Encoding: identity\r\n",
         last_chunk, bad, false},
        {"a length with a plus sign", "POST /hello HTTP/1.1\r\nHost: t\r\nContent-Length: +5\r\n",
         "hello", bad, false},
        {"a length of minus zero", "POST /hello HTTP/1.1\r\nHost: t\r\nContent-Length: -0\r\n", "",
         bad, false},
        {"an empty length", "POST /hello HTTP/1.1\r\nHost: t\r\nContent-Length:\r\n", "", bad,
         false},
        {"HTTP/1.0 kept alive, with a coding and a length",
         "POST /hello HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n"
         "Content-Length: 5\r\n",
         last_chunk, hello_10, false},
        // A chunk-size line that a reader in front could end elsewhere is a
        // body fault: found while the answer is made, which then closes.
        {"a chunk-size line ended by a lone LF", chunked_head, "5\nhello\r\n0\r\n\r\n",
         hello_closed, false},
        {"a CR inside a chunk extension", chunked_head, "5;a\rb\r\nhello\r\n0\r\n\r\n",
         hello_closed, false},
        {"a control byte in a chunk extension", chunked_head, "5;a\x01\r\nhello\r\n0\r\n\r\n",
         hello_closed, false},
        // So is a trailer line: one ended by a lone LF would otherwise end
        // the trailer here and take the rest for the next request.
        {"a trailer line ended by a lone LF", chunked_head,
         "5\r\nhello\r\n0\r\nA: b\n\r\n" + second, hello_closed, false},
        {"a control byte in a trailer value", chunked_head, "5\r\nhello\r\n0\r\nA: b\x0b\r\n\r\n",
         hello_closed, false},
        // Unambiguous framing keeps the connection.
        {"the chunked coding alone",
         "POST /hello HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n", last_chunk,
         hello_kept, true},
        {"chunked with an extension, a fold and a declared trailer",
         "POST /hello HTTP/1.1\r\nHost: t\r\nTrailer: X-Sum\r\nTransfer-Encoding:\r\n chunked\r\n",
         "5;name=value\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n", hello_kept, true},
        {"a length alone", "POST /hello HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n", "hello",
         hello_kept, true},
        {"HTTP/1.0 kept alive, with a length alone",
         "POST /hello HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 5\r\n", "hello",
         "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 5\r\n"
         "Connection: keep-alive\r\n\r\nhello",
         true},
    };
    for (const Row& row : rows) {
        RawClient c(port());
        c.send(row.head + "\r\n" + row.body + second);
        // Lets the kept rows finish too: without the end of input the server would hold the
        // connection open and reading until close would not return.
        c.shutdown_write();
        EXPECT_EQ(mask_date(c.read_until_close()),
                  row.kept ? row.answer + second_answer : row.answer)
            << row.name;
    }
}

TEST_F(Connection, ExpectHeader) {
    {
        RawClient c(port());
        c.send("GET /hello HTTP/1.1\r\nHost: t\r\nExpect: something-else\r\n\r\n");
        // An expectation other than 100-continue is refused before the handler runs, so there is
        // no "hello" and the connection ends.
        EXPECT_EQ(mask_date(c.read_until_close()),
                  "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\n"
                  "Content-Length: 0\r\n\r\n");
    }
    {
        // The handler never reads the body: no interim answer; the response
        // is marked to close, then the body is read and dropped.
        RawClient c(port());
        c.send(
            "POST /hello HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n"
            "Content-Length: 5\r\n\r\n");
        // The client holds its body back until this answer is in, so the server must not wait for
        // those 5 bytes before it replies.
        std::string answer = mask_date(c.read_response());
        EXPECT_EQ(answer,
                  "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\n"
                  "Content-Length: 5\r\nConnection: close\r\n\r\nhello");
        c.send("abcde");
        EXPECT_TRUE(c.closed_by_peer());
    }
    {
        // Ignored for HTTP/1.0.
        RawClient c(port());
        c.send(
            "POST /hello HTTP/1.0\r\nExpect: 100-continue\r\nConnection: keep-alive\r\n"
            "Content-Length: 2\r\n\r\nab");
        std::string answer = mask_date(c.read_response());
        // With the expectation ignored, the 2 byte body is skipped like any other and keep-alive
        // still holds.
        EXPECT_NE(answer.find("Connection: keep-alive\r\n"), std::string::npos) << answer;
    }
}

TEST_F(Connection, OptionsAsterisk) {
    RawClient c(port());
    c.send("OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n");
    // Content-Length comes before Date here, the reverse of the handler's empty answers: this one
    // is made by the server itself, not by the handler mounted at "/".
    EXPECT_EQ(mask_date(c.read_response()),
              "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n");
    c.send("OPTIONS * HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
    // The interim answer is exactly 25 bytes. Reading by count keeps it apart from the final
    // answer, which is read once the body is sent.
    EXPECT_EQ(c.read_bytes(25), "HTTP/1.1 100 Continue\r\n\r\n");
    c.send("abc");
    EXPECT_EQ(mask_date(c.read_response()),
              "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n");
    // More than 4 KiB: answered, then closed.
    c.send("OPTIONS * HTTP/1.1\r\nHost: t\r\nContent-Length: 5000\r\n\r\n" +
           std::string(5000, 'o'));
    // 5000 bytes is over the 4096 that are read and dropped for this request, so this answer
    // differs from the ones above by its close field.
    EXPECT_EQ(mask_date(c.read_response()),
              "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n");
    EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(Connection, MalformedHeadsGetFixedBytes) {
    // Compared without masking, because these fixed answers carry no Date. They have no
    // Content-Length either, so the close marks the end of the body.
    EXPECT_EQ(testing_support::exchange_once(port(), "GET /\r\n\r\n"),
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Connection: close\r\n\r\n400 Bad Request");
    EXPECT_EQ(testing_support::exchange_once(port(), "GET / HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 400 Bad Request: missing required Host header\r\n"
              "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
              "400 Bad Request: missing required Host header");
    // A complete request line, then the client stops sending.
    RawClient half(port());
    half.send("GET / HTTP/1.1\r\n");
    half.shutdown_write();
    // A head cut short by the end of input is an error, while a connection with no bytes at all,
    // checked next, is simply closed.
    EXPECT_TRUE(half.read_until_close().starts_with("HTTP/1.1 400 Bad Request\r\n"));
    // Connect and close without a byte: no answer.
    RawClient silent(port());
    silent.shutdown_write();
    EXPECT_TRUE(silent.closed_by_peer());
}

TEST_F(Connection, HeadOverTheAllowanceGets431) {
    RawClient c(port());
    c.send("GET / HTTP/1.1\r\nHost: t\r\nX-Big: ");
    std::string filler(64 * 1024, 'b');
    // 17 pieces of 64 KiB make 1114112 bytes, past the 1048576 that the next test shows to be
    // accepted. The blank line is never sent, so the refusal has to come from size alone. A failed
    // send ends the loop, since the server may close before taking everything.
    for (int i = 0; i < 17; ++i) {
        if (!c.send(filler)) break;
    }
    const std::string expected =
        "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
        "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
    // Checks the literal itself, so a slip in the text above shows up apart from a wrong answer by
    // the server.
    EXPECT_EQ(expected.size(), 143u);
    EXPECT_EQ(c.read_until_close(), expected);
}

TEST_F(Connection, HeadJustUnderTheAllowanceIsAccepted) {
    RawClient c(port());
    std::string head = "GET /hello HTTP/1.1\r\nHost: t\r\nX-Big: ";
    // The finished head is exactly 1048576 bytes, blank line included: 37 before the padding,
    // 1048535 of padding and 4 to end it.
    head += std::string(1048576 - head.size() - 4, 'b') + "\r\n\r\n";
    c.send(head);
    EXPECT_TRUE(c.read_response().ends_with("hello"));
}

TEST_F(Connection, HandlerFailureLogsOneLineAndClosesOnlyItsConnection) {
    // Opened and used before the failure and used again after it, to show that a throwing handler
    // ends neither the process nor its neighbours.
    RawClient other(port());
    other.send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_TRUE(other.read_response().ends_with("hello"));

    RawClient c(port());
    c.send("GET /panic HTTP/1.1\r\nHost: t\r\n\r\n");
    c.read_until_close();  // whatever was flushed, then closed
    // The log line comes from another process and may be written after the close is seen, so the
    // test waits for it before taking the copy searched below.
    ASSERT_TRUE(server->wait_for_log(": handler broke\n"));
    std::string log = server->log();
    // The match stops at the colon because the client's port number differs from run to run.
    EXPECT_NE(log.find(" http: panic serving 127.0.0.1:"), std::string::npos) << log;

    other.send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_TRUE(other.read_response().ends_with("hello"));
}

// This refusal differs from the one for malformed heads: it has a Date and a zero length, and no
// text in the body.
TEST_F(Connection, Http2PrefaceIsRefusedAndClosed) {
    EXPECT_EQ(mask_date(testing_support::exchange_once(port(), "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")),
              "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\n"
              "Content-Length: 0\r\n\r\n");
}

}  // namespace
