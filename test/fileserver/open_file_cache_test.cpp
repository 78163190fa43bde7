// The bookkeeping of the open-file cache: which entries stay, which go, and
// how many one loop may keep.

#include "fileserver/open_file_cache.hpp"

#include <fcntl.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using fileserver::CachedFile;
using fileserver::FileIdentity;
using fileserver::FileLease;
using fileserver::kept_file_share;
using fileserver::OpenFileCache;

CachedFile* add(OpenFileCache& cache, const std::string& path) {
    common::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    return cache.insert(path, fd, FileIdentity{}, 0);
}

std::vector<std::string> kept(const OpenFileCache& cache, const std::vector<std::string>& paths) {
    std::vector<std::string> found;
    for (const std::string& p : paths) {
        if (cache.find(p) != nullptr) found.push_back(p);
    }
    return found;
}

TEST(KeptFileShare, HalfTheLimitSplitOverTheLoops) {
    struct Case {
        rlim_t limit;
        std::size_t loops;
        std::size_t share;
    };
    const Case cases[] = {
        {1024, 1, 512},
        {1024, 4, 128},
        {1048576, 12, 43690},
        {10, 3, 1},
        {3, 2, 0},  // too few to keep any
        {1024, 0, 512},
        {rlim_t{1} << 40, 1, std::size_t{1} << 20},  // memory bounds it first
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kept_file_share(c.limit, c.loops), c.share) << c.limit << " / " << c.loops;
    }
}

TEST(OpenFileCache, FullCacheGivesUpTheLeastRecentlyUsedEntryNoRequestHolds) {
    OpenFileCache cache(3);
    const std::vector<std::string> all = {"/a", "/b", "/c", "/d", "/e"};
    add(cache, "/a");
    add(cache, "/b");
    add(cache, "/c");
    cache.touch(cache.find("/a"));
    add(cache, "/d");  // b is the least recent now
    EXPECT_EQ(kept(cache, all), (std::vector<std::string>{"/a", "/c", "/d"}));

    // A held entry is passed over, however old.
    FileLease held(cache.find("/c"));
    add(cache, "/e");
    EXPECT_EQ(kept(cache, all), (std::vector<std::string>{"/c", "/d", "/e"}));

    // Every entry held: nothing is kept beyond the bound, the caller keeps
    // its descriptor.
    FileLease d(cache.find("/d"));
    FileLease e(cache.find("/e"));
    common::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(cache.insert("/f", fd, FileIdentity{}, 0), nullptr);
    EXPECT_TRUE(fd);
    EXPECT_EQ(cache.size(), 3u);
}

TEST(OpenFileCache, SweepsCloseWhatStaysUnusedAndKeepWhatIsUsedOrHeld) {
    OpenFileCache cache(100);
    const std::vector<std::string> all = {"/old", "/held", "/used", "/new"};
    add(cache, "/old");
    add(cache, "/held");
    add(cache, "/used");
    FileLease held(cache.find("/held"));
    for (std::uint32_t i = 0; i + 1 < OpenFileCache::idle_sweeps; ++i) {
        cache.sweep();
        cache.touch(cache.find("/used"));
    }
    add(cache, "/new");
    cache.sweep();
    EXPECT_EQ(kept(cache, all), (std::vector<std::string>{"/held", "/used", "/new"}));

    // Let go, the held entry goes at the next sweep; the others in turn.
    held.release();
    cache.sweep();
    EXPECT_EQ(kept(cache, all), (std::vector<std::string>{"/used", "/new"}));
    for (std::uint32_t i = 0; i < OpenFileCache::idle_sweeps; ++i)
        cache.sweep();
    EXPECT_EQ(cache.size(), 0u);
}

TEST(OpenFileCache, AnEntryDiscardedWhileHeldIsClosedWhenLetGo) {
    OpenFileCache cache(4);
    add(cache, "/a");
    FileLease lease(cache.find("/a"));
    const int fd = lease.fd();
    cache.discard_all();
    EXPECT_EQ(cache.find("/a"), nullptr);
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);
    lease.release();
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    // The path can be kept anew.
    EXPECT_NE(add(cache, "/a"), nullptr);
    EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
