// Whole connections: the input bytes go, as a client's stream, into the
// server's own connection loop and file handler over a socket pair, served
// from a small fixture tree. Everything the server writes until it closes is
// checked for framing: each answer a status line, header lines and then
// exactly the body it declared (Content-Length, chunked, none for HEAD, 1xx,
// 204 and 304, or up to the close), interim 100 answers before a final one,
// and nothing at all after an answer that ends the connection. Any fault
// aborts.
//
// The first input byte shapes the delivery:
//   bits 0-2  piece size of the client's writes (0: all at once)
//   bit 3     the server's send buffer at its minimum, so its writes wait
//   bit 4     the client reads the answers in small pieces
// The client closes its writing side once everything is sent, then reads
// until the server closes. The driver runs the event loop on this thread
// between the client's steps, so every input runs the same way. When
// neither side can go on and the server still holds the connection, only a
// timer (the linger before a close) can be left: the driver fires it at
// once instead of waiting for it, and a connection with nothing left at all
// is a fault (it would hang).
//
// CONNECTION_FUZZ_SHOW set in the environment prints the answers of each
// input (for a look at a finding).

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "fileserver/static_file_handler.hpp"
#include "http/connection.hpp"
#include "http/request_head.hpp"
#include "http/router.hpp"
#include "net/event_loop.hpp"

namespace {

// --- the fixture tree ------------------------------------------------------

void write_file(const std::filesystem::path& p, std::string_view content) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string make_fixture_tree() {
    char tmpl[] = "/tmp/staticd-connection-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    std::filesystem::path root = tmpl;
    std::string big;
    for (int i = 0; big.size() < 5000; ++i)
        big += "line " + std::to_string(i) + " of a file larger than one buffer\n";
    write_file(root / "a.txt", "hello, world\n");
    write_file(root / "empty.txt", "");
    write_file(root / "big.bin", big);
    write_file(root / "noext", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(300, '\0'));
    write_file(root / "dir/one.txt", "one\n");
    write_file(root / "dir/two.css", "b{}\n");
    std::filesystem::create_directories(root / "dir/sub");
    write_file(root / "site/index.html", "<!doctype html><p>index</p>\n");
    // Fixed times, so validators and Last-Modified do not change between runs.
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        timespec t[2] = {{1700000000, 0}, {1700000000, 0}};
        ::utimensat(AT_FDCWD, e.path().c_str(), t, 0);
    }
    return root.string();
}

struct Fixture {
    std::string root = make_fixture_tree();
    fileserver::StaticFileHandler handler{fileserver::DocumentRoot(root)};
    net::EventLoop loop{&http::start_connection};

    Fixture() { http::process_router().handle("/", &handler); }
};

Fixture& fixture() {
    static Fixture* f = [] {
        auto* made = new Fixture;
        static std::string root = made->root;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(root, ec);
        });
        return made;
    }();
    return *f;
}

// --- what the server must answer ---------------------------------------------

// For each request the server will read, whether it is a HEAD (its answer
// has no body whatever its header says). The server's own head parser finds
// the requests; a kept connection has read exactly each body's framed bytes,
// so the requests follow one another as framed. Where the stream stops
// making sense the server answers at most once more and closes.
std::vector<bool> head_requests(std::string_view in) {
    std::vector<bool> heads;
    bool after_post = false;
    http::HttpRequest req;
    http::HeadParser parser;
    while (!in.empty()) {
        req.clear();
        parser.reset(&req, after_post);
        http::HeadParser::Status st = http::HeadParser::Status::NeedMore;
        while (st == http::HeadParser::Status::NeedMore) {
            std::size_t used = 0;
            st = parser.feed(in, true, used);
            in.remove_prefix(used);
            if (st == http::HeadParser::Status::NeedMore && used == 0) return heads;
        }
        if (st != http::HeadParser::Status::Done) return heads;
        if (http::finish_head(req, false).kind != http::RequestReadError::None) return heads;
        after_post = req.method == "POST";
        heads.push_back(req.method == "HEAD");
        if (req.body.kind == http::BodyKind::LengthDelimited) {
            if (req.body.remaining > static_cast<std::int64_t>(in.size())) return heads;
            in.remove_prefix(static_cast<std::size_t>(req.body.remaining));
        } else if (req.body.kind == http::BodyKind::Chunked) {
            for (;;) {
                http::ChunkedDecoder::Step step = req.body.decoder.step(in, true);
                in.remove_prefix(step.consumed);
                if (step.status == http::ChunkedDecoder::Status::End) break;
                if (step.status == http::ChunkedDecoder::Status::Error ||
                    (step.status == http::ChunkedDecoder::Status::NeedMore && step.consumed == 0)) {
                    return heads;
                }
            }
        }
    }
    return heads;
}

