#include "fileserver/media_types.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fileserver {
namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kPlain = "text/plain; charset=utf-8";

TEST(MediaTypes, FileExtensionIsTheSuffixFromTheLastDotOfTheLastElement) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"archive.tar.gz", ".gz"}, {".profile", ".profile"}, {"notes.", "."}, {"README", ""},
        {"dir.d/file", ""},        {"dir.d/f.TXT", ".TXT"},  {"", ""},
    };
    for (const auto& [name, extension] : cases) {
        EXPECT_EQ(file_extension(name), extension) << name;
    }
}

TEST(MediaTypes, BuiltInRowsMatchAnyLetterCase) {
    const MimeTypeTable table;
    EXPECT_EQ(table.lookup(".html"), kHtml);
    EXPECT_EQ(table.lookup(".HTML"), kHtml);
    EXPECT_EQ(table.lookup(".Html"), kHtml);
    EXPECT_EQ(table.lookup(".wasm"), "application/wasm");
    // Only system files know these.
    EXPECT_EQ(table.lookup(".jpeg"), "");
    EXPECT_EQ(table.lookup(".txt"), "");
    EXPECT_EQ(table.lookup("."), "");
    EXPECT_EQ(table.lookup(""), "");
}

// Each type field is registered for ".x" after "image/x-old x": an invalid
// field leaves image/x-old in force, a text type that cannot take the
// charset replaces it with the empty text.
struct TypeFieldCase {
    std::string_view field;
    std::string_view stored;
};

constexpr std::string_view kKept = "image/x-old";

const TypeFieldCase kTypeFields[] = {
    // Non-text types are stored as written.
    {"Image/PNG", "Image/PNG"},
    {"application", "application"},
    {"application/x#y", "application/x#y"},
    {"image/png;a=1", "image/png;a=1"},
    {"image/png;A=\"q;\\\"x\"", "image/png;A=\"q;\\\"x\""},
    {"image/png;a=1;", "image/png;a=1;"},
    {"image/png;", "image/png;"},
    {"image/png;title*0=a;title*1=b", "image/png;title*0=a;title*1=b"},
    {"image/png;title*=utf-8''%41", "image/png;title*=utf-8''%41"},
    // Invalid fields register nothing.
    {"image/", kKept},
    {"/png", kKept},
    {"image/png/x", kKept},
    {"ima(ge/png", kKept},
    {"image/png;;", kKept},
    {"image/png;a=1;;", kKept},
    {"image/png;a", kKept},
    {"image/png;a=", kKept},
    {"image/png;=1", kKept},
    {"image/png;a=1b\"", kKept},
    {"image/png;a=\"open", kKept},
    {"image/png;a=1;a=1", kKept},
    {"image/png;a=1;A=2", kKept},
    // Text types: lower-cased and completed, or stored as the empty text.
    {"text/plain", kPlain},
    {"text/X-Log", "text/x-log; charset=utf-8"},
    {"TEXT/plain", "TEXT/plain"},
    {"text/plain;charset=latin1", "text/plain;charset=latin1"},
    {"text/plain;CHARSET=latin1", "text/plain;CHARSET=latin1"},
    {"text/plain;charset*=utf-8''latin1", "text/plain;charset*=utf-8''latin1"},
    {"text/plain;charset*0=lat;charset*1=in1", "text/plain;charset*0=lat;charset*1=in1"},
    {"text/plain;", ""},
    {"text/x-foo;level=1", ""},
    {"text/plain;charset=\"\"", ""},
    {"text/plain;charset*=utf-8''", ""},
    {"text/plain;charset*0=\"\"", ""},
    {"text/plain;charset*=utf-8''%zz", ""},
    // A continuation without its first piece gives no charset, nor does a
    // value in a character set that cannot be read as bytes.
    {"text/plain;charset*1=latin1", ""},
    {"text/plain;charset*=iso-8859-1''latin1", ""},
};

TEST(MediaTypes, TypeFieldValidationAndCharsetCompletion) {
    for (const TypeFieldCase& c : kTypeFields) {
        MimeTypeTable table;
        table.load_line("image/x-old x");
        table.load_line(std::string(c.field) + " x");
        EXPECT_EQ(table.lookup(".x"), c.stored) << c.field;
    }
}

struct LineCase {
    std::string_view text;
    std::string_view extension;
    std::string_view expected;
};

const LineCase kLines[] = {
    {"image/jpeg jpeg jpg jpe", ".jpeg", "image/jpeg"},
    {"image/jpeg jpeg jpg jpe", ".jpe", "image/jpeg"},
    {"application/xml xml xsd", ".xml", "application/xml"},
    {"application/xml xml xsd", ".XML", "application/xml"},
    {"text/plain txt text # comment log", ".text", kPlain},
    {"text/plain txt text # comment log", ".log", ""},
    {"text/plain txt text #comment log", ".log", ""},
    {"# text/plain txt", ".txt", ""},
    {"#text/plain txt", ".txt", ""},
    {"text/plain", ".plain", ""},
    {"text/plain .txt", "..txt", kPlain},
    // Fields split at Unicode white space, so CRLF files and NBSP or
    // ideographic spaces separate too; a stray byte that is not UTF-8 does not.
    {"image/png\tpng\r", ".png", "image/png"},
    {"image/x-u\xC2\xA0nb\xE3\x80\x80wide\xC2\x85nel", ".wide", "image/x-u"},
    {"image/x-u\xC2\xA0nb\xE3\x80\x80wide\xC2\x85nel", ".nel", "image/x-u"},
    {"image/x-v ab\xA0yz", ".ab\xA0yz", "image/x-v"},
    {"image/x-v ab\xA0yz", ".ab", ""},
    {"\v\f image/x-w w", ".w", "image/x-w"},
    // Keys lower-case through Unicode.
    {"image/x-e \xC3\x89T\xC3\x89", ".\xC3\xA9t\xC3\xA9", "image/x-e"},
    // Later lines override earlier ones and the built-in rows; the exact key
    // beats the lower-cased one.
    {"image/x-a foo\nimage/x-b foo", ".foo", "image/x-b"},
    {"image/x-a FOO\nimage/x-b foo", ".FOO", "image/x-a"},
    {"image/x-a FOO\nimage/x-b foo", ".Foo", "image/x-b"},
    {"image/x-a FOO\nimage/x-b foo", ".foo", "image/x-b"},
    {"image/x-a html", ".HTML", "image/x-a"},
    // An empty stored type is still an exact hit and hides the lower-case one.
    {"text/x;y=1 FOO\nimage/x-a foo", ".FOO", ""},
    // The last line needs no line feed.
    {"image/x-a a\nimage/x-b b", ".b", "image/x-b"},
};

