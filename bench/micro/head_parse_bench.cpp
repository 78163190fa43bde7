// Parsing a typical browser request head (about 500 bytes), whole, with the
// checks that follow it, on a reused request record as the server does.

#include <benchmark/benchmark.h>

#include <string>

#include "http/request_head.hpp"

namespace {

// Times one full pass over a constant head per iteration: the record is cleared, the parser is
// reset onto it, the text is fed in one call, and the framing, version and field checks follow.
// The record and parser are built once outside the loop, so their construction is not timed.
constexpr std::string_view browser_head =
    "GET /assets/app/main.css?v=20261220 HTTP/1.1\r\n"
    "Host: www.example.com\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\n"
    "Accept: text/css,*/*;q=0.1\r\n"
    "Accept-Language: en-GB,en;q=0.7,de;q=0.3\r\n"
    "Accept-Encoding: gzip, deflate, br, zstd\r\n"
    "Referer: https://www.example.com/articles/2026/12/some-article-title\r\n"
    "Connection: keep-alive\r\n"
    "Cookie: session=8f14e45fceea167a5a36dedd4bea2543; theme=dark\r\n"
    "Sec-Fetch-Dest: style\r\n"
    "Sec-Fetch-Mode: no-cors\r\n"
    "Sec-Fetch-Site: same-origin\r\n"
    "If-Modified-Since: Sat, 19 Dec 2026 10:00:00 GMT\r\n"
    "\r\n";

// One whole head parsed and checked per iteration, on a reused request
// record as a keep-alive connection has.
void parse_whole_head(benchmark::State& state, std::string_view head) {
    http::HttpRequest req;
    http::HeadParser parser;
    for (auto _ : state) {
        req.clear();
        parser.reset(&req, false);
        std::size_t used = 0;
        auto st = parser.feed(head, false, used);
        bool ok = st == http::HeadParser::Status::Done &&
                  http::finish_head(req, false).kind == http::RequestReadError::None;
        benchmark::DoNotOptimize(ok);
    }
}

void BM_ParseBrowserHead(benchmark::State& state) {
    parse_whole_head(state, browser_head);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(browser_head.size()));
}
BENCHMARK(BM_ParseBrowserHead);

// The head of the benchmark's keep-alive rows (wrk's): a request line and
// one Host field. What it costs is the parser's cost per request beyond the
// bytes: the request line's split and the target, and the lookups and
// checks that follow a head whatever it holds.
void BM_ParseMinimalHead(benchmark::State& state) {
    parse_whole_head(state, "GET /1k.bin HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n");
}
BENCHMARK(BM_ParseMinimalHead);

}  // namespace

namespace {

// A head of many fields, fed in the 4096-byte pieces the input buffer hands
// over, then the checks that follow it: what a client that sends the largest
// head it may costs, on a fresh request record as a connection gets for a
// head this large.
std::string many_fields_head(std::size_t fields, std::size_t line_length) {
    std::string head = "GET / HTTP/1.1\r\nHost: h\r\n";
    for (std::size_t i = 0; i < fields; ++i) {
        std::string line = std::to_string(100000 + i);
        line.insert(0, 1, 'X');
        line.append(": ");
        line.resize(line_length - 2, 'v');
        head.append(line).append("\r\n");
    }
    head += "\r\n";
    return head;
}

void parse_in_pieces(benchmark::State& state, const std::string& head) {
    for (auto _ : state) {
        http::HttpRequest req;
        http::HeadParser parser;
        parser.reset(&req, false);
        std::string_view rest = head;
        auto st = http::HeadParser::Status::NeedMore;
        while (st == http::HeadParser::Status::NeedMore && !rest.empty()) {
            std::string_view piece = rest.substr(0, 4096);
            std::size_t used = 0;
            st = parser.feed(piece, false, used);
            rest.remove_prefix(used);
        }
        bool ok = st == http::HeadParser::Status::Done &&
                  http::finish_head(req, false).kind == http::RequestReadError::None;
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(head.size()));
}

// 10,000 fields of 11 bytes: about 110 KB.
void BM_ParseTenThousandTinyFields(benchmark::State& state) {
    parse_in_pieces(state, many_fields_head(10000, 11));
}
BENCHMARK(BM_ParseTenThousandTinyFields)->Unit(benchmark::kMicrosecond);

// 1 MiB of 20-byte fields, and 1 MiB in one field.
void BM_ParseMebibyteOfShortFields(benchmark::State& state) {
    parse_in_pieces(state, many_fields_head(1048576 / 20, 20));
}
BENCHMARK(BM_ParseMebibyteOfShortFields)->Unit(benchmark::kMicrosecond);

void BM_ParseMebibyteInOneField(benchmark::State& state) {
    parse_in_pieces(state, many_fields_head(1, 1048576));
}
BENCHMARK(BM_ParseMebibyteInOneField)->Unit(benchmark::kMicrosecond);

}  // namespace
