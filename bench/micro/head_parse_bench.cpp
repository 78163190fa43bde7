// Parsing a typical browser request head (about 500 bytes), whole, with the
// checks that follow it, on a reused request record as the server does.

#include <benchmark/benchmark.h>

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

void BM_ParseBrowserHead(benchmark::State& state) {
    http::HttpRequest req;
    http::HeadParser parser;
    for (auto _ : state) {
        req.clear();
        parser.reset(&req, false);
        std::size_t used = 0;
        // The end-of-input flag can stay false because the blank line closing the text already
        // completes the head.
        auto st = parser.feed(browser_head, false, used);
        // The && chain stops at the first failure, so the time covers every check only while this
        // head passes each one.
        bool ok = st == http::HeadParser::Status::Done && http::settle_head_framing(req) &&
                  http::check_version_support(req).kind == http::RequestReadError::None &&
                  http::validate_head_fields(req).kind == http::RequestReadError::None;
        // Without this the compiler could discard the otherwise unused result and the work behind
        // it.
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(browser_head.size()));
}
BENCHMARK(BM_ParseBrowserHead);

}  // namespace
