// Every raw example of docs/reference.md, sent to the real binary over the
// tree that the document describes, and compared byte for byte.
//
// An example is a ```request block followed by a ```response block. In both,
// the line breaks of the block are layout only; the bytes on the wire are
// written out: ␍ is CR, ␊ is LF, ␉ is HTAB, ⟨hh⟩ is the byte of hex value hh
// and ⟨hh×n⟩ is n of them. The client sends the request, ends its output and reads until the
// server closes. In a response, <date> stands for the 29 bytes of a Date
// value, <boundary> for the random boundary of a multipart body, and … for
// any run of bytes.

#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "binary/binary.hpp"
#include "support/raw_client.hpp"
#include "support/test_server.hpp"

namespace {

using binary_support::Binary;
using testing_support::RawClient;
using testing_support::TempDir;

// Each marker takes several bytes in UTF-8, so decode_block() matches markers as whole strings and
// skips them by their size(), not one char at a time.
constexpr std::string_view kCr = "␍";
constexpr std::string_view kLf = "␊";
constexpr std::string_view kTab = "␉";
constexpr std::string_view kByteOpen = "⟨";
constexpr std::string_view kByteClose = "⟩";
constexpr std::string_view kTimes = "×";
constexpr std::string_view kAnything = "…";

// Both strings hold decoded wire bytes, but the response still carries the document's
// placeholders: mask_varying() puts <date> and <boundary> into the real answer to match, and
// first_difference() interprets ….
struct Example {
    int line = 0;  // of the request block's opening fence
    std::string request;
    std::string response;
};

// Gives -1 for anything but a hex digit, which decode_block() tests before it computes a byte.
// Both cases are read, so ⟨c3⟩ and ⟨C3⟩ mean the same.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The wire bytes a block stands for; nothing when a ⟨hh⟩ is malformed.
std::optional<std::string> decode_block(std::string_view text) {
    std::string out;
    // Every pass either strips something from the front of text or returns, so the loop ends. The
    // markers are tried before the plain-character branch, which would otherwise copy them out
    // byte by byte.
    while (!text.empty()) {
        if (text.starts_with(kCr)) {
            out.push_back('\r');
            text.remove_prefix(kCr.size());
        } else if (text.starts_with(kLf)) {
            out.push_back('\n');
            text.remove_prefix(kLf.size());
        } else if (text.starts_with(kTab)) {
            out.push_back('\t');
            text.remove_prefix(kTab.size());
        } else if (text.starts_with(kByteOpen)) {
            text.remove_prefix(kByteOpen.size());
            // The size test comes first because it keeps text[0] and text[1] inside the view. In
            // ⟨0⟩ the second byte already belongs to the closing bracket, so the block is
            // rejected.
            if (text.size() < 2 || hex_digit(text[0]) < 0 || hex_digit(text[1]) < 0) {
                return std::nullopt;
            }
            const auto byte = static_cast<char>(hex_digit(text[0]) * 16 + hex_digit(text[1]));
            text.remove_prefix(2);
            std::size_t count = 1;
            if (text.starts_with(kTimes)) {
                text.remove_prefix(kTimes.size());
                const char* end = text.data() + text.size();
                // Fails both when no digit follows × and when the count overflows size_t. A count
                // of 0 is accepted and adds nothing, so ⟨0a×0⟩ decodes to no bytes.
                auto [next, error] = std::from_chars(text.data(), end, count);
                if (error != std::errc{} || next == text.data()) return std::nullopt;
                text.remove_prefix(static_cast<std::size_t>(next - text.data()));
            }
            if (!text.starts_with(kByteClose)) return std::nullopt;
            text.remove_prefix(kByteClose.size());
            out.append(count, byte);
        } else if (text.front() == '\n') {
            // A real newline only lays out the block; a line feed meant for the wire has to be
            // written as ␊ or ⟨0a⟩.
            text.remove_prefix(1);
        } else {
            // Bytes without a meaning here pass through unchanged, including those of …, which
            // must reach first_difference() intact.
            out.push_back(text.front());
            text.remove_prefix(1);
        }
    }
    return out;
}

// Bytes written back in the document's notation, a line break after each LF,
// so that a failure reads like the example it is compared with. Only the
// first 4 KiB are shown: some requests fill the whole head allowance.
std::string notation(std::string_view bytes) {
    constexpr std::size_t shown = 4096;
    std::string out;
    for (char c : bytes.substr(0, shown)) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the b < 0x20 test
        // below; as unsigned they are copied as they are.
        const auto b = static_cast<unsigned char>(c);
        if (c == '\r') {
            out.append(kCr);
        } else if (c == '\n') {
            out.append(kLf).push_back('\n');
        } else if (c == '\t') {
            out.append(kTab);
        } else if (b < 0x20 || b == 0x7F) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02X", b);
            out.append(kByteOpen).append(hex).append(kByteClose);
        } else {
            out.push_back(c);
        }
    }
    // The count is of bytes left out, so 5000 bytes of input end in "904 more bytes".
    if (bytes.size() > shown) out += "… (" + std::to_string(bytes.size() - shown) + " more bytes)";
    return out;
}

