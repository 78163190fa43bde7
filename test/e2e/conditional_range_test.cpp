// Preconditions, media types and byte ranges through the file handler.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/raw_client.hpp"
#include "support/test_server.hpp"

namespace {

using testing_support::ServerOptions;
using testing_support::TempDir;
using testing_support::TestServer;

// This is the whole second of the modification time that SetUpTestSuite gives ten.txt and
// hundred.txt: 1609556645 seconds after the epoch. Change one and the other has to follow.
constexpr const char* last_modified = "Sat, 02 Jan 2021 03:04:05 GMT";

// The tests share one directory and one server, built once for the suite, and reach them through
// static members. They only send requests, so no test depends on what another left behind; a test
// that changed a file would break that.
class FileAnswers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new TempDir;
        // Half a second into the second, so whole-second comparisons show.
        auto stamp = [](const std::string& path) {
            // The header date has no fraction, so a comparison at full precision would find the
            // file newer than its own Last-Modified and answer 200 where 304 is expected.
            testing_support::set_mtime(path, 1609556645, 500000000);
        };
        stamp(dir->write("ten.txt", "0123456789"));
        std::string hundred;
        // The alphabet repeats every 26 bytes, so offset 20 is "u" and offset 26 is "a" again. The
        // multipart test relies on this when it expects "uvwxyzabcd" for bytes 20-29.
        for (int i = 0; i < 100; ++i)
            hundred.push_back(static_cast<char>('a' + i % 26));
        stamp(dir->write("hundred.txt", hundred));
        // With no extension to go by, the type has to come from the content, here the PDF
        // signature at the start.
        dir->write("noext", "%PDF-1.4 rest");
        dir->write("page.HTML", "x");
        dir->write("blob", std::string("\x00\x01\x02", 3));
        dir->write("empty", "");
        std::string big(big_size, '\0');
        // A fixed seed gives the same bytes on each run, and the unsigned arithmetic wraps by
        // definition. Taking the top byte of the state gives varied content, so a part cut from
        // the wrong offset is very likely to differ from the expected one.
        std::uint32_t x = 12345;
        for (char& c : big) {
            x = x * 1103515245 + 12345;
            c = static_cast<char>(x >> 24);
        }
        dir->write("big.bin", big);
        // The bytes are on disk by now, so the string can be moved from; the multipart tests cut
        // their expected parts out of this copy.
        big_file = new std::string(std::move(big));
        ServerOptions o;
        o.root = dir->path();
        server = new TestServer(o);
    }
    static void TearDownTestSuite() {
        // The server goes first, because the directory is its root.
        delete server;
        delete dir;
        delete big_file;
    }
    static std::string get(const std::string& target, const std::string& extra = "",
                           const std::string& method = "GET") {
        return testing_support::http_get(server->port(), target, extra, method);
    }
    // "HTTP/1.1 " takes nine characters, so the code sits at offsets 9 to 11. An answer shorter
    // than nine characters makes substr throw, which fails the test.
    static std::string status(const std::string& answer) { return answer.substr(9, 3); }
    static constexpr std::size_t big_size = 300000;
    static TempDir* dir;
    static TestServer* server;
    static std::string* big_file;
};
TempDir* FileAnswers::dir = nullptr;
TestServer* FileAnswers::server = nullptr;
std::string* FileAnswers::big_file = nullptr;

// Describes a range as the server should resolve it, with a length instead of an inclusive end, so
// that an empty part can be written too: start 300000, length 0.
struct Part {
    std::size_t start, length;
};

