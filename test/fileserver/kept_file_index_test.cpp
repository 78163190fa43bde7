// The loop's index of kept files: every entry added stays findable by its
// path until it is removed, whatever runs of shared homes and wrap-arounds
// removals leave behind; and the hash it is found by depends on every byte.

#include "fileserver/kept_file_index.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

#include "fileserver/path_hash.hpp"

namespace {

using fileserver::CachedFile;
using fileserver::KeptFileIndex;
using fileserver::path_hash;

TEST(KeptFileIndex, FindsWhatWasAddedAndNotRemovedUnderChurn) {
    // Hashes from a few values, so that homes are shared, runs cross the end
    // of the table and removals shift back across it; paths tell apart the
    // entries of one hash.
    std::deque<CachedFile> files;
    std::map<std::string, CachedFile*> expected;
    KeptFileIndex index;
    std::mt19937 random(7);
    for (int step = 0; step < 20000; ++step) {
        const std::string path = "/p" + std::to_string(random() % 300);
        auto it = expected.find(path);
        if (it == expected.end()) {
            CachedFile& f = files.emplace_back();
            f.path = path;
            // Homes at the last slots of a small table as often as not.
            f.hash = (random() % 2 == 0 ? 0xfffffff0U : 0) + random() % 24;
            index.add(&f);
            expected.emplace(path, &f);
        } else {
            index.remove(it->second);
            expected.erase(it);
        }
        ASSERT_EQ(index.size(), expected.size());
        if (step % 97 != 0) continue;
        for (int p = 0; p < 300; ++p) {
            const std::string probe = "/p" + std::to_string(p);
            auto want = expected.find(probe);
            const std::uint64_t hash =
                want == expected.end() ? static_cast<std::uint64_t>(p % 24) : want->second->hash;
            ASSERT_EQ(index.find(probe, hash), want == expected.end() ? nullptr : want->second)
                << probe << " at step " << step;
        }
    }
    EXPECT_LE(index.slots(), 4 * 512U);
}

TEST(PathHash, EveryByteOfPathsOfAnyLengthCounts) {
    // Short paths, whole words and every length of tail.
    for (std::size_t length = 1; length <= 40; ++length) {
        const std::string path(length, 'a');
        std::unordered_set<std::uint64_t> seen{path_hash(path)};
        for (std::size_t i = 0; i < length; ++i) {
            std::string changed = path;
            changed[i] = 'b';
            EXPECT_TRUE(seen.insert(path_hash(changed)).second) << length << " byte " << i;
        }
        EXPECT_NE(path_hash(path), path_hash(path + '\0')) << length;
    }
}

}  // namespace