// Faults are collected as text instead of failing on the spot, so one test can report them for the
// real document and another can provoke them on purpose.
struct Extraction {
    std::vector<Example> examples;
    std::vector<std::string> faults;
};

// Reads the stream once, line by line. The outer loop looks for an opening fence, the inner one
// gathers its block up to the closing fence, and pending carries a request over to the response
// after it. Text between the two blocks is skipped, so they need not be adjacent.
Extraction extract_examples(std::istream& in) {
    Extraction result;
    std::optional<Example> pending;  // a request still waiting for its response
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // The whole line must equal the fence; with a trailing space or an indent it is passed
        // over without a fault.
        if (line != "```request" && line != "```response") continue;
        const bool is_request = line == "```request";
        const int opened = number;
        std::string text;
        bool closed = false;
        while (std::getline(in, line)) {
            ++number;
            if (line == "```") {
                closed = true;
                break;
            }
            // getline() drops the newline, and putting it back keeps lines apart: a ⟨hh⟩ broken
            // across two lines is malformed instead of being joined.
            text += line + "\n";
        }
        std::optional<std::string> bytes = decode_block(text);
        // A bad response also discards the request waiting for it, so the pair yields one fault
        // and a later response can't attach to the old request.
        if (!closed || !bytes) {
            result.faults.push_back("line " + std::to_string(opened) +
                                    ": unterminated block or malformed ⟨hh⟩");
            pending.reset();
            continue;
        }
        if (is_request) {
            // Two requests in a row: the fault names the line of the earlier one, and the newer
            // one then takes its place.
            if (pending) {
                result.faults.push_back("line " + std::to_string(pending->line) +
                                        ": request without a response");
            }
            pending = Example{opened, *bytes, {}};
        } else if (!pending) {
            result.faults.push_back("line " + std::to_string(opened) +
                                    ": response without a request");
        } else {
            pending->response = *bytes;
            result.examples.push_back(std::move(*pending));
            // Moving from the value leaves the optional engaged, so without this reset the next
            // request would be reported as following an unanswered one.
            pending.reset();
        }
    }
    // The input can end while a request is still waiting, which no later block would reveal.
    if (pending) {
        result.faults.push_back("line " + std::to_string(pending->line) +
                                ": request without a response");
    }
    return result;
}

