#include "fileserver/static_file_handler.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <stdexcept>
#include <vector>

#include "common/errno_text.hpp"
#include "common/file_calls.hpp"
#include "common/http_date.hpp"
#include "common/path_clean.hpp"
#include "common/server_log.hpp"
#include "fileserver/byte_ranges.hpp"
#include "fileserver/directory_listing.hpp"
#include "fileserver/media_types.hpp"
#include "fileserver/multipart_body.hpp"
#include "fileserver/open_file_cache.hpp"
#include "fileserver/preconditions.hpp"
#include "fileserver/shared_listing.hpp"
#include "fileserver/small_file_reads.hpp"
#include "http/response.hpp"
#include "http/send_error.hpp"
#include "http/sniffing.hpp"

namespace fileserver {
namespace {

void set_http_date(http::HeaderMap& h, std::string_view key, std::int64_t seconds) {
    // One per loop thread: the set copies the text before anything else on
    // the thread can ask for another date.
    thread_local common::HttpDateMemo dates;
    h.set(key, dates.text(seconds));
}

std::string_view last_component(std::string_view url_path) {
    while (!url_path.empty() && url_path.back() == '/')
        url_path.remove_suffix(1);
    std::size_t slash = url_path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? url_path : url_path.substr(slash + 1);
    return last.empty() ? std::string_view("/") : last;
}

// Copies count bytes of a source that is not a regular file (a device, a
// pipe) through the body in bounded pieces.
common::Task<void> copy_stream(http::HttpResponse& response, int fd, std::int64_t count) {
    std::vector<char> piece(32768);
    std::int64_t copied = 0;
    while (copied < count) {
        std::size_t want = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(piece.size()), count - copied));
        ssize_t n = ::read(fd, piece.data(), want);
        if (n <= 0) co_return;
        copied += n;
        if (!co_await response.write_body(
                std::string_view(piece.data(), static_cast<std::size_t>(n)))) {
            co_return;
        }
    }
}

// Holds the shared bytes until the answer that copies them is sent.
common::Task<void> send_holding([[maybe_unused]] SmallFileReads::Use shared,
                                common::Task<void> send) {
    co_await send;
}

common::Task<void> copy_whole(http::HttpResponse& response, int fd, std::int64_t offset,
                              std::int64_t count) {
    (void)co_await response.copy_file(fd, offset, count);
}

// A small body of a kept file is read once for the requests whose moment is
// before that read; anything else is read for this request. A plain call
// when the answer leaves without waiting; the task that waits otherwise,
// which needs only the descriptor of file to stay open.
common::Task<void> copy_regular_file(http::HttpResponse& response, const http::HttpRequest& request,
                                     const ServedFile& file, std::int64_t offset,
                                     std::int64_t count) {
    const int fd = file.descriptor();
    if (file.lease && count > 0 && static_cast<std::uint64_t>(count) <= SmallFileReads::capacity) {
        SmallFileReads::Use shared = loop_small_file_reads().read(
            file.lease.file_id(), fd, offset, static_cast<std::size_t>(count), request.moment);
        if (!shared.bytes().empty()) {
            common::Task<void> send = response.send_read_file(fd, offset, shared.bytes());
            if (send.await_ready()) return send;
            return send_holding(std::move(shared), std::move(send));
        }
    }
    return copy_whole(response, fd, offset, count);
}

// Keeps a file open until the answer that reads it is sent.
common::Task<void> send_holding_file([[maybe_unused]] ServedFile file, common::Task<void> send) {
    co_await send;
}

// The sorted entries of a directory for one request: those the loop read
// after the request's moment (SharedListing), else read now and offered to
// the requests after it. Empty, with the error text, when the read failed.
SharedListing::Use listing_entries(const ServedFile& dir, const FileStatus& info,
                                   std::optional<common::LoopInstant> moment, DirectoryEntries& own,
                                   std::optional<std::string>& error) {
    SharedListing& shared = loop_shared_listing();
    SharedListing::Use use = shared.find(dir.path(), info.identity, moment);
    if (use) return use;
    const common::LoopInstant read = common::LoopInstant::before_check();
    error = read_directory_entries(dir.fd.get(), dir.path(), own);
    if (error) return {};
    own.sort_by_name();
    return shared.keep(dir.path(), info.identity, read, own);
}

