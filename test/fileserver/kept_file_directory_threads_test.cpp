// Loops that use each other's kept files: owners keep, evict, give way and
// fill their slots again while other threads find and read those files.
// Every file names its own path, so a read through a descriptor that was
// retired, closed or reused for another file is caught.

#include "fileserver/kept_file_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/loop_instant.hpp"
#include "common/unique_fd.hpp"
#include "fileserver/open_file_cache.hpp"
#include "support/test_server.hpp"

namespace {

using fileserver::CachedFile;
using fileserver::FileIdentity;
using fileserver::FileLease;
using fileserver::KeptFileDirectory;
using fileserver::OpenFileCache;
using testing_support::TempDir;

FileIdentity identity_of(const struct stat& st) {
    FileIdentity id;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.mode = st.st_mode;
    id.size = st.st_size;
    return id;
}

// The file's bytes through fd are its path, whole.
bool names_its_path(int fd, const std::string& path) {
    std::string got(path.size() + 1, '\0');
    const ssize_t n = ::pread(fd, got.data(), got.size(), 0);
    return n == static_cast<ssize_t>(path.size()) && got.compare(0, path.size(), path) == 0;
}

struct Tally {
    std::atomic<long> wrong{0};
    std::atomic<long> elsewhere{0};
};

// One loop: a small cache of its own, full soon, so most requests go
// through the directory or evict.
void run_loop(KeptFileDirectory& directory, const std::vector<std::string>& paths, unsigned seed,
              int rounds, Tally& tally) {
    OpenFileCache cache(6, &directory);
    std::mt19937 pick(seed);
    // Answers that take a while: a few leases stay held across requests.
    std::vector<FileLease> slow(3);
    for (int round = 0; round < rounds; ++round) {
        const std::string& path = paths[pick() % paths.size()];
        FileLease lease;
        if (CachedFile* f = cache.find(path)) {
            cache.touch(f);
            lease = FileLease(f);
        } else {
            struct stat now {};
            const bool there = ::stat(path.c_str(), &now) == 0;
            const auto same = [&](const FileIdentity& kept) {
                return there && identity_of(now) == kept;
            };
            if (CachedFile* held = cache.find_elsewhere(path, same)) {
                lease = FileLease::held_elsewhere(held);
                tally.elsewhere.fetch_add(1, std::memory_order_relaxed);
            } else {
                common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
                struct stat st {};
                if (!fd || ::fstat(fd.get(), &st) != 0) {
                    tally.wrong.fetch_add(1);
                    continue;
                }
                CachedFile* kept =
                    cache.insert(path, fd, identity_of(st), common::LoopInstant::before_check());
                if (kept == nullptr) continue;  // every entry held
                lease = FileLease(kept);
            }
        }
        if (lease.path() != path || !names_its_path(lease.fd(), path)) tally.wrong.fetch_add(1);
        switch (pick() % 64) {
            case 0:
                cache.discard_all();
                break;  // giving way
            case 1:
                cache.sweep();
                break;
            case 2:
                if (CachedFile* gone = cache.find(path)) cache.discard(gone);
                break;
            default:
                break;
        }
        slow[pick() % slow.size()] = std::move(lease);
        // A held lease may still be read after its entry went.
        for (FileLease& s : slow) {
            if (s && !names_its_path(s.fd(), s.path())) tally.wrong.fetch_add(1);
        }
    }
    for (FileLease& s : slow)
        s.release();
}

TEST(KeptFileDirectory, LoopsUseEachOthersFilesOnlyWhileTheyStandForTheirPath) {
    TempDir tree;
    std::vector<std::string> paths;
    for (int i = 0; i < 40; ++i) {
        const std::string name = "f" + std::to_string(i);
        paths.push_back(tree.path() + "/" + name);
        tree.write(name, paths.back());
    }
    KeptFileDirectory directory(16);
    Tally tally;
    std::vector<std::thread> loops;
    for (unsigned i = 0; i < 4; ++i)
        loops.emplace_back([&, i] { run_loop(directory, paths, 17 + i, 20000, tally); });
    for (std::thread& t : loops)
        t.join();
    EXPECT_EQ(tally.wrong.load(), 0);
    EXPECT_GT(tally.elsewhere.load(), 0);
}

}  // namespace