// The multipart body a client must receive for these parts of file.
std::string multipart_body(const std::string& boundary, const std::vector<Part>& parts,
                           const std::string& file, const std::string& type) {
    std::string body;
    for (const Part& p : parts) {
        // The line break before a boundary belongs to the delimiter, so the first part goes
        // without it. The end is inclusive: start 10 and length 10 give "10-19", while the empty
        // part at 300000 gives "300000-299999". The signed cast keeps the subtraction from
        // wrapping for an empty part at offset 0.
        body += (body.empty() ? "--" : "\r\n--") + boundary + "\r\nContent-Range: bytes " +
                std::to_string(p.start) + "-" +
                std::to_string(static_cast<long long>(p.start + p.length) - 1) + "/" +
                std::to_string(file.size()) + "\r\nContent-Type: " + type + "\r\n\r\n" +
                file.substr(p.start, p.length);
    }
    return body + "\r\n--" + boundary + "--\r\n";
}

TEST_F(FileAnswers, PreconditionPrecedence) {
    const std::string lm = last_modified;
    const std::string earlier = "Sat, 02 Jan 2021 03:04:04 GMT";
    struct Case {
        std::string headers;
        std::string method;
        const char* status;
    };
    // Rows with two headers show which one wins: the unmatched If-Match gives 412 although the
    // date beside it would pass. An unreadable date is ignored. Methods are compared by case, so
    // "get" is treated like POST and a matching If-None-Match yields 412 instead of 304. When
    // If-None-Match is sent twice, the "*" in the second line has no effect. If-Modified-Since
    // accepts three date formats and does not apply to POST.
    const Case cases[] = {
        {"If-Match: *\r\n", "GET", "200"},
        {"If-Match: \"x\"\r\nIf-Unmodified-Since: " + lm + "\r\n", "GET", "412"},
        {"If-Match: \r\nIf-Unmodified-Since: " + earlier + "\r\n", "GET", "412"},
        {"If-Unmodified-Since: " + lm + "\r\n", "GET", "200"},
        {"If-Unmodified-Since: garbage\r\n", "GET", "200"},
        {"If-None-Match: *\r\n", "GET", "304"},
        {"If-None-Match: *\r\n", "HEAD", "304"},
        {"If-None-Match: *\r\n", "POST", "412"},
        {"If-None-Match: *\r\n", "get", "412"},
        {"If-None-Match: \"a\", *\r\n", "GET", "304"},
        // A tag list switches If-Modified-Since off.
        {"If-None-Match: \"a\"\r\nIf-Modified-Since: " + lm + "\r\n", "GET", "200"},
        {"If-None-Match: \"a\"\r\nIf-None-Match: *\r\n", "GET", "200"},
        {"If-Modified-Since: " + lm + "\r\n", "GET", "304"},
        {"If-Modified-Since: Saturday, 02-Jan-21 03:04:05 GMT\r\n", "GET", "304"},
        {"If-Modified-Since: Sat Jan  2 03:04:05 2021\r\n", "GET", "304"},
        {"If-Modified-Since: " + earlier + "\r\n", "GET", "200"},
        {"If-Modified-Since: " + lm + "\r\n", "POST", "200"},
        {"If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n", "GET", "304"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(status(get("/ten.txt", c.headers, c.method)), c.status)
            << c.method << " " << c.headers;
    }
}

TEST_F(FileAnswers, NotModifiedCarriesOnlyLastModified) {
    // Comparing the entire answer makes any additional header fail, such as Content-Type,
    // Content-Length or Accept-Ranges on a 304.
    EXPECT_EQ(get("/ten.txt", std::string("If-Modified-Since: ") + last_modified + "\r\n"),
              std::string("HTTP/1.1 304 Not Modified\r\nLast-Modified: ") + last_modified +
                  "\r\nDate: <date>\r\nConnection: close\r\n\r\n");
    // Unlike the 304, a 412 does state a Content-Length, of zero.
    EXPECT_EQ(get("/ten.txt", "If-Match: \"x\"\r\n"),
              std::string("HTTP/1.1 412 Precondition Failed\r\nLast-Modified: ") + last_modified +
                  "\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST_F(FileAnswers, MediaTypesFromExtensionOrContent) {
    struct Case {
        const char* target;
        const char* type;
    };
    // The content of page.HTML is a plain "x", so the HTML type can come only from the extension,
    // matched without regard to case. The other three have no extension: control bytes make blob
    // binary, and an empty file counts as text.
    const Case cases[] = {
        {"/page.HTML", "text/html; charset=utf-8"},
        {"/noext", "application/pdf"},
        {"/blob", "application/octet-stream"},
        {"/empty", "text/plain; charset=utf-8"},
    };
    for (const Case& c : cases) {
        std::string answer = get(c.target);
        EXPECT_NE(answer.find(std::string("\r\nContent-Type: ") + c.type + "\r\n"),
                  std::string::npos)
            << c.target << "\n"
            << answer;
    }
    EXPECT_NE(get("/empty").find("\r\nContent-Length: 0\r\n"), std::string::npos);
}

TEST_F(FileAnswers, SingleRangesAndErrors) {
    struct Case {
        const char* range;
        const char* status;
        const char* content_range;  // "" for none
        const char* body;
    };
    const Case cases[] = {
        {"bytes=0-4", "206", "bytes 0-4/10", "01234"},
        {"bytes=-3", "206", "bytes 7-9/10", "789"},
        {"bytes=8-100", "206", "bytes 8-9/10", "89"},
        {"bytes= 2 - 3", "206", "bytes 2-3/10", "23"},
        {"bytes=10-,0-1", "206", "bytes 0-1/10", "01"},
        {"bytes=10-", "416", "bytes */10", "invalid range: failed to overlap\n"},
        {"bytes=5-2", "416", "", "invalid range\n"},
        {"Bytes=0-1", "416", "", "invalid range\n"},
        {"bytes=0-,0-", "200", "", "0123456789"},
        {"bytes=,,", "200", "", "0123456789"},
    };
    for (const Case& c : cases) {
        std::string answer = get("/ten.txt", std::string("Range: ") + c.range + "\r\n");
        EXPECT_EQ(status(answer), c.status) << c.range;
        std::size_t cr = answer.find("\r\nContent-Range: ");
        if (*c.content_range) {
            EXPECT_NE(answer.find(std::string("\r\nContent-Range: ") + c.content_range + "\r\n"),
                      std::string::npos)
                << c.range << "\n"
                << answer;
        } else {
            EXPECT_EQ(cr, std::string::npos) << c.range;
        }
        // Including the blank line pins down the whole body: "89" alone would also match the end
        // of "0123456789".
        EXPECT_TRUE(answer.ends_with(std::string("\r\n\r\n") + c.body)) << c.range << "\n"
                                                                        << answer;
    }
    // If-Range: a date equal to Last-Modified keeps the range, a tag drops it.
    EXPECT_EQ(status(get("/ten.txt",
                         std::string("Range: bytes=0-1\r\nIf-Range: ") + last_modified + "\r\n")),
              "206");
    EXPECT_EQ(status(get("/ten.txt", "Range: bytes=0-1\r\nIf-Range: \"tag\"\r\n")), "200");
    // If-Range is not applied to POST, so the tag that dropped the range for GET leaves it in
    // force here.
    EXPECT_EQ(status(get("/ten.txt", "Range: bytes=0-1\r\nIf-Range: \"tag\"\r\n", "POST")), "206");
}

TEST_F(FileAnswers, MultipartRangesByteForByte) {
    std::string answer = get("/hundred.txt", "Range: bytes=0-9,20-29\r\n");
    std::smatch m;
    // The boundary differs between answers, so it is read from the header and then used to build
    // the expected body.
    ASSERT_TRUE(std::regex_search(answer, m, std::regex("boundary=([0-9a-f]{60})\r\n"))) << answer;
    const std::string b = m[1];
    const std::string body = "--" + b +
                             "\r\nContent-Range: bytes 0-9/100\r\n"
                             "Content-Type: text/plain; charset=utf-8\r\n\r\n"
                             "abcdefghij\r\n--" +
                             b +
                             "\r\nContent-Range: bytes 20-29/100\r\n"
                             "Content-Type: text/plain; charset=utf-8\r\n\r\n"
                             "uvwxyzabcd\r\n--" +
                             b + "--\r\n";
    EXPECT_EQ(body.size(), 366u);
    EXPECT_EQ(answer, std::string("HTTP/1.1 206 Partial Content\r\n"
                                  "Accept-Ranges: bytes\r\n"
                                  "Content-Length: 366\r\n"
                                  "Content-Type: multipart/byteranges; boundary=") +
                          b + "\r\nLast-Modified: " + last_modified +
                          "\r\nDate: <date>\r\nConnection: close\r\n\r\n" + body);
    // HEAD: the same headers with another boundary, and no body.
    std::string head = get("/hundred.txt", "Range: bytes=0-9,20-29\r\n", "HEAD");
    EXPECT_TRUE(head.ends_with("\r\n\r\n"));
    EXPECT_NE(head.find("Content-Length: 366\r\n"), std::string::npos);
    EXPECT_EQ(head.find(b), std::string::npos);
}

// Small ranges are copied from reads that cover several, large ones by the
// file transfer, and long sets are written a piece at a time: whatever the
// order, overlap and spread of the ranges, the parts carry exactly the bytes
// they name.
TEST_F(FileAnswers, MultipartBodiesOfEveryShape) {
    const std::string& file = *big_file;
    struct Case {
        std::string name;
        std::string range;
        std::vector<Part> parts;
    };
    // Parts come back in the order asked for, and overlaps are not merged. "-0" yields an empty
    // part at the end of the file, "999999-" starts past the end and leaves no part, and "-3"
    // starts at 299997. That makes nine parts from ten elements.
    std::vector<Case> cases = {
        {"mixed",
         "bytes=10-19, 0-4 ,200000-209999,-0,15-25,299990-,70000-70000,5-9,999999-,-3",
         {{10, 10},
          {0, 5},
          {200000, 10000},
          {300000, 0},
          {15, 11},
          {299990, 10},
          {70000, 1},
          {5, 5},
          {299997, 3}}},
        {"spread", "bytes=0-0,65535-65536,131072-135168,4097-8193,299999-299999", {}},
    };
    // Both ends of a range count, so 65535-65536 is 2 bytes and 4097-8193 is 4097.
    cases[1].parts = {{0, 1}, {65535, 2}, {131072, 4097}, {4097, 4097}, {299999, 1}};
    // Thousands of one-byte ranges, descending, between blank and dropped
    // elements: longer than one read-ahead, one piece and one turn of work.
    Case many{"many", "bytes=", {}};
    // The condition tests i before lowering it, so the body sees 5999 down to 0 and the unsigned
    // index is not used after wrapping. Each "400000-" lies past the 300000 bytes and must vanish
    // without a part. The 6000 bytes asked for stay far below the file size, so the whole-file
    // rule does not step in.
    for (std::size_t i = 6000; i-- > 0;) {
        many.range += std::to_string(i * 7) + "-" + std::to_string(i * 7) + ", ,400000-,";
        many.parts.push_back({i * 7, 1});
    }
    cases.push_back(many);
    // Ascending two-byte ranges, some across the edge of one read's span.
    Case rising{"rising", "bytes=0-1", {{0, 2}}};
    // The last range starts at 7999 * 13 = 103987, well inside the file, so none is cut short or
    // dropped.
    for (std::size_t i = 1; i < 8000; ++i) {
        rising.range += "," + std::to_string(i * 13) + "-" + std::to_string(i * 13 + 1);
        rising.parts.push_back({i * 13, 2});
    }
    cases.push_back(rising);

    for (const Case& c : cases) {
        std::string answer = get("/big.bin", "Range: " + c.range + "\r\n");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(answer, m, std::regex("boundary=([0-9a-f]{60})\r\n")))
            << c.name << "\n"
            << answer.substr(0, 300);
        const std::size_t head_end = answer.find("\r\n\r\n") + 4;
        const std::string body = answer.substr(head_end);
        // Only the boundary is taken from the answer; offsets, lengths and bytes come from the
        // case and the file, so the comparison stays independent of what the server reports.
        const std::string want = multipart_body(m[1], c.parts, file, "application/octet-stream");
        EXPECT_NE(answer.find("\r\nContent-Length: " + std::to_string(want.size()) + "\r\n"),
                  std::string::npos)
            << c.name;
        // A plain comparison inside EXPECT_TRUE reports just the two sizes on failure, where
        // EXPECT_EQ would print both bodies in full.
        EXPECT_TRUE(body == want) << c.name << ": body of " << body.size() << " bytes, want "
                                  << want.size();
    }
}

TEST_F(FileAnswers, ThousandsOfTinyRanges) {
    std::string range = "bytes=0-0";
    for (int i = 1; i < 5000; ++i)
        range += ",0-0";
    // 5000 one-byte ranges add up to more than the 100 bytes: whole file.
    EXPECT_EQ(status(get("/hundred.txt", "Range: " + range + "\r\n")), "200");
    // Fifty separate bytes add up to 50 of the 100, so this set is within the sum rule and must be
    // answered in parts.
    std::string fifty = "bytes=0-0";
    for (int i = 1; i < 50; ++i)
        fifty += "," + std::to_string(i) + "-" + std::to_string(i);
    std::string answer = get("/hundred.txt", "Range: " + fifty + "\r\n");
    EXPECT_EQ(status(answer), "206");
    // The offset 16 skips "Content-Length: ", and stoul stops at the carriage return after the
    // digits.
    std::size_t length = std::stoul(answer.substr(answer.find("Content-Length: ") + 16));
    EXPECT_EQ(answer.size() - answer.find("\r\n\r\n") - 4, length);
}

// tmpfs lets a sparse file have the largest size there is. Two ranges that
// together take all of it pass the sum rule, but their multipart body would be
// longer than any length the server can write.
TEST(LargestFile, RangesWhoseBodyCannotBeCountedGetTheWholeFile) {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/dev/shm/staticd-test-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) GTEST_SKIP() << "no tmpfs at /dev/shm";
    const std::string root = tmpl;
    const std::string path = root + "/huge.bin";
    // The skip and the failed assertion below return early, so removal is left to a destructor.
    // The file goes first, since rmdir takes only an empty directory. It holds references, so root
    // and path must be declared before it, and as the server is declared later, that is destroyed
    // before the files are removed.
    struct Cleanup {
        const std::string& root;
        const std::string& path;
        ~Cleanup() {
            ::unlink(path.c_str());
            ::rmdir(root.c_str());
        }
    } cleanup{root, path};
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Growing the file this way writes no data, so it takes up hardly any memory. The result is
    // kept until the descriptor is closed, so that skipping does not leak it.
    const bool grown = ::ftruncate(fd, std::numeric_limits<off_t>::max()) == 0;
    ::close(fd);
    if (!grown) GTEST_SKIP() << "/dev/shm does not take a file of the largest size";

    ServerOptions o;
    o.root = root;
    TestServer server(o);
    // The first range is 9223372036854775797 bytes long and the second 10, together exactly the
    // file size of 9223372036854775807. The part headers and boundaries would push the body past
    // that, the largest signed 64-bit value. HEAD gets the headers without transferring the file.
    const std::string answer = testing_support::http_get(
        server.port(), "/huge.bin", "Range: bytes=0-9223372036854775796,-10\r\n", "HEAD");
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer;
    EXPECT_NE(answer.find("\r\nContent-Length: 9223372036854775807\r\n"), std::string::npos)
        << answer;
    // Falling back to the whole file must leave no trace of the ranges: neither a Content-Range
    // header nor a multipart type.
    EXPECT_EQ(answer.find("Content-Range"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("multipart"), std::string::npos) << answer;
}

}  // namespace
