#include "fileserver/document_root.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "support/test_server.hpp"

namespace fileserver {
namespace {

TEST(DocumentRoot, JoinsTheCleanedNameBelowTheRoot) {
    struct Case {
        const char* root;
        const char* name;
        const char* path;
    };
    const Case cases[] = {
        {"", "/", "."},
        {"", "/docs/a.txt", "docs/a.txt"},
        {"/srv/www", "/../../etc/passwd", "/srv/www/etc/passwd"},
        {"/srv/www/", "/", "/srv/www"},
        {"/srv/www/", "/x/../a.txt", "/srv/www/a.txt"},
        {"/srv/www", "/a//b/./c/../d", "/srv/www/a/b/d"},
        {"/srv/www", "/index.html/", "/srv/www/index.html"},
        {"rel", "a\\b:c", "rel/a\\b:c"},
        {"../up", "/..", "../up"},
        // Clean names below clean and unclean roots.
        {"/srv/www", "/a/b.txt", "/srv/www/a/b.txt"},
        {"/srv/www", "/", "/srv/www"},
        {"/", "/a", "/a"},
        {"/", "/", "/"},
        {".", "/a", "a"},
        {".", "/", "."},
        {"", "/a.txt", "a.txt"},
        {"../up", "/a", "../up/a"},
        {"/srv//www/.", "/a", "/srv/www/a"},
        {"./rel/", "/a", "rel/a"},
    };
    // One string written over by every case, as a loop reuses its own.
    std::string reused = "/a/path/longer/than/any/of/the/cases/leaves/behind";
    for (const Case& c : cases) {
        EXPECT_EQ(DocumentRoot(c.root).full_path(c.name), c.path) << c.root << " " << c.name;
        DocumentRoot(c.root).full_path_into(c.name, reused);
        EXPECT_EQ(reused, c.path) << c.root << " " << c.name;
    }
}

TEST(DocumentRoot, OpenFailuresMapToTheirAnswers) {
    testing_support::TempDir dir;
    dir.write("file.txt", "x");
    dir.mkdir("sub");
    struct Case {
        int err;
        std::string path;
        OpenErrorClass kind;
    };
    const Case cases[] = {
        {ENOENT, dir.path() + "/missing", OpenErrorClass::NotExist},
        {EACCES, dir.path() + "/file.txt", OpenErrorClass::Permission},
        {EPERM, dir.path() + "/file.txt", OpenErrorClass::Permission},
        // A component that is a regular file: not-exist, found by the walk.
        {ENOTDIR, dir.path() + "/file.txt/extra", OpenErrorClass::NotExist},
        // Short of descriptors, memory or I/O: an existing file or directory,
        // or a missing one, keeps the failure (a 500, never a 404 for a file
        // that is there) ...
        {EMFILE, dir.path() + "/file.txt", OpenErrorClass::Other},
        {ENFILE, dir.path() + "/file.txt", OpenErrorClass::Other},
        {ENOMEM, dir.path() + "/file.txt", OpenErrorClass::Other},
        {EIO, dir.path() + "/file.txt", OpenErrorClass::Other},
        {EMFILE, dir.path() + "/sub", OpenErrorClass::Other},
        {EMFILE, dir.path() + "/missing", OpenErrorClass::Other},
        // ... but a regular file inside the path still proves it can't exist.
        {EMFILE, dir.path() + "/file.txt/extra", OpenErrorClass::NotExist},
        {ENOMEM, dir.path() + "/file.txt/sub/extra", OpenErrorClass::NotExist},
        // Any other failure on an existing non-directory: the walk reaches
        // the file itself and calls it not-exist.
        {ENXIO, dir.path() + "/file.txt", OpenErrorClass::NotExist},
        // A prefix that cannot be queried keeps the open failure.
        {ELOOP, dir.path() + "/nothing/here", OpenErrorClass::Other},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(map_open_error(c.err, c.path).kind, c.kind) << c.err << " " << c.path;
    }
    EXPECT_EQ(error_to_status({ENOENT, OpenErrorClass::NotExist}).code, 404);
    EXPECT_EQ(error_to_status({EACCES, OpenErrorClass::Permission}).message, "403 Forbidden");
    EXPECT_EQ(error_to_status({ELOOP, OpenErrorClass::Other}).message, "500 Internal Server Error");
}

TEST(DocumentRoot, BaseNameIsTheLastNonEmptyComponent) {
    EXPECT_EQ(base_name("/srv/www/index.html"), "index.html");
    EXPECT_EQ(base_name("docs/"), "docs");
    EXPECT_EQ(base_name("."), ".");
    EXPECT_EQ(base_name("/"), "/");
}

}  // namespace
}  // namespace fileserver
