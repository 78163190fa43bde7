// Files kept open between requests: every answer still shows the tree as it
// stood when the request arrived. Each case changes the tree between two
// requests for the same name, on a kept connection and with the second
// request pipelined behind the first and completed only after the change.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/raw_client.hpp"
#include "support/test_server.hpp"

namespace {

using testing_support::RawClient;
using testing_support::ServerOptions;
using testing_support::set_mtime;
using testing_support::TempDir;
using testing_support::TestServer;

// 2021-01-02 03:04:05 UTC and one day later.
constexpr time_t first_mtime = 1609556645;
constexpr time_t second_mtime = first_mtime + 86400;
constexpr const char* first_date = "Sat, 02 Jan 2021 03:04:05 GMT";
constexpr const char* second_date = "Sun, 03 Jan 2021 03:04:05 GMT";

std::string request_for(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

struct Answer {
    int status = 0;
    std::string body;
    std::string last_modified;  // empty when absent
};

Answer parse_answer(const std::string& response) {
    Answer a;
    if (response.size() < 12) return a;
    a.status = std::stoi(response.substr(9, 3));
    std::size_t end = response.find("\r\n\r\n");
    if (end == std::string::npos) return a;
    a.body = response.substr(end + 4);
    std::size_t lm = response.find("\r\nLast-Modified: ");
    if (lm != std::string::npos && lm < end) a.last_modified = response.substr(lm + 17, 29);
    return a;
}

// For a tree larger than the cache: when the case's file is pushed out of
// it by requests for other files.
enum class Eviction { none, before_change, after_change };

struct CacheCase {
    const char* name;
    const char* target;
    // Builds the case's files below dir (each case has a directory of its own).
    std::function<void(const TempDir&, const std::string& dir)> setup;
    std::function<void(const TempDir&, const std::string& dir)> change;
    Answer after;
    int before_status = 200;
    Eviction eviction = Eviction::none;
};

std::string at(const TempDir& t, const std::string& dir, const std::string& name) {
    return t.path() + "/" + dir + "/" + name;
}

void write_with_mtime(const TempDir& t, const std::string& dir, const std::string& name,
                      const std::string& content, time_t mtime) {
    set_mtime(t.write(dir + "/" + name, content), mtime);
}

void set_up_file(const TempDir& t, const std::string& dir) {
    write_with_mtime(t, dir, "f.txt", "first version\n", first_mtime);
}

void rename_new_version(const TempDir& t, const std::string& d) {
    write_with_mtime(t, d, "new.txt", "second\n", second_mtime);
    ASSERT_EQ(::rename(at(t, d, "new.txt").c_str(), at(t, d, "f.txt").c_str()), 0);
}

void rewrite_in_place(const TempDir& t, const std::string& d) {
    int fd = ::open(at(t, d, "f.txt").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "FIRST", 5, 0), 5);
    ::close(fd);
    set_mtime(at(t, d, "f.txt"), first_mtime);
}

void delete_file(const TempDir& t, const std::string& d) {
    ASSERT_EQ(::unlink(at(t, d, "f.txt").c_str()), 0);
}

void make_unreadable(const TempDir& t, const std::string& d) {
    ASSERT_EQ(::chmod(at(t, d, "f.txt").c_str(), 0), 0);
}

void truncate_file(const TempDir& t, const std::string& d) {
    ASSERT_EQ(::truncate(at(t, d, "f.txt").c_str(), 5), 0);
    set_mtime(at(t, d, "f.txt"), second_mtime);
}

void move_time(const TempDir& t, const std::string& d) {
    set_mtime(at(t, d, "f.txt"), second_mtime);
}

// link.txt leads to a.txt; retarget_link turns it to b.txt, of another time.
void set_up_link_pair(const TempDir& t, const std::string& d) {
    write_with_mtime(t, d, "a.txt", "target a\n", first_mtime);
    write_with_mtime(t, d, "b.txt", "target b\n", second_mtime);
    ASSERT_EQ(::symlink("a.txt", at(t, d, "link.txt").c_str()), 0);
}

void retarget_link(const TempDir& t, const std::string& d) {
    ASSERT_EQ(::symlink("b.txt", at(t, d, "link.new").c_str()), 0);
    ASSERT_EQ(::rename(at(t, d, "link.new").c_str(), at(t, d, "link.txt").c_str()), 0);
}

const CacheCase cache_cases[] = {
    {"replaced by rename",
     "/f.txt",
     set_up_file,
     rename_new_version,
     {200, "second\n", second_date}},
    {"renamed away",
     "/f.txt",
     set_up_file,
     [](const TempDir& t, const std::string& d) {
         ASSERT_EQ(::rename(at(t, d, "f.txt").c_str(), at(t, d, "g.txt").c_str()), 0);
     },
     {404, "404 page not found\n", ""}},
    {"deleted and made anew",
     "/f.txt",
     set_up_file,
     [](const TempDir& t, const std::string& d) {
         ASSERT_EQ(::unlink(at(t, d, "f.txt").c_str()), 0);
         write_with_mtime(t, d, "f.txt", "third version\n", first_mtime);
     },
     {200, "third version\n", first_date}},
    {"made unreadable", "/f.txt", set_up_file, make_unreadable, {403, "403 Forbidden\n", ""}},
    {"owner changed, mode kept",
     "/f.txt",
     [](const TempDir& t, const std::string& d) {
         set_up_file(t, d);
         ASSERT_EQ(::chmod(at(t, d, "f.txt").c_str(), 0600), 0);
         ASSERT_EQ(::chown(at(t, d, "f.txt").c_str(), 65534, 65534), 0);
     },
     [](const TempDir& t, const std::string& d) {
         ASSERT_EQ(::chown(at(t, d, "f.txt").c_str(), 0, 0), 0);
     },
     {403, "403 Forbidden\n", ""}},
    {"directory made unsearchable",
     "/sub/f.txt",
     [](const TempDir& t, const std::string& d) {
         write_with_mtime(t, d, "sub/f.txt", "first version\n", first_mtime);
     },
     [](const TempDir& t, const std::string& d) {
         ASSERT_EQ(::chmod(at(t, d, "sub").c_str(), 0644), 0);
     },
     {403, "403 Forbidden\n", ""}},
    {"truncated", "/f.txt", set_up_file, truncate_file, {200, "first", second_date}},
    {"grown",
     "/f.txt",
     set_up_file,
     [](const TempDir& t, const std::string& d) {
         FILE* f = std::fopen(at(t, d, "f.txt").c_str(), "a");
         ASSERT_NE(f, nullptr);
         std::fputs("and more\n", f);
         std::fclose(f);
         set_mtime(at(t, d, "f.txt"), second_mtime);
     },
     {200, "first version\nand more\n", second_date}},
    {"rewritten in place, same size and time",
     "/f.txt",
     set_up_file,
     rewrite_in_place,
     {200, "FIRST version\n", first_date}},
    {"only the time changed",
     "/f.txt",
     set_up_file,
     move_time,
     {200, "first version\n", second_date}},
    {"symbolic link retargeted",
     "/link.txt",
     set_up_link_pair,
     retarget_link,
     {200, "target b\n", second_date}},
    {"symbolic link made dangling",
     "/link.txt",
     [](const TempDir& t, const std::string& d) {
         write_with_mtime(t, d, "a.txt", "target a\n", first_mtime);
         ASSERT_EQ(::symlink("a.txt", at(t, d, "link.txt").c_str()), 0);
     },
     [](const TempDir& t, const std::string& d) {
         ASSERT_EQ(::unlink(at(t, d, "a.txt").c_str()), 0);
     },
     {404, "404 page not found\n", ""}},
    {"missing, then created",
     "/f.txt",
     [](const TempDir&, const std::string&) {},
     set_up_file,
     {200, "first version\n", first_date},
     404},
    {"under a plain file, then under a directory made in its place",
     "/sub/f.txt",
     [](const TempDir& t, const std::string& d) { t.write(d + "/sub", "plain\n"); },
     [](const TempDir& t, const std::string& d) {
         ASSERT_EQ(::unlink(at(t, d, "sub").c_str()), 0);
         write_with_mtime(t, d, "sub/f.txt", "first version\n", first_mtime);
     },
     {200, "first version\n", first_date},
     404},
};

class FileCache : public ::testing::Test {
protected:
    void SetUp() override {
        // Run as an unprivileged user, or permission bits would not count.
        ServerOptions o;
        o.root = tree.path();
        o.unprivileged = true;
        o.loops = 1;  // every connection meets the same cache
        server = std::make_unique<TestServer>(o);
        ASSERT_GT(server->port(), 0);
    }
    TempDir tree;
    std::unique_ptr<TestServer> server;
};

void expect_answer(const std::string& response, const Answer& want, const char* what) {
    Answer got = parse_answer(response);
    EXPECT_EQ(got.status, want.status) << what << "\n" << response;
    EXPECT_EQ(got.body, want.body) << what;
    EXPECT_EQ(got.last_modified, want.last_modified) << what;
}

// More files than any cache of a server whose descriptor limit is
// small_limit holds.
constexpr long small_limit = 64;
constexpr int filler_files = 80;

// A server of the tree, as an unprivileged user, under small_limit.
ServerOptions under_small_limit(const TempDir& tree, int loops) {
    ServerOptions o;
    o.root = tree.path();
    o.unprivileged = true;
    o.loops = loops;
    o.extra_open_files = small_limit;
    return o;
}

void write_fillers(const TempDir& tree) {
    for (int i = 0; i < filler_files; ++i)
        tree.write("fill/" + std::to_string(i) + ".txt", "filler\n");
}

void fetch_fillers(int port) {
    RawClient conn(port);
    for (int i = 0; i < filler_files; ++i) {
        conn.send(request_for("/fill/" + std::to_string(i) + ".txt"));
        ASSERT_EQ(parse_answer(conn.read_response()).status, 200) << i;
    }
}

void check_changes_are_seen(const TestServer& server, const TempDir& tree,
                            std::span<const CacheCase> cases) {
    int index = 0;
    for (const CacheCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool pipelined : {false, true}) {
            const std::string dir = "case" + std::to_string(index++);
            tree.mkdir(dir);
            c.setup(tree, dir);
            const std::string target = "/" + dir + c.target;
            RawClient conn(server.port());
            ASSERT_TRUE(conn.connected());
            // Two answers before the change: the second one may come from the
            // descriptor kept, or the failure remembered, after the first.
            conn.send(request_for(target));
            Answer before = parse_answer(conn.read_response());
            ASSERT_EQ(before.status, c.before_status);
            const std::string req = request_for(target);
            const auto change = [&] {
                if (c.eviction == Eviction::before_change) fetch_fillers(server.port());
                c.change(tree, dir);
                if (c.eviction == Eviction::after_change) fetch_fillers(server.port());
            };
            if (pipelined) {
                // The first request whole, the second all but its last bytes:
                // it arrives only after the change.
                conn.send(req + req.substr(0, req.size() - 2));
                EXPECT_EQ(parse_answer(conn.read_response()).body, before.body);
                change();
                conn.send("\r\n");
            } else {
                conn.send(req);
                EXPECT_EQ(parse_answer(conn.read_response()).body, before.body);
                change();
                conn.send(req);
            }
            expect_answer(conn.read_response(), c.after, pipelined ? "pipelined" : "kept");
            // A fresh connection agrees.
            RawClient fresh(server.port());
            fresh.send(req);
            expect_answer(fresh.read_response(), c.after, "fresh connection");
        }
    }
}

