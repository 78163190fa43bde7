#include "fileserver/directory_listing.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fileserver {
namespace {

std::string page_of(const std::vector<DirectoryEntry>& entries) {
    std::string page(listing_page_open);
    for (const DirectoryEntry& e : entries)
        append_listing_line(page, e);
    page.append(listing_page_close);
    return page;
}

std::vector<std::pair<std::string, bool>> names_and_kinds(const std::vector<DirectoryEntry>& v) {
    std::vector<std::pair<std::string, bool>> out;
    for (const DirectoryEntry& e : v)
        out.emplace_back(e.name, e.is_directory);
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
        std::vector<DirectoryEntry> entries = c.input;
        sort_directory_entries(entries);
        std::vector<std::string> names;
        for (const DirectoryEntry& e : entries)
            names.push_back(e.name);
        EXPECT_EQ(names, c.expected);
    }
}

class DirectoryRead : public testing::Test {
protected:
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
    std::vector<DirectoryEntry> entries;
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

    std::vector<DirectoryEntry> entries;
    ASSERT_EQ(read_directory_entries(open_dir(root_), root_, entries), std::nullopt);
    sort_directory_entries(entries);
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
    std::vector<DirectoryEntry> entries;
    ASSERT_EQ(read_directory_entries(open_dir(root_), root_, entries), std::nullopt);
    sort_directory_entries(entries);
    std::vector<std::string> names;
    for (const DirectoryEntry& e : entries)
        names.push_back(e.name);
    EXPECT_EQ(names, expected);
}

TEST_F(DirectoryRead, EmptyPathQueriesRelativeToTheWorkingDirectory) {
    make_file("here");
    const std::filesystem::path saved = std::filesystem::current_path();
    ASSERT_EQ(::chdir(root_.c_str()), 0);
    std::vector<DirectoryEntry> entries;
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

    std::vector<DirectoryEntry> entries;
    EXPECT_EQ(read_directory_entries(open_dir(path("old")), path("new"), entries), std::nullopt);
    EXPECT_EQ(names_and_kinds(entries),
              (std::vector<std::pair<std::string, bool>>{{"kept", true}}));
}

TEST_F(DirectoryRead, OtherQueryFailuresStopWithTheLstatText) {
    make_file("x");
    make_symlink("loop", "loop");
    std::vector<DirectoryEntry> entries;
    EXPECT_EQ(read_directory_entries(open_dir(root_), path("loop"), entries),
              "lstat " + path("loop") + "/x: too many levels of symbolic links");
}

TEST_F(DirectoryRead, ReadFailureGivesTheReaddirentText) {
    make_file("f");
    const int fd = ::open(path("f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    fds_.push_back(fd);
    std::vector<DirectoryEntry> entries;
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
        std::vector<DirectoryEntry> entries;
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

}  // namespace
}  // namespace fileserver
