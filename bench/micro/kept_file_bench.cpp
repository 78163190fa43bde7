// A request for a file the loop keeps open: the lookup by path through the
// loop's cache, with a status query of the path (a request read after the
// entry was last vouched for, as on a keep-alive connection that waits for
// each answer) and without one (requests read together, as in a pipelined
// batch, where only the user-space work is left). And the lookup alone in a
// cache as full as a loop's is under a site of many files, asked for in an
// order that never repeats the last path.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/loop_instant.hpp"
#include "common/unique_fd.hpp"
#include "fileserver/document_root.hpp"
#include "fileserver/open_file_cache.hpp"

namespace {

using common::LoopInstant;
using fileserver::DocumentRoot;

// A root as deep as a site's usually is, with one 1 KiB file in it.
struct Tree {
    std::string top;
    std::string root;
    Tree() {
        char pattern[] = "/tmp/staticd-kept-file-bench-XXXXXX";
        top = ::mkdtemp(pattern);
        root = top + "/srv/www";
        const std::string make = "mkdir -p " + root;
        if (std::system(make.c_str()) != 0) std::abort();
        std::FILE* f = std::fopen((root + "/1k.bin").c_str(), "w");
        if (f == nullptr) std::abort();
        const std::string bytes(1024, 'x');
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    ~Tree() {
        const std::string remove = "rm -rf " + top;
        (void)std::system(remove.c_str());
    }
};

void open_kept(benchmark::State& state, bool fresh_moment) {
    const Tree tree;
    const DocumentRoot root(tree.root);
    std::optional<LoopInstant> moment = LoopInstant::after_socket_read();
    for (auto _ : state) {
        if (fresh_moment) moment = LoopInstant::after_socket_read();
        fileserver::ServedFile file;
        fileserver::FileStatus info;
        fileserver::OpenError error;
        if (!fileserver::open_with_status(root, "/1k.bin", moment, file, info, error)) std::abort();
        benchmark::DoNotOptimize(file);
    }
    fileserver::loop_file_cache().discard_all();
}

void BM_KeptFileWithStatusQuery(benchmark::State& state) {
    open_kept(state, true);
}
void BM_KeptFileReadTogether(benchmark::State& state) {
    open_kept(state, false);
}

void BM_KeptFileLookupAmongMany(benchmark::State& state) {
    const auto entries = static_cast<std::size_t>(state.range(0));
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    fileserver::OpenFileCache cache(entries);
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < entries; ++i) {
        char path[64];
        std::snprintf(path, sizeof path, "/srv/www/site/%03zu/%06zu.bin", i / 1000, i);
        paths.emplace_back(path);
        common::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (cache.insert(paths.back(), fd, {}, LoopInstant::before_check()) == nullptr)
            std::abort();
    }
    std::vector<std::uint32_t> order(1 << 16);
    std::mt19937 random(1);
    for (std::uint32_t& o : order)
        o = static_cast<std::uint32_t>(random() % entries);
    std::size_t at = 0;
    for (auto _ : state) {
        fileserver::CachedFile* f = cache.find(paths[order[at++ % order.size()]]);
        cache.touch(f);
        benchmark::DoNotOptimize(f);
    }
    cache.discard_all();
}

}  // namespace

BENCHMARK(BM_KeptFileWithStatusQuery);
BENCHMARK(BM_KeptFileReadTogether);
BENCHMARK(BM_KeptFileLookupAmongMany)->Arg(2500)->Arg(10000);