TEST_F(FileCache, EveryChangeToTheTreeIsSeenByTheNextRequest) {
    check_changes_are_seen(*server, tree, cache_cases);
}

const CacheCase evicting_cases[] = {
    {"evicted, then replaced by rename",
     "/f.txt",
     set_up_file,
     rename_new_version,
     {200, "second\n", second_date},
     200,
     Eviction::before_change},
    {"replaced by rename, then evicted",
     "/f.txt",
     set_up_file,
     rename_new_version,
     {200, "second\n", second_date},
     200,
     Eviction::after_change},
    {"evicted, then rewritten in place, same size and time",
     "/f.txt",
     set_up_file,
     rewrite_in_place,
     {200, "FIRST version\n", first_date},
     200,
     Eviction::before_change},
    {"rewritten in place, same size and time, then evicted",
     "/f.txt",
     set_up_file,
     rewrite_in_place,
     {200, "FIRST version\n", first_date},
     200,
     Eviction::after_change},
    {"evicted, then deleted",
     "/f.txt",
     set_up_file,
     delete_file,
     {404, "404 page not found\n", ""},
     200,
     Eviction::before_change},
};

// A tree larger than the cache: the file of each case leaves the cache
// before or after its change, and the answers are those of a server that
// keeps nothing.
TEST(FileCacheLimits, ChangesToATreeLargerThanTheCacheAreSeen) {
    TempDir tree;
    write_fillers(tree);
    TestServer server(under_small_limit(tree, 1));
    ASSERT_GT(server.port(), 0);
    check_changes_are_seen(server, tree, evicting_cases);
}