[[noreturn]] void framing_fault(const char* what, std::string_view out, std::size_t at) {
    std::fprintf(stderr, "framing fault: %s at byte %zu of %zu; the answers so far:\n", what, at,
                 out.size());
    std::fwrite(out.data(), 1, std::min<std::size_t>(out.size(), at + 200), stderr);
    std::fputc('\n', stderr);
    std::abort();
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
            item.remove_suffix(1);
        if (iequals(item, token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

bool is_token_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Parses a run of decimal or hex digits that makes up all of text.
bool parse_number(std::string_view text, int base, std::uint64_t& value) {
    if (text.empty() || text.size() > 15) return false;
    value = 0;
    for (char c : text) {
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            return false;
        }
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    }
    return true;
}

// Checks every answer in out (all the server wrote, up to its close).
void check_answers(std::string_view out, const std::vector<bool>& heads) {
    std::size_t pos = 0;
    std::size_t finals = 0;
    bool interim_pending = false;
    auto line_at = [&](std::size_t from, const char* what) {
        std::size_t eol = out.find("\r\n", from);
        if (eol == std::string_view::npos) framing_fault(what, out, from);
        return out.substr(from, eol - from);
    };
    while (pos < out.size()) {
        const std::size_t start = pos;
        std::string_view status_line = line_at(pos, "status line without its end");
        pos += status_line.size() + 2;
        const bool v10 = status_line.starts_with("HTTP/1.0 ");
        if (!v10 && !status_line.starts_with("HTTP/1.1 ")) {
            framing_fault("not a status line", out, start);
        }
        std::uint64_t status = 0;
        if (status_line.size() < 13 || !parse_number(status_line.substr(9, 3), 10, status) ||
            status < 100 || status_line[12] != ' ' ||
            status_line.find('\n') != std::string_view::npos) {
            framing_fault("malformed status line", out, start);
        }

        std::int64_t length = -1;
        bool chunked = false;
        bool close = false;
        bool keep_alive = false;
        for (;;) {
            std::string_view field = line_at(pos, "header without its end");
            const std::size_t field_at = pos;
            pos += field.size() + 2;
            if (field.empty()) break;
            std::size_t colon = field.find(':');
            if (colon == 0 || colon == std::string_view::npos) {
                framing_fault("header line without a name", out, field_at);
            }
            std::string_view name = field.substr(0, colon);
            for (char c : name) {
                if (!is_token_char(c)) framing_fault("bad header name", out, field_at);
            }
            std::string_view value = field.substr(colon + 1);
            // A lone CR or LF would end the line for some clients. (Other
            // control bytes of a request, in a redirect's query, say, are
            // passed through as they came.)
            if (value.find_first_of("\r\n") != std::string_view::npos) {
                framing_fault("line break inside a header value", out, field_at);
            }
            if (value.starts_with(' ')) value.remove_prefix(1);
            if (iequals(name, "Content-Length")) {
                std::uint64_t n = 0;
                if (length != -1 || !parse_number(value, 10, n)) {
                    framing_fault("bad or repeated Content-Length", out, field_at);
                }
                length = static_cast<std::int64_t>(n);
            } else if (iequals(name, "Transfer-Encoding")) {
                if (chunked || value != "chunked")
                    framing_fault("unexpected coding", out, field_at);
                chunked = true;
            } else if (iequals(name, "Connection")) {
                close = close || has_token(value, "close");
                keep_alive = keep_alive || has_token(value, "keep-alive");
            }
        }
        if (chunked && length != -1) framing_fault("both Content-Length and chunked", out, start);

        if (status < 200) {
            if (chunked || length != -1) framing_fault("interim answer with a body", out, start);
            interim_pending = true;
            continue;
        }
        interim_pending = false;
        const bool head = finals < heads.size() && heads[finals];
        ++finals;
        const bool ends = close || (v10 && !keep_alive);
        if (head || status == 204 || status == 304) {
            // no body
        } else if (chunked) {
            for (;;) {
                std::string_view size_line = line_at(pos, "chunk size line without its end");
                std::uint64_t size = 0;
                if (!parse_number(size_line, 16, size)) {
                    framing_fault("bad chunk size line", out, pos);
                }
                pos += size_line.size() + 2;
                if (size == 0) break;
                if (out.size() - pos < size + 2 || out.substr(pos + size, 2) != "\r\n") {
                    framing_fault("chunk shorter than its size", out, pos);
                }
                pos += size + 2;
            }
            if (!out.substr(pos).starts_with("\r\n")) {
                framing_fault("chunked body without its final line", out, pos);
            }
            pos += 2;
        } else if (length != -1) {
            if (out.size() - pos < static_cast<std::uint64_t>(length)) {
                framing_fault("body shorter than its Content-Length", out, pos);
            }
            pos += static_cast<std::size_t>(length);
        } else {
            // Delimited by the close: only an answer that ends the connection.
            if (!ends) framing_fault("unframed body on a kept connection", out, start);
            pos = out.size();
        }
        if (ends && pos != out.size()) {
            framing_fault("bytes after an answer that ends the connection", out, pos);
        }
    }
    if (interim_pending) framing_fault("interim answer without a final one", out, pos);
}

// --- the driver --------------------------------------------------------------

constexpr std::size_t piece_sizes[8] = {0, 1, 3, 7, 16, 61, 256, 1000};

bool same_socket(int fd, ino_t ino) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_ino == ino;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    Fixture& fx = fixture();
    const std::uint8_t control = data[0];
    const std::size_t piece = piece_sizes[control & 7];
    const bool small_send_buffer = (control & 0x08) != 0;
    const std::size_t read_size = (control & 0x10) != 0 ? 97 : 65536;
    std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
        std::abort();
    }
    const int server = pair[0];
    const int client = pair[1];
    if (small_send_buffer) {
        int one = 1;  // the kernel raises it to its minimum
        ::setsockopt(server, SOL_SOCKET, SO_SNDBUF, &one, sizeof one);
    }
    struct stat server_stat {};
    if (::fstat(server, &server_stat) != 0) std::abort();

    net::AcceptedSocket accepted;
    accepted.fd = server;
    auto* peer = reinterpret_cast<sockaddr_in*>(&accepted.peer);
    peer->sin_family = AF_INET;
    peer->sin_port = htons(40000);
    peer->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    accepted.peer_len = sizeof(sockaddr_in);
    http::start_connection(fx.loop, accepted);

    std::string out;
    std::size_t sent = 0;
    bool write_shut = false;
    bool eof = false;
    std::vector<char> buf(read_size);
    for (;;) {
        bool progress = false;
        if (sent < input.size()) {
            std::size_t want =
                piece == 0 ? input.size() - sent : std::min(piece, input.size() - sent);
            ssize_t n = ::send(client, input.data() + sent, want, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                progress = true;
            } else if (n < 0 && errno != EAGAIN) {
                sent = input.size();  // the server has gone: nothing more to send
            }
        }
        if (sent == input.size() && !write_shut) {
            ::shutdown(client, SHUT_WR);
            write_shut = true;
            progress = true;
        }
        if (!eof) {
            ssize_t n = ::recv(client, buf.data(), buf.size(), 0);
            if (n > 0) {
                out.append(buf.data(), static_cast<std::size_t>(n));
                progress = true;
            } else if (n == 0 || errno != EAGAIN) {
                eof = true;
                progress = true;
            }
        }
        if (fx.loop.run_once(0) > 0) progress = true;
        const bool server_open = same_socket(server, server_stat.st_ino);
        if (eof && !server_open) break;
        if (!progress && fx.loop.expire_timers() == 0) {
            std::fprintf(stderr, "the connection neither answers nor ends\n");
            std::abort();
        }
    }
    ::close(client);
    if (std::getenv("CONNECTION_FUZZ_SHOW") != nullptr) {
        std::fwrite(out.data(), 1, out.size(), stderr);
        std::fprintf(stderr, "\n-- %zu bytes of answers\n", out.size());
    }
    check_answers(out, head_requests(input));
    return 0;
}