common::Task<void> write_directory_listing(http::HttpResponse& response,
                                           const http::HttpRequest& request, const ServedFile& dir,
                                           const FileStatus& info) {
    DirectoryEntries own;
    std::optional<std::string> error;
    const SharedListing::Use use = listing_entries(dir, info, request.moment, own, error);
    if (error) {
        common::log_message("http: error reading directory: " + *error);
        co_await http::send_error(response, "Error reading directory", 500);
        co_return;
    }
    const DirectoryEntries& entries = use ? use.entries() : own;
    response.header_map().set("Content-Type", "text/html; charset=utf-8");

    // The page goes to the body a piece at a time rather than a line at a
    // time, cut exactly where the body buffer would cut the lines (see
    // cut_after_line), so the chunks on the wire are those of one write per
    // line. A piece of exactly the buffer's size stays in the buffer until
    // the next write; a larger one leaves an empty buffer at once.
    constexpr std::size_t buffer = http::body_buffer_size;
    std::string pending;
    pending.reserve(2 * buffer + 256);
    std::size_t writes = 0;
    for (std::size_t i = 0; i < entries.size() + 2; ++i) {
        const std::size_t held = pending.size();
        if (i == 0) {
            pending.append(listing_page_open);
        } else if (i <= entries.size()) {
            append_listing_line(pending, entries[i - 1]);
        } else {
            pending.append(listing_page_close);
        }
        const LinePieces cut = cut_after_line(held, pending.size() - held, buffer);
        if (cut.first == 0) continue;
        const std::string_view page(pending);
        if (!co_await response.write_body(page.substr(0, cut.first))) co_return;
        if (cut.second != 0 && !co_await response.write_body(page.substr(cut.first, cut.second))) {
            co_return;
        }
        pending.erase(0, pending.size() - cut.held);
        // A long page may never wait for the socket; let the loop run now
        // and then (see HttpResponse::yield_to_loop).
        writes += cut.second != 0 ? 2 : 1;
        if (writes >= 256) {
            writes = 0;
            co_await response.yield_to_loop();
        }
    }
    (void)co_await response.write_body(pending);
}

struct FileBody {
    int code = 200;
    std::int64_t send_size = 0;
    std::int64_t offset = 0;
    std::string_view multipart_elements;  // two or more ranges: the multipart body's
    std::string boundary;
};

// Bytes of a Range value read between two turns of the loop's other
// connections: a head of 1 MiB may be one range set of 350,000 elements.
constexpr std::size_t range_scan_piece = 65536;