// Several loops whose own caches are full use the files the others keep:
// a file kept by one loop and then changed is seen as it is now on every
// connection, whichever loop serves it.
TEST(FileCacheLimits, ChangesToAFileKeptByAnotherLoopAreSeen) {
    struct Case {
        const char* name;
        std::function<void(const TempDir&, const std::string& dir)> change;
        Answer after;
    };
    const Case cases[] = {
        {"replaced by rename", rename_new_version, {200, "second\n", second_date}},
        {"rewritten in place, same size and time",
         rewrite_in_place,
         {200, "FIRST version\n", first_date}},
        {"deleted", delete_file, {404, "404 page not found\n", ""}},
        {"made unreadable", make_unreadable, {403, "403 Forbidden\n", ""}},
    };
    TempDir tree;
    write_fillers(tree);
    TestServer server(under_small_limit(tree, 2));
    ASSERT_GT(server.port(), 0);
    // Enough connections open at once that both loops serve some.
    constexpr std::size_t connections = 6;
    std::vector<std::unique_ptr<RawClient>> conns;
    for (std::size_t i = 0; i < connections; ++i) {
        conns.push_back(std::make_unique<RawClient>(server.port()));
        ASSERT_TRUE(conns.back()->connected());
    }
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first connection's loop keeps the file; each other connection
        // in turn is the first to ask for it after the change.
        for (std::size_t observer = 1; observer < connections; ++observer) {
            SCOPED_TRACE(observer);
            const std::string dir = "other" + std::to_string(index++);
            tree.mkdir(dir);
            set_up_file(tree, dir);
            const std::string req = request_for("/" + dir + "/f.txt");
            // Every loop's own cache full.
            for (auto& conn : conns) {
                for (int i = 0; i < filler_files; ++i) {
                    conn->send(request_for("/fill/" + std::to_string(i) + ".txt"));
                    ASSERT_EQ(parse_answer(conn->read_response()).status, 200) << i;
                }
            }
            for (RawClient* conn : {conns[0].get(), conns[observer].get()}) {
                conn->send(req);
                expect_answer(conn->read_response(), {200, "first version\n", first_date},
                              "before");
            }
            c.change(tree, dir);
            for (RawClient* conn : {conns[observer].get(), conns[0].get()}) {
                conn->send(req);
                expect_answer(conn->read_response(), c.after, "after");
            }
        }
    }
}