// The answer with its varying fields replaced by the document's placeholders.
std::string mask_varying(std::string answer) {
    answer = testing_support::mask_date(std::move(answer));
    constexpr std::string_view key = "boundary=";
    constexpr std::size_t boundary_length = 60;
    if (std::size_t at = answer.find(key); at != std::string::npos) {
        // The 60 characters after "boundary=" are taken as the value. The loop then replaces it in
        // the header and wherever it recurs, such as the delimiters between parts, so that one
        // placeholder stands for all of them.
        const std::string boundary = answer.substr(at + key.size(), boundary_length);
        for (std::size_t from = 0; (from = answer.find(boundary, from)) != std::string::npos;) {
            answer.replace(from, boundary.size(), "<boundary>");
        }
    }
    return answer;
}

// Where actual first departs from expected (… matching any run of bytes),
// or nothing when it matches.
std::optional<std::size_t> first_difference(std::string_view expected, std::string_view actual) {
    // The literal runs between the … marks, in order: "a…b…c" gives "a", "b" and "c", and a lone
    // "…" gives two empty pieces. An expected text without … is a single piece.
    std::vector<std::string_view> pieces;
    for (std::size_t from = 0;;) {
        const std::size_t at = expected.find(kAnything, from);
        pieces.push_back(expected.substr(from, at - from));
        if (at == std::string_view::npos) break;
        from = at + kAnything.size();
    }
    std::size_t pos = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::string_view piece = pieces[i];
        const bool first = i == 0, last = i + 1 == pieces.size();
        // The first piece is pinned to the start, the last of several to the end, and those
        // between are taken at their leftmost match. Leftmost leaves the most room for the pieces
        // after it, so no backtracking is needed.
        std::size_t at = pos;
        if (last && !first) {
            at = actual.size() >= piece.size() ? actual.size() - piece.size() : 0;
            // The last piece would overlap bytes already matched, so the answer is too short for
            // it.
            if (at < pos) return pos;
        } else if (!first) {
            at = actual.find(piece, pos);
            // The piece occurs nowhere further on, so the difference is placed where the search
            // began: "a…b…c" against "a12c" gives 1.
            if (at == std::string_view::npos) return pos;
        }
        for (std::size_t k = 0; k < piece.size(); ++k) {
            // Running out of answer counts as a difference too: "abc" against "ab" gives 2.
            if (at + k >= actual.size() || actual[at + k] != piece[k]) return at + k;
        }
        pos = at + piece.size();
    }
    // Matters when there is no …: a single piece is pinned only to the start, so this catches
    // extra bytes, as in "ab" against "abc", which gives 2.
    if (pos != actual.size()) return pos;
    return std::nullopt;
}

// The tree the reference describes under "The examples".
constexpr time_t kFixtureTime = 1797775387;  // Sun, 20 Dec 2026 14:03:07 GMT

void build_fixture(const TempDir& root) {
    std::vector<std::string> paths;
    paths.push_back(root.write("ten.txt", "0123456789"));
    paths.push_back(root.write("docs/Guide/.keep", ""));
    paths.push_back(root.write("docs/a b&c.txt", "a\n"));
    paths.push_back(root.write("docs/notes:1.txt", "n\n"));
    paths.push_back(root.write("site/index.html", "<p>site</p>\n"));
    for (int i = 0; i < 60; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "many/entry-%02d.txt", i);
        paths.push_back(root.write(name, ""));
    }
    // The empty name stands for the root itself.
    for (const char* dir : {"docs/Guide", "docs", "site", "many", ""}) {
        paths.push_back(root.path() + "/" + dir);
    }
    // Times are set only once the whole tree exists, because creating an entry updates the
    // modification time of the directory that holds it.
    for (const std::string& p : paths) {
        testing_support::set_mtime(p, kFixtureTime);
    }
}

// Uses a new connection per request. Ending the write side tells the server that nothing more will
// come; otherwise a connection kept open for another request could leave the read waiting.
std::string exchange(std::string_view request) {
    RawClient c(8080);
    c.send(request);
    c.shutdown_write();
    return c.read_until_close();
}