// The media type of a file the handler gave none, from its name or else its
// first bytes. Empty when the bytes of a file that is not regular were read
// and it can't be rewound.
std::optional<std::string_view> choose_media_type(std::string_view name, const FileStatus& info,
                                                  int fd) {
    std::string_view media_type = lookup_media_type(file_extension(name));
    if (!media_type.empty()) return media_type;
    // A regular file is read by position (its descriptor may be shared
    // with other requests through the loop's cache), so it needs no
    // rewind; anything else is read and rewound.
    char head[http::kSniffLength];
    std::size_t got = 0;
    while (got < http::kSniffLength) {
        ssize_t n = info.is_regular ? common::read_at(fd, head + got, http::kSniffLength - got,
                                                      static_cast<off_t>(got))
                                    : ::read(fd, head + got, http::kSniffLength - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    media_type = http::sniff_media_type(std::string_view(head, got));
    if (!info.is_regular && ::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
    return media_type;
}

// The answer of a file after its preconditions: media type, ranges, body.
// The general case, and every one that may wait; its frame owns the file.
common::Task<void> serve_file_body(http::HttpResponse& response, http::HttpRequest& request,
                                   ServedFile file, FileStatus info, std::string_view range_value) {
    http::HeaderMap& h = response.header_map();
    const std::string_view name = base_name(file.path());
    const int fd = file.descriptor();
    // A view into the type table or the sniffer's texts, which live as long
    // as the process; a handler's own type is copied, since the map it lives
    // in changes below.
    std::string_view media_type;
    std::string handler_type;
    if (!h.contains("Content-Type")) {
        const std::optional<std::string_view> chosen = choose_media_type(name, info, fd);
        if (!chosen) {
            co_await http::send_error(response, "seeker can't seek", 500);
            co_return;
        }
        media_type = *chosen;
        h.set("Content-Type", media_type);
    } else {
        handler_type = h.first_value("Content-Type");
        media_type = handler_type;
    }

    FileBody body;
    body.send_size = info.size;
    if (info.size >= 0) {
        RangeSetScan scan(range_value, info.size);
        for (scan.advance(range_scan_piece); !scan.done(); scan.advance(range_scan_piece)) {
            co_await response.yield_to_loop();
        }
        const RangeSetSummary& ranges = scan.summary();
        const RangeError err = ranges.error;
        if (err == RangeError::Unsatisfiable) {
            h.set("Content-Range", "bytes */" + std::to_string(info.size));
            co_await http::send_error(response, "invalid range: failed to overlap", 416);
            co_return;
        }
        if (err == RangeError::Malformed) {
            co_await http::send_error(response, "invalid range", 416);
            co_return;
        }
        // Parts whose body could not be counted are not offered: the whole file goes.
        std::optional<std::int64_t> multipart_length;
        if (ranges.count > 1 && !ranges.exceeds_size) {
            multipart_length = multipart_ranges_length(ranges, media_type);
        }
        if (ranges.count == 1 && !ranges.exceeds_size) {
            const ByteRange r = ranges.first;
            // Only a stream is read from its position; a regular file's
            // range is copied by offset.
            if (!info.is_regular && ::lseek(fd, r.start, SEEK_SET) < 0) {
                co_await http::send_error(
                    response, "seek " + std::string(file.path()) + ": " + common::errno_text(errno),
                    416);
                co_return;
            }
            body.code = 206;
            body.offset = r.start;
            body.send_size = r.length;
            h.set("Content-Range", content_range_value(r, info.size));
        } else if (multipart_length) {
            body.code = 206;
            body.multipart_elements = scan.elements();
            body.send_size = *multipart_length;
            body.boundary = generate_boundary();
            if (body.boundary.empty()) {
                throw std::runtime_error("multipart boundary: " + common::errno_text(errno));
            }
            h.set("Content-Type", "multipart/byteranges; boundary=" + body.boundary);
        }
        h.set("Accept-Ranges", "bytes");
        if (h.first_value("Content-Encoding").empty()) {
            char length[24];
            auto [end, ec] = std::to_chars(length, length + sizeof length, body.send_size);
            h.set("Content-Length",
                  std::string_view(length, static_cast<std::size_t>(end - length)));
        }
    }
    response.set_status(body.code);
    if (std::string_view(request.method) == "HEAD") co_return;

    if (!body.boundary.empty()) {
        co_await write_multipart_body(
            response, fd, {body.multipart_elements, info.size, media_type, body.boundary});
    } else if (info.is_regular) {
        co_await copy_regular_file(response, request, file, body.offset, body.send_size);
    } else {
        co_await copy_stream(response, fd, body.send_size);
    }
}

// The answer of a file. The usual one, the whole of a regular file with no
// type of the handler's, is a plain call as long as nothing waits; every
// other goes to serve_file_body, and an answer that waits takes the file
// with it.
common::Task<void> serve_file_content(http::HttpResponse& response, http::HttpRequest& request,
                                      const FileStatus& info, ServedFile& file) {
    http::HeaderMap& h = response.header_map();
    if (!is_unknown_time(info.modified)) set_http_date(h, "Last-Modified", info.modified.sec);

    PreconditionOutcome pre = evaluate_preconditions(
        {request.method, request.headers, h.first_value("Etag"), info.modified});
    if (pre.answer == PreconditionOutcome::Answer::NotModified) {
        answer_not_modified(response);
        return common::Task<void>::done();
    }
    if (pre.answer == PreconditionOutcome::Answer::PreconditionFailed) {
        response.set_status(412);
        return common::Task<void>::done();
    }
    if (!info.is_regular || info.size < 0 || !pre.range_value.empty() ||
        h.contains("Content-Type")) {
        return serve_file_body(response, request, std::move(file), info, pre.range_value);
    }
    const int fd = file.descriptor();
    // Never empty for a regular file, which needs no rewind.
    h.set("Content-Type", *choose_media_type(base_name(file.path()), info, fd));
    h.set("Accept-Ranges", "bytes");
    if (h.first_value("Content-Encoding").empty()) {
        char length[24];
        auto [end, ec] = std::to_chars(length, length + sizeof length, info.size);
        h.set("Content-Length", std::string_view(length, static_cast<std::size_t>(end - length)));
    }
    response.set_status(200);
    if (std::string_view(request.method) == "HEAD") return common::Task<void>::done();
    common::Task<void> send = copy_regular_file(response, request, file, 0, info.size);
    if (send.await_ready()) return send;
    return send_holding_file(std::move(file), std::move(send));
}

}  // namespace

void redirect_relative(http::HttpResponse& response, const http::HttpRequest& request,
                       std::string target) {
    if (!request.uri.raw_query.empty()) {
        target.push_back('?');
        target.append(request.uri.raw_query);
    }
    response.header_map().set("Location", target);
    response.set_status(301);
}

void answer_not_modified(http::HttpResponse& response) {
    http::HeaderMap& h = response.header_map();
    h.remove("Content-Type");
    h.remove("Content-Length");
    if (!h.first_value("Etag").empty()) h.remove("Last-Modified");
    response.set_status(304);
}

StaticFileHandler::StaticFileHandler(DocumentRoot root) : root_(std::move(root)) {
    // The table is read at its first lookup; a first request that met the
    // descriptor limit would leave the process without the system's types
    // for as long as it runs.
    (void)lookup_media_type("");
}

namespace {

// A directory: its index page in its place, or its listing. The frame owns
// the directory.
common::Task<void> serve_directory(const DocumentRoot& root, http::HttpResponse& response,
                                   http::HttpRequest& request, std::string name, ServedFile file,
                                   FileStatus info) {
    ServedFile index_file;
    std::string index = name;
    if (!index.empty() && index.back() == '/') index.pop_back();
    index.append("/index.html");
    FileStatus index_info;
    OpenError error;
    bool index_opened =
        open_with_status(root, index, request.moment, index_file, index_info, error);
    if (!index_opened) {
        index_opened = co_await open_after_giving_way(root, index, request.moment, index_file,
                                                      index_info, error);
    }
    if (index_opened) {
        info = index_info;
        std::swap(file, index_file);
    } else if (error.kind == OpenErrorClass::Other) {
        // Only an index that is not there, or not to be read, lets the
        // directory be listed: a passing failure (no descriptor to spare)
        // must neither change what the site shows nor reveal what its
        // owner hid behind the index.
        ErrorAnswer a = error_to_status(error);
        co_await http::send_error(response, a.message, a.code);
        co_return;
    }

    if (info.is_directory) {
        if (evaluate_if_modified_since(request.method, request.headers, info.modified) ==
            ConditionResult::NotMet) {
            answer_not_modified(response);
            co_return;
        }
        set_http_date(response.header_map(), "Last-Modified", info.modified.sec);
        co_await write_directory_listing(response, request, file, info);
        co_return;
    }
    co_await serve_file_content(response, request, info, file);
}

// Once the path is open: the canonical-slash redirects, then the directory
// or the file. A plain call for a file whose answer does not wait.
common::Task<void> serve_opened(const DocumentRoot& root, http::HttpResponse& response,
                                http::HttpRequest& request, std::string& name, ServedFile& file,
                                const FileStatus& info) {
    const std::string& url_path = request.uri.path;
    const bool slash_end = url_path.back() == '/';
    if (info.is_directory && !slash_end) {
        redirect_relative(response, request, std::string(last_component(url_path)) + "/");
        return common::Task<void>::done();
    }
    if (!info.is_directory && slash_end) {
        redirect_relative(response, request, "../" + std::string(last_component(url_path)));
        return common::Task<void>::done();
    }
    if (info.is_directory) {
        return serve_directory(root, response, request, std::move(name), std::move(file), info);
    }
    return serve_file_content(response, request, info, file);
}

// The open failed: when for want of descriptors, the kept files give way and
// it is made again.
common::Task<void> serve_after_giving_way(const DocumentRoot& root, http::HttpResponse& response,
                                          http::HttpRequest& request, std::string name,
                                          OpenError error) {
    ServedFile file;
    FileStatus info;
    if (!co_await open_after_giving_way(root, name, request.moment, file, info, error)) {
        ErrorAnswer a = error_to_status(error);
        co_await http::send_error(response, a.message, a.code);
        co_return;
    }
    co_await serve_opened(root, response, request, name, file, info);
}

}  // namespace

common::Task<void> StaticFileHandler::serve(http::HttpResponse& response,
                                            http::HttpRequest& request) {
    std::string& url_path = request.uri.path;
    if (url_path.empty() || url_path.front() != '/') url_path.insert(url_path.begin(), '/');
    std::string name = common::clean_path(url_path);

    // Before any file access: a page named index.html is only served under
    // its directory's path.
    constexpr std::string_view index_suffix = "/index.html";
    if (url_path.size() >= index_suffix.size() &&
        url_path.compare(url_path.size() - index_suffix.size(), index_suffix.size(),
                         index_suffix) == 0) {
        redirect_relative(response, request, "./");
        return common::Task<void>::done();
    }

    ServedFile file;
    OpenError error;
    FileStatus info;
    if (!open_with_status(root_, name, request.moment, file, info, error)) {
        return serve_after_giving_way(root_, response, request, std::move(name), error);
    }
    return serve_opened(root_, response, request, name, file, info);
}

}  // namespace fileserver