// A file replaced while a long answer from it is still being sent: that
// answer ends with the old bytes, whole; a request after the change gets
// the new file.
TEST_F(FileCache, FileReplacedDuringALongAnswer) {
    const std::string old_body(std::size_t{16} << 20, 'o');
    write_with_mtime(tree, ".", "big.bin", old_body, first_mtime);
    RawClient slow(server->port());
    slow.send(request_for("/big.bin") + request_for("/big.bin"));
    // Take a little of the first answer, so that the server is still sending it.
    std::string got = slow.read_bytes(1000);
    ASSERT_FALSE(got.empty());

    write_with_mtime(tree, ".", "big.new", "new\n", second_mtime);
    ASSERT_EQ(::rename((tree.path() + "/big.new").c_str(), (tree.path() + "/big.bin").c_str()), 0);
    RawClient other(server->port());
    other.send(request_for("/big.bin"));
    expect_answer(other.read_response(), {200, "new\n", second_date}, "after the change");

    // The slow connection's first answer is the old file whole; its second
    // request had arrived before the change, so either file may answer it,
    // but whole.
    Answer first = parse_answer(got + slow.read_bytes(old_body.size() + 300 - got.size()));
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body.substr(0, old_body.size()), old_body);
}

// Requests on several kept connections arrive together, so the server reads
// them in one go and one check and one read of the file answer for all of
// them; then the file is replaced, or rewritten in place with the same size.
// Every round's answers show the file of that round.
TEST_F(FileCache, RequestsReadTogetherSeeTheFileOfTheirRound) {
    constexpr int connections = 12;
    constexpr int rounds = 4;
    std::vector<std::unique_ptr<RawClient>> conns;
    for (int i = 0; i < connections; ++i) {
        conns.push_back(std::make_unique<RawClient>(server->port()));
        ASSERT_TRUE(conns.back()->connected());
    }
    for (const bool in_place : {false, true}) {
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE((in_place ? "in place, round " : "renamed, round ") +
                         std::to_string(round));
            const std::string body = "round " + std::to_string(round) + "\n";
            const time_t mtime = first_mtime + round * 86400;
            if (in_place) {
                write_with_mtime(tree, ".", "r.txt", body, mtime);
            } else {
                write_with_mtime(tree, ".", "r.new", body, mtime);
                ASSERT_EQ(
                    ::rename((tree.path() + "/r.new").c_str(), (tree.path() + "/r.txt").c_str()),
                    0);
            }
            for (auto& c : conns)
                c->send(request_for("/r.txt"));
            for (auto& c : conns) {
                Answer a = parse_answer(c->read_response());
                EXPECT_EQ(a.status, 200);
                EXPECT_EQ(a.body, body);
            }
        }
    }
}

