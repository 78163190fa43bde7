// Feeds arbitrary bytes to the request-head parser and the checks after it,
// split into pieces at points taken from the input itself, so incremental
// parsing is exercised as well as whole heads.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/request_head.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // First byte: piece size for the incremental feed (0 = whole input) and
    // whether the previous request was a POST.
    const std::size_t piece = data[0] & 0x7f;
    const bool after_post = (data[0] & 0x80) != 0;
    std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

    http::HttpRequest req;
    http::HeadParser parser;
    parser.reset(&req, after_post);
    std::string buffered;
    std::size_t next = 0;
    for (;;) {
        std::size_t take = piece == 0 ? input.size() - next : std::min(piece, input.size() - next);
        buffered.append(input.substr(next, take));
        next += take;
        const bool eof = next == input.size();
        std::size_t used = 0;
        http::HeadParser::Status st = parser.feed(buffered, eof, used);
        if (used > buffered.size()) __builtin_trap();
        buffered.erase(0, used);
        if (st == http::HeadParser::Status::Fail) return 0;
        if (st == http::HeadParser::Status::Done) break;
        // At end of input the parser must decide, never ask for more.
        if (eof) __builtin_trap();
    }
    if (!http::settle_head_framing(req)) return 0;
    // One frame only: the coding leaves no length beside it, and no coding
    // stays in the map for anyone to read again.
    if (req.headers.contains("Transfer-Encoding")) __builtin_trap();
    if (req.chunked && req.headers.contains("Content-Length")) __builtin_trap();
    if (http::check_version_support(req).kind != http::RequestReadError::None) return 0;
    (void)http::validate_head_fields(req);
    return 0;
}