TEST(Reference, EveryExampleIsWhatTheServerAnswers) {
    std::ifstream doc(STATICD_REFERENCE);
    ASSERT_TRUE(doc) << "cannot read " << STATICD_REFERENCE;
    Extraction found = extract_examples(doc);
    // Faults don't stop the test: the examples that were read properly are still compared.
    for (const std::string& fault : found.faults)
        ADD_FAILURE() << STATICD_REFERENCE << " " << fault;
    // Without this, a document whose fences are no longer recognised would pass with nothing
    // compared.
    ASSERT_FALSE(found.examples.empty()) << "no ```request block in " << STATICD_REFERENCE;

    // Declared before the server, so the process is stopped before root is destroyed.
    TempDir root;
    build_fixture(root);
    Binary server({"WWWROOT=" + root.path(), "TZ=UTC"}, "/");
    for (const Example& example : found.examples) {
        const std::string actual = mask_varying(exchange(example.request));
        if (std::optional<std::size_t> at = first_difference(example.response, actual)) {
            // Not fatal, so one run shows all departing examples. The offset is capped at the
            // answer's size because substr() throws beyond it.
            ADD_FAILURE() << "docs/reference.md line " << example.line
                          << ": the answer departs from the example at byte " << *at
                          << "\n--- request\n"
                          << notation(example.request) << "\n--- documented answer\n"
                          << notation(example.response) << "\n--- actual answer\n"
                          << notation(actual) << "\n--- actual from the first difference\n"
                          << notation(
                                 std::string_view(actual).substr(std::min(*at, actual.size())));
        }
    }
}

TEST(Reference, ExamplesAreReadAsTheDocumentWritesThem) {
    struct Case {
        const char* text;
        std::optional<std::string> bytes;
    };
    // The second row gives its length, 6, because the expected bytes contain a NUL that would
    // otherwise end the literal early.
    const Case cases[] = {
        {"GET / HTTP/1.1␍␊\nHost: x␍␊\n␍␊\n", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"a␉b⟨00⟩⟨7f⟩⟨C3⟩\nno break\n", std::string("a\tb\0\x7f\xc3", 6) + "no break"},
        {"⟨41×3⟩⟨0a×0⟩", "AAA"},
        {"⟨0⟩", std::nullopt},
        {"⟨41×⟩", std::nullopt},
        {"⟨41×2", std::nullopt},
        {"⟨zz⟩", std::nullopt},
        {"⟨41", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode_block(c.text), c.bytes) << c.text;
    }
}

TEST(Reference, ElisionMatchesAnyRunAndPointsAtTheFirstDifference) {
    struct Case {
        std::string_view expected, actual;
        std::optional<std::size_t> at;
    };
    // In "a…c" against "a12" the last piece is pinned to offset 2, where "2" stands instead of
    // "c", hence 2.
    const Case cases[] = {
        {"abc", "abc", std::nullopt},
        {"abc", "abd", 2},
        {"abc", "ab", 2},
        {"ab", "abc", 2},
        {"a…c", "a123c", std::nullopt},
        {"a…c", "ac", std::nullopt},
        {"a…c", "a12", 2},
        {"a…b…c", "a1b2c", std::nullopt},
        {"a…b…c", "a12c", 1},
        {"…", "anything", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(first_difference(c.expected, c.actual), c.at)
            << c.expected << " against " << c.actual;
    }
}

TEST(Reference, UnpairedBlocksAreReported) {
    std::istringstream doc(
        "```response\nx\n```\n```request\na\n```\n```request\nb\n```\n```response\nc\n```\n"
        "```request\n⟨4⟩\n```\n```request\nd\n");
    Extraction found = extract_examples(doc);
    ASSERT_EQ(found.examples.size(), 1U);
    EXPECT_EQ(found.examples[0].request, "b");
    EXPECT_EQ(found.examples[0].response, "c");
    // The four are the response with nothing before it, request "a" overtaken by "b", the
    // malformed ⟨4⟩, and "d", whose block never closes.
    EXPECT_EQ(found.faults.size(), 4U);
}

}  // namespace