// A request pipelined behind a large answer could not have been begun by a
// server that handles one request of a connection at a time before that
// answer had left, so it must show every change made while the answer was
// still being sent, although its bytes had arrived long before. A (the small
// name), B (a large file) and C (the small name again) are sent together;
// the client takes A and the first MiB of B, changes the tree, takes the
// rest of B, and then C. Another connection may fetch the small name while B
// is still on its way, before or after the change: its check is made after
// C's bytes came, yet before B had ended.
struct HeldUpCase {
    const char* name;
    const char* target;
    std::function<void(const TempDir&, const std::string& dir)> setup;
    std::function<void(const TempDir&, const std::string& dir)> change;
    int before_status;
    Answer after;
    // Extra fields of C (and of the other connection's request).
    const char* fields = "";
};

constexpr const char* between_dates = "If-Modified-Since: Sat, 02 Jan 2021 15:04:05 GMT\r\n";

const HeldUpCase held_up_cases[] = {
    {"replaced by rename",
     "/f.txt",
     set_up_file,
     rename_new_version,
     200,
     {200, "second\n", second_date}},
    {"rewritten in place, same size and time",
     "/f.txt",
     set_up_file,
     rewrite_in_place,
     200,
     {200, "FIRST version\n", first_date}},
    {"deleted", "/f.txt", set_up_file, delete_file, 200, {404, "404 page not found\n", ""}},
    {"made unreadable", "/f.txt", set_up_file, make_unreadable, 200, {403, "403 Forbidden\n", ""}},
    {"truncated", "/f.txt", set_up_file, truncate_file, 200, {200, "first", second_date}},
    {"symbolic link retargeted",
     "/link.txt",
     set_up_link_pair,
     retarget_link,
     200,
     {200, "target b\n", second_date}},
    {"time moved past the client's date",
     "/f.txt",
     set_up_file,
     move_time,
     200,
     {200, "first version\n", second_date},
     between_dates},
    {"created where the first request found nothing",
     "/f.txt",
     [](const TempDir&, const std::string&) {},
     set_up_file,
     404,
     {200, "first version\n", first_date}},
    {"index page added to a listed directory",
     "/sub/",
     [](const TempDir& t, const std::string& d) { t.mkdir(d + "/sub"); },
     [](const TempDir& t, const std::string& d) {
         write_with_mtime(t, d, "sub/index.html", "<p>index</p>\n", first_mtime);
     },
     200,
     {200, "<p>index</p>\n", first_date}},
};

