// Directory listings end to end: exact page bytes and chunks, the 304 for
// directories, and the 500 answer with its log line.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/raw_client.hpp"
#include "support/test_server.hpp"

namespace {

using testing_support::RawClient;
using testing_support::ServerOptions;
using testing_support::set_mtime;
using testing_support::TempDir;
using testing_support::TestServer;

std::string get(int port, const std::string& target, const std::string& extra = "") {
    return testing_support::http_get(port, target, extra);
}

TEST(Listing, PageBytesOrderAndEscaping) {
    TempDir dir;
    // Entries sort by bare name, and the slash that marks a directory is added afterwards. "a"
    // therefore comes before "a-b" and "a.txt"; sorted as "a/" it would come last of the three,
    // since '/' (0x2F) is above '-' (0x2D) and '.' (0x2E).
    dir.mkdir("list/a");
    dir.write("list/a-b", "");
    dir.write("list/a.txt", "");
    dir.write("list/B", "");
    dir.write("list/.hidden", "");
    // A link of "x:y" would be read as a URL with scheme "x", which is why the page must point to
    // "./x:y" while the text stays bare.
    dir.write("list/x:y", "");
    dir.write("list/it's \"q\" <&>", "");
    ::symlink("a", (dir.path() + "/list/link-to-dir").c_str());
    // Set after the last entry is made, because creating an entry updates the directory's own
    // modification time. Time 0 also shows that the epoch is sent as a real date in Last-Modified.
    set_mtime(dir.path() + "/list", 0);
    ServerOptions o;
    o.root = dir.path();
    TestServer server(o);
    const std::string page =
        "<pre>\n"
        "<a href=\".hidden\">.hidden</a>\n"
        "<a href=\"B\">B</a>\n"
        "<a href=\"a/\">a/</a>\n"
        "<a href=\"a-b\">a-b</a>\n"
        "<a href=\"a.txt\">a.txt</a>\n"
        "<a href=\"it%27s%20%22q%22%20%3C&%3E\">it&#39;s &#34;q&#34; &lt;&amp;&gt;</a>\n"
        "<a href=\"link-to-dir\">link-to-dir</a>\n"
        "<a href=\"./x:y\">x:y</a>\n"
        "</pre>\n";
    EXPECT_EQ(get(server.port(), "/list/"),
              "HTTP/1.1 200 OK\r\n"
              "Content-Type: text/html; charset=utf-8\r\n"
              "Last-Modified: Thu, 01 Jan 1970 00:00:00 GMT\r\n"
              "Date: <date>\r\n"
              "Content-Length: " +
                  std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
    // Only If-Modified-Since counts for a directory, and its 304 carries no
    // Last-Modified (the check comes first).
    set_mtime(dir.path() + "/list", 1609556645);
    EXPECT_EQ(get(server.port(), "/list/", "If-Modified-Since: Sat, 02 Jan 2021 03:04:05 GMT\r\n"),
              "HTTP/1.1 304 Not Modified\r\nDate: <date>\r\nConnection: close\r\n\r\n");
    // Both headers would change the answer for a file: "*" matches whatever exists, and the range
    // asks for two bytes. A plain 200 shows that neither is applied to a listing.
    std::string ignored = get(server.port(), "/list/", "If-None-Match: *\r\nRange: bytes=0-1\r\n");
    EXPECT_TRUE(ignored.starts_with("HTTP/1.1 200 OK\r\n")) << ignored;
}

TEST(Listing, LongListingIsChunked) {
    TempDir dir;
    // Starting at 1000 keeps every name nine characters long, so each line takes 34 bytes and the
    // page 6 + 200 * 34 + 7 = 6813. That is well past the 2048 bytes (hex 800) of the first chunk
    // expected below.
    for (int i = 0; i < 200; ++i)
        dir.write("many/file-" + std::to_string(1000 + i), "");
    ServerOptions o;
    o.root = dir.path();
    TestServer server(o);
    testing_support::RawClient c(server.port());
    c.send("GET /many/ HTTP/1.1\r\nHost: t\r\n\r\n");
    std::string answer = c.read_response();
    EXPECT_NE(answer.find("Transfer-Encoding: chunked\r\n\r\n800\r\n<pre>\n"), std::string::npos)
        << answer.substr(0, 300);
    EXPECT_TRUE(answer.ends_with("</pre>\n\r\n0\r\n\r\n"));
}

TEST(Listing, ChunksAreThoseOfOneWritePerLine) {
    // Lines of 518, 518, 518 and 488 bytes fill the 2048-byte body buffer
    // exactly after "<pre>\n"; the next line (2056 bytes) then goes whole
    // after it, the one after (2050) from an empty buffer, and the last two
    // lines and "</pre>\n" are cut where the buffer fills.
    TempDir dir;
    const std::string q255(255, '\''), q254(254, '\''), q253(253, '\'');
    // A line costs 16 bytes of markup plus the link and the text. "!" becomes "%21" in the link
    // only, so 249 letters give 252 + 250 + 16 = 518 and 234 letters give 488. An apostrophe takes
    // three bytes in the link and five in the text, so 255 of them give 765 + 1275 + 16 = 2056.
    // The last name is spelled std::string("z") because all elements of the braced list must have
    // one type.
    for (const std::string& name :
         {"!" + std::string(249, 'a'), "!" + std::string(249, 'b'), "!" + std::string(249, 'c'),
          "!" + std::string(234, 'd'), q255, q254 + "a", std::string("z")}) {
        dir.write("cut/" + name, "");
    }
    // A directory, so its line gains a slash in both link and text: 761 + 1267 + 16 = 2044 bytes.
    // With 18 for "z" and 7 for the closing tag, 2069 bytes remain, sent as 2048 and 21.
    dir.mkdir("cut/" + q253 + "d");
    ServerOptions o;
    o.root = dir.path();
    TestServer server(o);
    testing_support::RawClient c(server.port());
    c.send("GET /cut/ HTTP/1.1\r\nHost: t\r\n\r\n");
    const std::string answer = c.read_response();
    const std::size_t head_end = answer.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << answer;
    ASSERT_NE(answer.substr(0, head_end).find("Transfer-Encoding: chunked"), std::string::npos);

    std::string body;
    std::vector<std::size_t> sizes;
    std::size_t pos = head_end + 4;
    // Undoes the chunked coding by hand, since the chunk sizes are what is being tested. Each
    // round reads a hex size up to its CRLF and then that many bytes; the size 0 ends the body and
    // is recorded too.
    for (;;) {
        const std::size_t eol = answer.find("\r\n", pos);
        ASSERT_NE(eol, std::string::npos);
        const std::size_t n = std::stoul(answer.substr(pos, eol - pos), nullptr, 16);
        sizes.push_back(n);
        if (n == 0) break;
        body += answer.substr(eol + 2, n);
        // Steps over the size line's CRLF, the data and the CRLF that closes the chunk.
        pos = eol + 2 + n + 2;
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2048, 2056, 2050, 2048, 21, 0}));

