#include "fileserver/directory_listing.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace fileserver {
namespace {

std::string page_of(const DirectoryEntries& entries) {
    std::string page(listing_page_open);
    for (std::size_t i = 0; i < entries.size(); ++i)
        append_listing_line(page, entries[i]);
    page.append(listing_page_close);
    return page;
}

std::vector<std::pair<std::string, bool>> names_and_kinds(const DirectoryEntries& v) {
    std::vector<std::pair<std::string, bool>> out;
    for (std::size_t i = 0; i < v.size(); ++i)
        out.emplace_back(v[i].name, v[i].is_directory);
    return out;
}

std::vector<std::string> names_of(const DirectoryEntries& v) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < v.size(); ++i)
        out.emplace_back(v[i].name);
    return out;
}

TEST(DirectoryListingLine, EscapesHrefAndLinkTextOfEachEntry) {
    struct Case {
        std::string name;
        bool is_directory;
        std::string href;
        std::string text;
    };
    const Case cases[] = {
        {"my dir", true, "my%20dir/", "my dir/"},
        {"a&b<c>.txt", false, "a&b%3Cc%3E.txt", "a&amp;b&lt;c&gt;.txt"},
        // A colon in the first segment would make the href a URI scheme.
        {"x:y", false, "./x:y", "x:y"},
        {"x:y", true, "./x:y/", "x:y/"},
        {"a:b:c", false, "./a:b:c", "a:b:c"},
        // Only the whole path "*" stays unescaped.
        {"*", false, "*", "*"},
        {"*", true, "%2A/", "*/"},
        {"a*", false, "a%2A", "a*"},
        {"?#%", false, "%3F%23%25", "?#%"},
        {"\xC3\xA9", false, "%C3%A9", "\xC3\xA9"},
        {"it's \"q\"", false, "it%27s%20%22q%22", "it&#39;s &#34;q&#34;"},
        // Not UTF-8: encoded in the href, raw in the text.
        {"\xFF\xFE\x01", false, "%FF%FE%01", "\xFF\xFE\x01"},
        {".hidden", false, ".hidden", ".hidden"},
        {"sub", true, "sub/", "sub/"},
    };
    for (const Case& c : cases) {
        std::string line;
        append_listing_line(line, DirectoryEntry{c.name, c.is_directory});
        EXPECT_EQ(line, "<a href=\"" + c.href + "\">" + c.text + "</a>\n")
            << "name " << testing::PrintToString(c.name) << (c.is_directory ? " (directory)" : "");
    }
}

TEST(DirectoryListingLine, AppendsAfterExistingBytes) {
    std::string out = "<pre>\n";
    append_listing_line(out, DirectoryEntry{"a", false});
    append_listing_line(out, DirectoryEntry{"b", true});
    EXPECT_EQ(out, "<pre>\n<a href=\"a\">a</a>\n<a href=\"b/\">b/</a>\n");
}

