// Range sets as a 1 MiB head can carry them: scanning the whole value (what
// every such request costs before its answer is chosen), and building the
// multipart parts of a set of one-byte ranges from a read of the covered
// bytes, as the body writer gathers them before they go to the socket.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "fileserver/byte_ranges.hpp"

namespace {

constexpr std::size_t head_room = 1 << 20;
constexpr std::int64_t file_size = 1 << 20;

// "bytes=0-,0-,0-,...": every range the whole file, answered 200 by the sum
// rule after the whole value was checked.
std::string overlapping_set() {
    std::string v = "bytes=0-";
    while (v.size() + 3 <= head_room)
        v += ",0-";
    return v;
}

// "bytes=0-0,1-1,...": one-byte ranges, answered as one multipart body.
std::string single_byte_set() {
    std::string v = "bytes=0-0";
    for (int i = 1; v.size() < head_room - 16; ++i) {
        const std::string n = std::to_string(i);
        v += ',';
        v += n;
        v += '-';
        v += n;
    }
    return v;
}

void scan(benchmark::State& state, const std::string& value) {
    std::int64_t elements = 0;
    for (auto _ : state) {
        fileserver::RangeSetScan s(value, file_size);
        while (!s.done())
            s.advance(65536);
        benchmark::DoNotOptimize(s.summary().count);
        elements = s.summary().count;
    }
    state.SetItemsProcessed(state.iterations() * elements);
    state.counters["elements"] = static_cast<double>(elements);
}

void BM_ScanOverlappingRangeSet(benchmark::State& state) {
    scan(state, overlapping_set());
}
BENCHMARK(BM_ScanOverlappingRangeSet)->Unit(benchmark::kMillisecond);

void BM_ScanSingleByteRangeSet(benchmark::State& state) {
    scan(state, single_byte_set());
}
BENCHMARK(BM_ScanSingleByteRangeSet)->Unit(benchmark::kMillisecond);

// The elements read again, each part's header and byte appended to a piece
// that is handed on (here: cleared) once it holds 32 KiB.
void BM_BuildSingleByteParts(benchmark::State& state) {
    const std::string value = single_byte_set();
    const std::string file(static_cast<std::size_t>(file_size), 'x');
    const std::string boundary = fileserver::generate_boundary();
    const std::string_view type = "application/octet-stream";
    std::string piece;
    piece.reserve(40000);
    std::int64_t parts = 0;
    for (auto _ : state) {
        parts = 0;
        std::string_view rest = std::string_view(value).substr(6);
        bool first = true;
        while (!rest.empty()) {
            const fileserver::RangeElement e = fileserver::take_range_element(rest, file_size);
            if (e.kind != fileserver::RangeElement::Kind::Range) continue;
            fileserver::append_part_header(piece, first, boundary, e.range, file_size, type);
            piece.append(file, static_cast<std::size_t>(e.range.start),
                         static_cast<std::size_t>(e.range.length));
            first = false;
            ++parts;
            if (piece.size() >= 32768) {
                benchmark::DoNotOptimize(piece.data());
                piece.clear();
            }
        }
        fileserver::append_closing_delimiter(piece, boundary);
        benchmark::DoNotOptimize(piece.data());
        piece.clear();
    }
    state.SetItemsProcessed(state.iterations() * parts);
    state.counters["parts"] = static_cast<double>(parts);
}
BENCHMARK(BM_BuildSingleByteParts)->Unit(benchmark::kMillisecond);

}  // namespace