    auto repeat = [](std::string_view s, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i)
            out += s;
        return out;
    };
    auto line = [](const std::string& href, const std::string& text) {
        return "<a href=\"" + href + "\">" + text + "</a>\n";
    };
    std::string page = "<pre>\n";
    // The groups are in listing order: '!' (0x21) sorts below the apostrophe (0x27), and among the
    // long names the one with more leading apostrophes comes first.
    for (const auto& [first, n] : {std::pair{'a', 249}, {'b', 249}, {'c', 249}, {'d', 234}}) {
        const std::string rest(static_cast<std::size_t>(n), first);
        page += line("%21" + rest, "!" + rest);
    }
    page += line(repeat("%27", 255), repeat("&#39;", 255));
    page += line(repeat("%27", 254) + "a", repeat("&#39;", 254) + "a");
    page += line(repeat("%27", 253) + "d/", repeat("&#39;", 253) + "d/");
    page += line("z", "z");
    page += "</pre>\n";
    EXPECT_EQ(body, page);
}

TEST(Listing, UnsearchableDirectoryAnswers500AndLogsTheReason) {
    TempDir dir;
    dir.write("locked/entry", "");
    // The entry and the time have to be in place before the chmod, since without search permission
    // an ordinary user can't create anything inside. The same time is expected back as
    // Last-Modified on the 500 answer.
    set_mtime(dir.path() + "/locked", 1609556645);
    ::chmod((dir.path() + "/locked").c_str(), 0444);  // readable, not searchable
    dir.mkdir("locked-empty");
    ::chmod((dir.path() + "/locked-empty").c_str(), 0444);
    ServerOptions o;
    o.root = dir.path();
    // Root ignores permission bits, so the lstat of the entry fails only in a server that runs
    // without that privilege. Mode 0444 still lets it read the names, which is how it gets as far
    // as the lstat.
    o.unprivileged = true;
    TestServer server(o);
    EXPECT_EQ(get(server.port(), "/locked/"),
              "HTTP/1.1 500 Internal Server Error\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "Last-Modified: Sat, 02 Jan 2021 03:04:05 GMT\r\n"
              "X-Content-Type-Options: nosniff\r\n"
              "Date: <date>\r\n"
              "Content-Length: 24\r\nConnection: close\r\n\r\n"
              "Error reading directory\n");
    // The answer can arrive before the log text does. Waiting for a newline makes sure a whole
    // line is there before the log is read and compared.
    ASSERT_TRUE(server.wait_for_log("\n"));
    std::string log = server.log();
    EXPECT_NE(log.find(" http: error reading directory: lstat " + dir.path() +
                       "/locked/entry: permission denied\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find('\n'), log.size() - 1);  // one line
    // No entries, no queries: an empty unsearchable directory lists.
    EXPECT_TRUE(get(server.port(), "/locked-empty/").starts_with("HTTP/1.1 200 OK\r\n"));
}

// Requests on several kept connections arrive together, so the server reads
// them in one go and one read of the directory answers all of them; then an
// entry is added, renamed, replaced by a directory or removed, within the
// same clock tick as the read before, so the directory's times may not show
// it. Every round's answers are the same page, that of the tree of the round.
TEST(Listing, RequestsReadTogetherSeeTheListingOfTheirRound) {
    TempDir dir;
    dir.write("d/a.txt", "a");
    dir.mkdir("d/b");
    ServerOptions o;
    o.root = dir.path();
    // With a single loop the twelve connections are not spread over several loops, so their
    // requests can be picked up together.
    o.loops = 1;
    TestServer server(o);
    const std::string d = dir.path() + "/d/";

    struct Round {
        const char* change;
        std::function<void()> apply;
        std::vector<std::string> lines;
    };
    // The changes add up: each round starts from the tree the previous one left, so the order
    // matters. "c.txt" is made in the second round, becomes a directory in the fourth and is still
    // listed as "c.txt/" in the last.
    const Round rounds[] = {
        {"as made", [] {}, {"a.txt", "b/"}},
        {"an entry added", [&] { dir.write("d/c.txt", "c"); }, {"a.txt", "b/", "c.txt"}},
        {"an entry renamed",
         [&] { ASSERT_EQ(::rename((d + "a.txt").c_str(), (d + "z.txt").c_str()), 0); },
         {"b/", "c.txt", "z.txt"}},
        {"a file replaced by a directory",
         [&] {
             // A failed ASSERT leaves only this lambda, not the test. The mkdir is then skipped,
             // and the round goes on to compare pages against the tree as it stands.
             ASSERT_EQ(::unlink((d + "c.txt").c_str()), 0);
             ASSERT_EQ(::mkdir((d + "c.txt").c_str(), 0755), 0);
         },
         {"b/", "c.txt/", "z.txt"}},
        {"an entry removed",
         [&] { ASSERT_EQ(::rmdir((d + "b").c_str()), 0); },
         {"c.txt/", "z.txt"}},
    };

    constexpr int connections = 12;
    std::vector<std::unique_ptr<RawClient>> conns;
    // Opened once and used for all rounds. The requests carry no "Connection: close", so HTTP/1.1
    // keeps the connections open from one round to the next.
    for (int i = 0; i < connections; ++i) {
        conns.push_back(std::make_unique<RawClient>(server.port()));
        ASSERT_TRUE(conns.back()->connected());
    }
    const std::string request = "GET /d/ HTTP/1.1\r\nHost: t\r\n\r\n";
    for (const Round& r : rounds) {
        SCOPED_TRACE(r.change);
        r.apply();
        std::string page = "<pre>\n";
        // These names need no escaping, so one string serves as both link and text.
        for (const std::string& line : r.lines)
            page += "<a href=\"" + line + "\">" + line + "</a>\n";
        page += "</pre>\n";
        // All requests go out before any answer is read. Reading after each send would have the
        // server handle them one at a time, and no directory read would be shared.
        for (auto& c : conns)
            c->send(request);
        for (auto& c : conns) {
            const std::string answer = c->read_response();
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
            // The blank line right before the page pins the whole body: an extra entry in front or
            // a chunk size would break the match.
            EXPECT_TRUE(answer.ends_with("\r\n\r\n" + page)) << answer;
        }
    }
}

}  // namespace