TEST(DirectoryListingSort, OrdersByBareNameInUnsignedByteOrder) {
    struct Case {
        std::vector<DirectoryEntry> input;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        // The directory sorts as "a", not "a/" (which would follow "a-b" and "a.txt").
        {{{"a.txt", false}, {"a", true}, {"a-b", false}}, {"a", "a-b", "a.txt"}},
        {{{"a", false}, {"B", false}}, {"B", "a"}},
        {{{"ab", false}, {"a", false}}, {"a", "ab"}},
        // Bytes 0x80 and up are above every ASCII byte, not negative.
        {{{"\xC3\xA9", false}, {"z", false}, {"Z", false}, {"~", false}},
         {"Z", "z", "~", "\xC3\xA9"}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        DirectoryEntries entries;
        for (const DirectoryEntry& e : c.input)
            entries.add(e.name, e.is_directory);
        entries.sort_by_name();
        EXPECT_EQ(names_of(entries), c.expected);
    }
}

TEST(ListingPieces, CutWhereALineByLineBodyBufferWouldSend) {
    struct Case {
        std::size_t held, line;
        LinePieces expected;
    };
    constexpr std::size_t buffer = 100;
    const Case cases[] = {
        {0, 40, {0, 0, 40}},
        {60, 40, {0, 0, 100}},      // fills the buffer exactly: held until the next line
        {100, 1, {100, 0, 1}},      // the full buffer goes as the next line arrives
        {70, 40, {100, 0, 10}},     // filled up and sent, the rest held
        {0, 101, {101, 0, 0}},      // too long for an empty buffer: one piece of its own
        {30, 171, {100, 101, 0}},   // the rest after filling up is too long as well
        {30, 170, {100, 0, 100}},   // the rest fits exactly
        {100, 250, {100, 250, 0}},  // after a full buffer, a long line goes whole
    };
    for (const Case& c : cases) {
        const LinePieces got = cut_after_line(c.held, c.line, buffer);
        EXPECT_EQ(std::tie(got.first, got.second, got.held),
                  std::tie(c.expected.first, c.expected.second, c.expected.held))
            << "held " << c.held << ", line " << c.line;
    }
}

class DirectoryRead : public testing::Test {
public:
    void SetUp() override {
        std::string templ = testing::TempDir() + "listing-XXXXXX";
        ASSERT_NE(::mkdtemp(templ.data()), nullptr) << std::strerror(errno);
        root_ = templ;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    std::string path(const std::string& rel) const { return root_ + "/" + rel; }
    void make_file(const std::string& rel) const {
        const int fd = ::open(path(rel).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << rel << ": " << std::strerror(errno);
        ::close(fd);
    }
    void make_dir(const std::string& rel) const {
        ASSERT_EQ(::mkdir(path(rel).c_str(), 0755), 0) << rel << ": " << std::strerror(errno);
    }
    void make_symlink(const std::string& target, const std::string& rel) const {
        ASSERT_EQ(::symlink(target.c_str(), path(rel).c_str()), 0) << std::strerror(errno);
    }
    // The descriptor stays open until the test ends.
    int open_dir(const std::string& p) {
        const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
        EXPECT_GE(fd, 0) << p << ": " << std::strerror(errno);
        fds_.push_back(fd);
        return fd;
    }
    ~DirectoryRead() override {
        for (int fd : fds_)
            ::close(fd);
    }

    std::string root_;
    std::vector<int> fds_;
};

TEST_F(DirectoryRead, EmptyDirectoryGivesNoEntriesAndTheBarePage) {
    DirectoryEntries entries;
    EXPECT_EQ(read_directory_entries(open_dir(root_), root_, entries), std::nullopt);
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(page_of(entries), "<pre>\n</pre>\n");
}

TEST_F(DirectoryRead, KeepsHiddenNamesAndTakesKindsFromLstat) {
    make_dir("sub");
    make_file(".hidden");
    make_file("plain");
    make_symlink("sub", "to_sub");
    make_symlink("nowhere", "dangling");

    DirectoryEntries entries;
    ASSERT_EQ(read_directory_entries(open_dir(root_), root_, entries), std::nullopt);
    entries.sort_by_name();
    EXPECT_EQ(names_and_kinds(entries), (std::vector<std::pair<std::string, bool>>{
                                            {".hidden", false},
                                            {"dangling", false},
                                            {"plain", false},
                                            {"sub", true},
                                            {"to_sub", false},
                                        }));
    EXPECT_EQ(page_of(entries),
              "<pre>\n"
              "<a href=\".hidden\">.hidden</a>\n"
              "<a href=\"dangling\">dangling</a>\n"
              "<a href=\"plain\">plain</a>\n"
              "<a href=\"sub/\">sub/</a>\n"
              "<a href=\"to_sub\">to_sub</a>\n"
              "</pre>\n");
}

TEST_F(DirectoryRead, CollectsNamesOverManyReads) {
    // About 200 KB of records: several getdents64 calls, with records split
    // at every buffer boundary the kernel chooses.
    constexpr int count = 3000;
    std::vector<std::string> expected;
    for (int i = 0; i < count; ++i) {
        std::string name = "entry-" + std::to_string(100000 + i) + std::string(40, 'x');
        make_file(name);
        expected.push_back(std::move(name));
    }
    DirectoryEntries entries;
    ASSERT_EQ(read_directory_entries(open_dir(root_), root_, entries), std::nullopt);
    entries.sort_by_name();
    EXPECT_EQ(names_of(entries), expected);
}

TEST_F(DirectoryRead, EmptyPathQueriesRelativeToTheWorkingDirectory) {
    make_file("here");
    const std::filesystem::path saved = std::filesystem::current_path();
    ASSERT_EQ(::chdir(root_.c_str()), 0);
    DirectoryEntries entries;
    const auto err = read_directory_entries(open_dir("."), "", entries);
    ASSERT_EQ(::chdir(saved.c_str()), 0);
    EXPECT_EQ(err, std::nullopt);
    // Querying "/here" instead of "./here" would drop the entry as vanished.
    EXPECT_EQ(names_and_kinds(entries),
              (std::vector<std::pair<std::string, bool>>{{"here", false}}));
}

TEST_F(DirectoryRead, SkipsEntriesThatVanishBeforeTheirQuery) {
    // Names come from the descriptor, queries go through the path: reading
    // "old" while querying under "new", which lacks two of the names, is what
    // a listing sees when those entries are deleted between the two steps.
    make_dir("old");
    make_dir("new");
    for (const char* n : {"gone1", "kept", "gone2"})
        make_file(std::string("old/") + n);
    make_dir("new/kept");

    DirectoryEntries entries;
    EXPECT_EQ(read_directory_entries(open_dir(path("old")), path("new"), entries), std::nullopt);
    EXPECT_EQ(names_and_kinds(entries),
              (std::vector<std::pair<std::string, bool>>{{"kept", true}}));
}

TEST_F(DirectoryRead, PathThatLeadsElsewhereSinceTheOpenIsQueriedThroughThePath) {
    // Names come from the open directory; kinds, and whether an entry still
    // exists, from the path, walked at the query: here it leads to a new
    // directory, where "kept" is a directory and "gone" does not exist.
    struct Case {
        const char* what;
        void (*change)(const DirectoryRead&);
    };
    const Case cases[] = {
        {"renamed and replaced",
         [](const DirectoryRead& t) {
             ASSERT_EQ(::rename(t.path("d").c_str(), t.path("d-old").c_str()), 0);
             t.make_dir("d");
             t.make_dir("d/kept");
         }},
        {"symbolic link on the path retargeted",
         [](const DirectoryRead& t) {
             t.make_dir("other");
             t.make_dir("other/kept");
             ASSERT_EQ(::unlink(t.path("link").c_str()), 0);
             t.make_symlink("other", "link");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(root_);
        ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
        make_dir("d");
        make_file("d/kept");
        make_file("d/gone");
        make_symlink("d", "link");
        const std::string opened_by = std::string(c.what).starts_with("symbolic") ? "link" : "d";
        const int fd = open_dir(path(opened_by));
        c.change(*this);
        DirectoryEntries entries;
        EXPECT_EQ(read_directory_entries(fd, path(opened_by), entries), std::nullopt);
        EXPECT_EQ(names_and_kinds(entries),
                  (std::vector<std::pair<std::string, bool>>{{"kept", true}}));
    }
}

TEST_F(DirectoryRead, JoinedPathOfPathMaxBytesOrMoreFails) {
    // A directory whose path is a little under PATH_MAX: lstat refuses a
    // joined path of PATH_MAX bytes or more, whatever the descriptor allows.
    std::string deep = root_;
    while (deep.size() < PATH_MAX - 200) {
        deep += "/" + std::string(100, 'd');
        ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0) << std::strerror(errno);
    }
    const int fd = open_dir(deep);
    struct Case {
        std::size_t joined_length;
        bool fails;
    };
    for (const Case c : {Case{PATH_MAX - 1, false}, Case{PATH_MAX, true}}) {
        const std::string name(c.joined_length - deep.size() - 1, 'n');
        const std::string entry = deep + "/" + name;
        const int file = ::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(file, 0) << std::strerror(errno);
        ::close(file);
        ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
        DirectoryEntries entries;
        const auto err = read_directory_entries(fd, deep, entries);
        if (c.fails) {
            EXPECT_EQ(err, "lstat " + entry + ": file name too long");
        } else {
            EXPECT_EQ(err, std::nullopt);
            EXPECT_EQ(names_of(entries), std::vector<std::string>{name});
        }
        ASSERT_EQ(::unlinkat(fd, name.c_str(), 0), 0);
    }
}

TEST_F(DirectoryRead, OtherQueryFailuresStopWithTheLstatText) {
    make_file("x");
    make_symlink("loop", "loop");
    DirectoryEntries entries;
    EXPECT_EQ(read_directory_entries(open_dir(root_), path("loop"), entries),
              "lstat " + path("loop") + "/x: too many levels of symbolic links");
}

TEST_F(DirectoryRead, ReadFailureGivesTheReaddirentText) {
    make_file("f");
    const int fd = ::open(path("f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    fds_.push_back(fd);
    DirectoryEntries entries;
    EXPECT_EQ(read_directory_entries(fd, path("f"), entries), "readdirent: not a directory");
    EXPECT_TRUE(entries.empty());
}

// Runs fn in a child that is not root (uid and gid 65534 when the test runs as
// root) and returns what it wrote to the pipe, or nullopt when the child could
// not become an ordinary user.
template <class Fn>
std::optional<std::string> run_unprivileged(Fn fn) {
    int p[2];
    if (::pipe(p) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(p[0]);
        int status = 0;
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            status = 2;
        } else {
            const std::string text = fn();
            if (::write(p[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
                status = 1;
            }
        }
        ::_exit(status);
    }
    ::close(p[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<std::size_t>(n));
    ::close(p[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 2) return std::nullopt;
    return text;
}

TEST_F(DirectoryRead, UnsearchableDirectoryFailsOnItsFirstEntry) {
    make_dir("locked");
    make_file("locked/entry");
    make_dir("locked-empty");
    if (::geteuid() == 0) {
        // The child runs as 65534 and must reach and own these.
        ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
        for (const char* rel : {"locked", "locked/entry", "locked-empty"}) {
            ASSERT_EQ(::chown(path(rel).c_str(), 65534, 65534), 0) << std::strerror(errno);
        }
    }
    const std::string locked = path("locked");
    const std::string locked_empty = path("locked-empty");

    const auto report = run_unprivileged([&]() -> std::string {
        std::string out;
        // Readable but not searchable: the names can be read, every lstat fails.
        const int fd = ::open(locked.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
        const int empty_fd = ::open(locked_empty.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
        if (fd < 0 || empty_fd < 0 || ::chdir(locked.c_str()) != 0) return "setup failed";
        if (::fchmod(fd, 0600) != 0 || ::fchmod(empty_fd, 0600) != 0) return "chmod failed";
        DirectoryEntries entries;
        out += read_directory_entries(fd, locked, entries).value_or("no error") + "\n";
        // The working directory is the locked one, so "." cannot be searched either.
        entries.clear();
        if (::lseek(fd, 0, SEEK_SET) != 0) return "rewind failed";
        out += read_directory_entries(fd, "", entries).value_or("no error") + "\n";
        // No entries, no queries, no failure.
        entries.clear();
        out += read_directory_entries(empty_fd, locked_empty, entries).value_or("no error") + "\n";
        ::fchmod(fd, 0755);
        ::fchmod(empty_fd, 0755);
        return out;
    });
    if (!report) GTEST_SKIP() << "cannot run a child as an ordinary user";
    EXPECT_EQ(*report, "lstat " + locked + "/entry: permission denied\n" +
                           "lstat ./entry: permission denied\n" + "no error\n");
}

TEST_F(DirectoryRead, AncestorThatLosesSearchPermissionAfterTheOpenFailsTheQuery) {
    make_dir("above");
    make_dir("above/dir");
    make_file("above/dir/entry");
    if (::geteuid() == 0) {
        ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
        for (const char* rel : {"above", "above/dir", "above/dir/entry"}) {
            ASSERT_EQ(::chown(path(rel).c_str(), 65534, 65534), 0) << std::strerror(errno);
        }
    }
    const std::string above = path("above");
    const std::string dir = path("above/dir");
    const auto report = run_unprivileged([&]() -> std::string {
        const int fd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
        if (fd < 0) return "setup failed";
        // The open directory keeps its permissions; the one above it may no
        // longer be searched, so lstat of the joined path fails.
        if (::chmod(above.c_str(), 0600) != 0) return "chmod failed";
        DirectoryEntries entries;
        std::string out = read_directory_entries(fd, dir, entries).value_or("no error");
        ::chmod(above.c_str(), 0755);
        return out;
    });
    if (!report) GTEST_SKIP() << "cannot run a child as an ordinary user";
    EXPECT_EQ(*report, "lstat " + dir + "/entry: permission denied");
}

}  // namespace
}  // namespace fileserver