TEST(MediaTypes, LinesFieldsAndPrecedence) {
    for (const LineCase& c : kLines) {
        MimeTypeTable table;
        EXPECT_EQ(table.load_from_text(c.text), LoadResult::Complete);
        EXPECT_EQ(table.lookup(c.extension), c.expected) << c.text << " / " << c.extension;
    }
}

// "image/x-long " and an extension: a line of exactly length bytes.
std::string line_of(std::size_t length) {
    const std::string head = "image/x-long ";
    return head + std::string(length - head.size(), 'e');
}

TEST(MediaTypes, LineOverTheLimitEndsLoadingButKeepsEarlierEntries) {
    MimeTypeTable table;
    const std::string at_limit = line_of(kMaxMediaTypeLine);
    EXPECT_EQ(table.load_from_text("image/x-a a\n" + at_limit + "\nimage/x-b b\n" +
                                   line_of(kMaxMediaTypeLine + 1) + "\nimage/x-c c\n"),
              LoadResult::LineTooLong);
    EXPECT_EQ(table.lookup(".a"), "image/x-a");
    EXPECT_EQ(table.lookup("." + at_limit.substr(13)), "image/x-long");
    EXPECT_EQ(table.lookup(".b"), "image/x-b");
    EXPECT_EQ(table.lookup(".c"), "");

    MimeTypeTable unterminated;
    EXPECT_EQ(unterminated.load_from_text("image/x-a a\n" + line_of(kMaxMediaTypeLine + 1)),
              LoadResult::LineTooLong);
    EXPECT_EQ(unterminated.lookup(".a"), "image/x-a");
}

class MediaTypeFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "media_types_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& contents) {
        const std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary) << contents;
        return path;
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    LoadResult load(MimeTypeTable& table, const std::vector<std::string>& paths) {
        const std::vector<std::string_view> views(paths.begin(), paths.end());
        return table.load_files(views);
    }

    std::filesystem::path dir_;
};

TEST_F(MediaTypeFiles, EveryFileIsReadAndTheLaterOneWins) {
    const std::string first = write("first", "image/x-one both only-first\n");
    const std::string second = write("second", "image/x-two both\n");
    MimeTypeTable table;
    EXPECT_EQ(load(table, {first, path("missing"), second}), LoadResult::Complete);
    EXPECT_EQ(table.lookup(".both"), "image/x-two");
    EXPECT_EQ(table.lookup(".only-first"), "image/x-one");
}

TEST_F(MediaTypeFiles, DirectoryCountsAsReadErrorAndEndsLoading) {
    const std::string first = write("first", "image/x-one one");
    std::filesystem::create_directory(path("dir"));
    const std::string after = write("after", "image/x-two two\n");
    MimeTypeTable table;
    EXPECT_EQ(load(table, {first, path("dir"), after}), LoadResult::ReadError);
    EXPECT_EQ(table.lookup(".one"), "image/x-one");
    EXPECT_EQ(table.lookup(".two"), "");
}

TEST_F(MediaTypeFiles, LongLineEndsLoadingAcrossReads) {
    // Both long lines span several reads of the file.
    const std::string at_limit = line_of(kMaxMediaTypeLine);
    const std::string first =
        write("first", "image/x-a a\n" + at_limit + "\nimage/x-b b\n" +
                           line_of(kMaxMediaTypeLine + 1) + "\nimage/x-c c\n");
    const std::string after = write("after", "image/x-d d\n");
    MimeTypeTable table;
    EXPECT_EQ(load(table, {first, after}), LoadResult::LineTooLong);
    EXPECT_EQ(table.lookup("." + at_limit.substr(13)), "image/x-long");
    EXPECT_EQ(table.lookup(".b"), "image/x-b");
    EXPECT_EQ(table.lookup(".c"), "");
    EXPECT_EQ(table.lookup(".d"), "");
}

TEST(MediaTypes, ProcessWideTableHasTheBuiltInRows) {
    // Host files may refine these, but none drops the HTML type or invents an empty key.
    EXPECT_TRUE(lookup_media_type(".HTML").starts_with("text/html"));
    EXPECT_EQ(lookup_media_type(""), "");
}

TEST(MediaTypes, ProcessWideLookupsAnswerEachExtensionWhateverCameBefore) {
    MimeTypeTable same;
    (void)same.load_files(kSystemMediaTypeFiles);
    // Repeats, case variants, the empty extension, one too long to be
    // remembered and an unknown one, each after a different neighbour.
    for (std::string_view ext : {".html", ".html", ".HTML", ".htm", "", ".gif", ".html",
                                 ".no-such-type-here", ".gif", ".no-such-type-here", ".png"}) {
        EXPECT_EQ(lookup_media_type(ext), same.lookup(ext)) << ext;
    }
}

}  // namespace
}  // namespace fileserver