// Who else asks for the small name while the large answer is on its way.
enum class Bystander { None, BeforeTheChange, AfterTheChange };

TEST_F(FileCache, RequestHeldUpBehindALargeAnswerSeesChangesMadeMeanwhile) {
    constexpr std::size_t large_size = std::size_t{32} << 20;
    constexpr std::size_t taken_early = std::size_t{1} << 20;
    tree.write("large.bin", std::string(large_size, 'L'));
    int index = 0;
    for (const HeldUpCase& c : held_up_cases) {
        for (Bystander other :
             {Bystander::None, Bystander::BeforeTheChange, Bystander::AfterTheChange}) {
            SCOPED_TRACE(std::string(c.name) + ", bystander " +
                         std::to_string(static_cast<int>(other)));
            const std::string dir = "held" + std::to_string(index++);
            tree.mkdir(dir);
            c.setup(tree, dir);
            const std::string target = "/" + dir + c.target;
            const std::string later =
                "GET " + target + " HTTP/1.1\r\nHost: t\r\n" + c.fields + "\r\n";
            auto fetch_elsewhere = [&] {
                RawClient bystander(server->port());
                bystander.send(later);
                EXPECT_NE(parse_answer(bystander.read_response()).status, 0);
            };

            RawClient conn(server->port());
            ASSERT_TRUE(conn.connected());
            conn.send(request_for(target) + request_for("/large.bin") + later);
            ASSERT_EQ(parse_answer(conn.read_response()).status, c.before_status);
            std::string large = conn.read_bytes(taken_early);
            const std::size_t head_end = large.find("\r\n\r\n");
            ASSERT_NE(head_end, std::string::npos);
            const std::size_t large_answer = head_end + 4 + large_size;
            ASSERT_LT(large.size(), large_answer);

            if (other == Bystander::BeforeTheChange) fetch_elsewhere();
            c.change(tree, dir);
            if (other == Bystander::AfterTheChange) fetch_elsewhere();

            large += conn.read_bytes(large_answer - large.size());
            ASSERT_EQ(large.size(), large_answer);
            EXPECT_EQ(large.find_first_not_of('L', head_end + 4), std::string::npos);
            expect_answer(conn.read_response(), c.after, "held up");
        }
    }
}

