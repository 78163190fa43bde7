// The bookkeeping of the open-file cache: which entries stay, which go, and
// how many one loop may keep; and when a kept result may answer a request.

#include "fileserver/open_file_cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/loop_instant.hpp"
#include "support/test_server.hpp"

namespace {

using fileserver::CachedFile;
using fileserver::FileIdentity;
using fileserver::FileLease;
using fileserver::kept_file_share;
using fileserver::KeptFileDirectory;
using fileserver::OpenFileCache;

CachedFile* add(OpenFileCache& cache, const std::string& path) {
    common::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    return cache.insert(path, fd, FileIdentity{}, common::LoopInstant::before_check());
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
    EXPECT_EQ(cache.insert("/f", fd, FileIdentity{}, common::LoopInstant::before_check()), nullptr);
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

// Two loops' caches over one directory of kept files.
TEST(OpenFileCache, AFullCacheUsesAnotherLoopsEntryUntilACopyOfItsOwnPays) {
    KeptFileDirectory directory(16);
    OpenFileCache owner(2, &directory);
    OpenFileCache other(1, &directory);
    const auto any = [](const FileIdentity&) { return true; };
    CachedFile* kept = add(owner, "/x");

    // With room of its own, a loop opens its own copy.
    EXPECT_EQ(other.find_elsewhere("/x", any), nullptr);
    add(other, "/y");
    EXPECT_EQ(other.find_elsewhere("/y", any), nullptr);  // its own entry
    EXPECT_EQ(other.find_elsewhere("/z", any), nullptr);
    EXPECT_EQ(other.find_elsewhere("/x", [](const FileIdentity&) { return false; }), nullptr);

    // Used often within one sweep period, it is not shared any more.
    for (std::uint32_t i = 0; i < OpenFileCache::copy_after_uses; ++i) {
        CachedFile* f = other.find_elsewhere("/x", any);
        ASSERT_EQ(f, kept) << i;
        FileLease::held_elsewhere(f).release();
    }
    EXPECT_EQ(other.find_elsewhere("/x", any), nullptr);
    other.sweep();

    // Held by the other loop, the entry outlives its owner's giving way and
    // is closed when let go.
    FileLease held = FileLease::held_elsewhere(other.find_elsewhere("/x", any));
    ASSERT_TRUE(held);
    EXPECT_TRUE(held.held_elsewhere());
    const int fd = held.fd();
    owner.discard_all();
    EXPECT_EQ(other.find_elsewhere("/x", any), nullptr);
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);
    held.release();
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

}  // namespace

namespace fileserver {
namespace {

using common::LoopInstant;

// What a connection notes between two requests: a read that brought bytes,
// or the end of an answer. A request's moment is the last of them before it.
enum class Event { Arrival, AnswerEnd };

// What the tree does after the first request and before the second.
enum class Change { None, Replaced, Deleted, Created };

// What the second request gets: the kept descriptor, the old file, a fresh
// open of the file as it is now, or the failure.
enum class Outcome { SameDescriptor, OldBytes, NewBytes, NotFound };

struct RuleCase {
    const char* name;
    bool file_at_start;
    // The second request's events before and after the first request's open.
    std::vector<Event> before;
    std::vector<Event> after;
    bool has_body;  // its body may still be coming: it has no moment
    Change change;
    Outcome want;
};

const RuleCase rule_cases[] = {
    // A kept descriptor.
    {"arrived before the open",
     true,
     {Event::Arrival},
     {},
     false,
     Change::Replaced,
     Outcome::OldBytes},
    {"behind an answer that ended before the open",
     true,
     {Event::Arrival, Event::AnswerEnd},
     {},
     false,
     Change::Replaced,
     Outcome::OldBytes},
    {"arrived after the open",
     true,
     {},
     {Event::Arrival},
     false,
     Change::Replaced,
     Outcome::NewBytes},
    {"arrived before, behind an answer that ended after the open",
     true,
     {Event::Arrival},
     {Event::AnswerEnd},
     false,
     Change::Replaced,
     Outcome::NewBytes},
    {"arrived before, with a body",
     true,
     {Event::Arrival},
     {},
     true,
     Change::Replaced,
     Outcome::NewBytes},
    {"later, unchanged: reused after a status query",
     true,
     {},
     {Event::Arrival},
     false,
     Change::None,
     Outcome::SameDescriptor},
    {"later, deleted: the failed query goes the uncached way",
     true,
     {},
     {Event::Arrival},
     false,
     Change::Deleted,
     Outcome::NotFound},
    // A failed open.
    {"failure, arrived before the open",
     false,
     {Event::Arrival},
     {},
     false,
     Change::Created,
     Outcome::NotFound},
    {"failure, arrived after the open",
     false,
     {},
     {Event::Arrival},
     false,
     Change::Created,
     Outcome::NewBytes},
    {"failure, behind an answer that ended after the open",
     false,
     {Event::Arrival},
     {Event::AnswerEnd},
     false,
     Change::Created,
     Outcome::NewBytes},
    {"failure, with a body", false, {Event::Arrival}, {}, true, Change::Created, Outcome::NewBytes},
};

LoopInstant take(Event e) {
    return e == Event::Arrival ? LoopInstant::after_socket_read() : LoopInstant::after_answer();
}

std::string contents(const ServedFile& f) {
    char buf[64];
    const ssize_t n = ::pread(f.descriptor(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// One case: a first request opens the file (or fails to), the tree changes,
// and a second request of the case's moment asks for the same name.
void run_rule_case(const RuleCase& c) {
    testing_support::TempDir tree;
    const DocumentRoot root(tree.path());
    const std::string file = tree.path() + "/f.txt";
    if (c.file_at_start) tree.write("f.txt", "old");
    loop_file_cache().discard_all();

    const std::optional<LoopInstant> first_moment = LoopInstant::after_socket_read();
    std::optional<LoopInstant> moment;
    for (Event e : c.before)
        moment = take(e);
    ServedFile first;
    FileStatus first_info;
    OpenError error;
    ASSERT_EQ(open_with_status(root, "/f.txt", first_moment, first, first_info, error),
              c.file_at_start);
    const std::uint64_t first_id = first.lease ? first.lease.file_id() : 0;
    for (Event e : c.after)
        moment = take(e);
    if (c.has_body) moment.reset();

    switch (c.change) {
        case Change::None:
            break;
        case Change::Replaced:
            tree.write("f.new", "new");
            ASSERT_EQ(std::rename((tree.path() + "/f.new").c_str(), file.c_str()), 0);
            break;
        case Change::Deleted:
            ASSERT_EQ(::unlink(file.c_str()), 0);
            break;
        case Change::Created:
            tree.write("f.txt", "new");
            break;
    }

    ServedFile second;
    FileStatus info;
    const bool opened = open_with_status(root, "/f.txt", moment, second, info, error);
    switch (c.want) {
        case Outcome::SameDescriptor:
            ASSERT_TRUE(opened);
            ASSERT_TRUE(second.lease);
            EXPECT_EQ(second.lease.file_id(), first_id);
            EXPECT_EQ(contents(second), "old");
            break;
        case Outcome::OldBytes:
            ASSERT_TRUE(opened);
            EXPECT_EQ(contents(second), "old");
            EXPECT_EQ(info.size, 3);
            break;
        case Outcome::NewBytes:
            ASSERT_TRUE(opened);
            EXPECT_EQ(contents(second), "new");
            if (second.lease) {
                EXPECT_NE(second.lease.file_id(), first_id);
            }
            break;
        case Outcome::NotFound:
            EXPECT_FALSE(opened);
            EXPECT_EQ(error.kind, OpenErrorClass::NotExist);
            // Nothing stale is left to answer the next request either.
            EXPECT_EQ(loop_file_cache().find(file), nullptr);
            break;
    }
}

TEST(OpenWithStatus, AKeptResultAnswersOnlyRequestsWhoseMomentIsBeforeItsCheck) {
    for (const RuleCase& c : rule_cases) {
        SCOPED_TRACE(c.name);
        run_rule_case(c);
    }
    loop_file_cache().discard_all();
}

// Instants taken in turn on one thread are ordered; none is before the
// beginning, so an entry that was never vouched answers nobody.
TEST(LoopInstant, OrdersWhatOneThreadTookInTurn) {
    const LoopInstant read = LoopInstant::after_socket_read();
    const LoopInstant check = LoopInstant::before_check();
    const LoopInstant end = LoopInstant::after_answer();
    EXPECT_TRUE(read.is_before(check));
    EXPECT_TRUE(check.is_before(end));
    EXPECT_FALSE(check.is_before(read));
    EXPECT_FALSE(check.is_before(check));
    EXPECT_FALSE(read.is_before(LoopInstant::beginning()));
}

}  // namespace
}  // namespace fileserver