// Two connections pipeline requests for the same file, each with a large
// answer among them; the loop serves them a request of each at a time. The
// file changes while the first large answer is held up, and again while the
// second is: every answer shows the file as it was at its request's moment,
// so a check made for one connection's request never answers a request of
// the other whose moment came later.
//   A: f, large, f, f      B: f, f, large, f
struct RoundsCase {
    const char* name;
    // Writes version n (1, 2, 3) of f.txt below dir.
    std::function<void(const TempDir&, const std::string& dir, int n)> write_version;
    // The Last-Modified of version n.
    std::function<std::string(int n)> date;
};

std::string version_body(int n) {
    return "version " + std::to_string(n) + "\n";
}

const RoundsCase rounds_cases[] = {
    {"replaced by rename",
     [](const TempDir& t, const std::string& d, int n) {
         write_with_mtime(t, d, "new.txt", version_body(n), first_mtime + (n - 1) * 86400);
         ASSERT_EQ(::rename(at(t, d, "new.txt").c_str(), at(t, d, "f.txt").c_str()), 0);
     },
     [](int n) -> std::string {
         return n == 1 ? first_date : n == 2 ? second_date : "Mon, 04 Jan 2021 03:04:05 GMT";
     }},
    {"rewritten in place, same size and time",
     [](const TempDir& t, const std::string& d, int n) {
         if (n == 1) {
             write_with_mtime(t, d, "f.txt", version_body(n), first_mtime);
             return;
         }
         const std::string body = version_body(n);
         int fd = ::open(at(t, d, "f.txt").c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, body.data(), body.size(), 0), static_cast<ssize_t>(body.size()));
         ::close(fd);
         set_mtime(at(t, d, "f.txt"), first_mtime);
     },
     [](int) -> std::string { return first_date; }},
};

TEST_F(FileCache, PipelinesServedInRoundsSeeTheFileOfEachRequestsMoment) {
    constexpr std::size_t large_size = std::size_t{32} << 20;
    constexpr std::size_t taken_early = std::size_t{1} << 20;
    tree.write("large.bin", std::string(large_size, 'L'));
    int index = 0;
    for (const RoundsCase& c : rounds_cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = "rounds" + std::to_string(index++);
        tree.mkdir(dir);
        c.write_version(tree, dir, 1);
        const std::string f = request_for("/" + dir + "/f.txt");
        const std::string large = request_for("/large.bin");
        auto expect_version = [&](RawClient& conn, int n, const char* what) {
            expect_answer(conn.read_response(), {200, version_body(n), c.date(n)}, what);
        };
        // Takes the head and the first MiB of a large answer; returns what
        // is left of it.
        auto start_large = [&](RawClient& conn) -> std::size_t {
            const std::string early = conn.read_bytes(taken_early);
            const std::size_t head_end = early.find("\r\n\r\n");
            EXPECT_NE(head_end, std::string::npos);
            if (head_end == std::string::npos) return 0;
            EXPECT_LT(early.size(), head_end + 4 + large_size);
            return head_end + 4 + large_size - early.size();
        };
        auto end_large = [&](RawClient& conn, std::size_t left) {
            const std::string rest = conn.read_bytes(left);
            EXPECT_EQ(rest.size(), left);
            EXPECT_EQ(rest.find_first_not_of('L'), std::string::npos);
        };

        RawClient a(server->port());
        RawClient b(server->port());
        ASSERT_TRUE(a.connected());
        ASSERT_TRUE(b.connected());
        a.send(f + large + f + f);
        b.send(f + f + large + f);
        expect_version(a, 1, "A 1");
        const std::size_t a_left = start_large(a);
        expect_version(b, 1, "B 1");
        expect_version(b, 1, "B 2");
        const std::size_t b_left = start_large(b);

        c.write_version(tree, dir, 2);
        end_large(a, a_left);
        expect_version(a, 2, "A 3");
        expect_version(a, 2, "A 4");

        c.write_version(tree, dir, 3);
        end_large(b, b_left);
        expect_version(b, 3, "B 4");
    }
}

std::size_t deleted_files_held(pid_t pid) {
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(fds.c_str());
    if (d == nullptr) return 0;
    std::size_t n = 0;
    while (dirent* e = ::readdir(d)) {
        char target[4096];
        ssize_t len = ::readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (len <= 0) continue;
        std::string t(target, static_cast<std::size_t>(len));
        if (t.find("(deleted)") != std::string::npos) ++n;
    }
    ::closedir(d);
    return n;
}

// A kept descriptor is closed about a second after its last use, so a
// deleted file does not stay pinned by the server.
TEST_F(FileCache, DeletedFileIsLetGoSoon) {
    write_with_mtime(tree, ".", "gone.txt", "bye\n", first_mtime);
    RawClient conn(server->port());
    conn.send(request_for("/gone.txt"));
    ASSERT_EQ(parse_answer(conn.read_response()).status, 200);
    ASSERT_EQ(::unlink((tree.path() + "/gone.txt").c_str()), 0);
    EXPECT_TRUE([&] {
        for (int i = 0; i < 100; ++i) {
            if (deleted_files_held(server->pid()) == 0) return true;
            ::usleep(50000);
        }
        return false;
    }());
    // The connection itself stays open and served.
    conn.send(request_for("/gone.txt"));
    EXPECT_EQ(parse_answer(conn.read_response()).status, 404);
}

// Out of descriptors: the kept ones are given up first, so the open that
// needs one succeeds instead of failing.
TEST(FileCacheLimits, KeptDescriptorsGoFirstWhenTheLimitIsReached) {
    TempDir tree;
    for (const char* name : {"a.txt", "b.txt", "c.txt"})
        write_with_mtime(tree, ".", name, std::string("file ") + name[0] + "\n", first_mtime);
    ServerOptions o;
    o.root = tree.path();
    o.loops = 1;
    // The listener, the loop's epoll and eventfd and the connection below
    // (one of them in the number the start-up pipe gives back), and two
    // more: once two files are kept, each new one needs the kept ones given
    // up. The first file also leaves room for reading the media types.
    o.extra_open_files = 5;
    TestServer server(o);
    ASSERT_GT(server.port(), 0);
    RawClient conn(server.port());
    for (const char* name : {"/a.txt", "/b.txt", "/c.txt", "/a.txt", "/b.txt", "/c.txt"}) {
        SCOPED_TRACE(name);
        conn.send(request_for(name));
        Answer a = parse_answer(conn.read_response());
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, std::string("file ") + name[1] + "\n");
    }
}

bool system_file_types_txt_as_text_plain() {
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string type;
        std::string ext;
        if (!(fields >> type) || type != "text/plain") continue;
        while (fields >> ext) {
            if (ext == "txt") return true;
        }
    }
    return false;
}

// The system's media types are read before the first request, so one that
// finds no descriptor to spare still gets them. The bytes would sniff as
// application/octet-stream.
TEST(FileCacheLimits, MediaTypesAreKnownWhenTheFirstRequestHasNoDescriptorToSpare) {
    if (!system_file_types_txt_as_text_plain()) {
        GTEST_SKIP() << "/etc/mime.types does not list txt";
    }
    TempDir tree;
    tree.write("a.txt", std::string("\x00\x01\x02", 3));
    ServerOptions o;
    o.root = tree.path();
    o.loops = 1;
    // The listener, the loop's epoll and eventfd, an idle connection that
    // takes the number a request may keep spare, the connection and the file.
    o.extra_open_files = 5;
    TestServer server(o);
    ASSERT_GT(server.port(), 0);
    RawClient idle(server.port());
    idle.send(request_for("/missing"));
    EXPECT_EQ(parse_answer(idle.read_response()).status, 404);
    RawClient conn(server.port());
    conn.send(request_for("/a.txt"));
    const std::string response = conn.read_response();
    EXPECT_NE(response.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos)
        << response;
}

}  // namespace
