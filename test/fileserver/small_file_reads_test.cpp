#include "fileserver/small_file_reads.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "common/loop_instant.hpp"

namespace fileserver {
namespace {

class SmallFileReadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/staticd-small-read-XXXXXX";
        fd = ::mkstemp(name);
        ASSERT_GE(fd, 0);
        ::unlink(name);
        rewrite("0123456789");
    }
    void TearDown() override { ::close(fd); }
    void rewrite(const std::string& content) const {
        ASSERT_EQ(::pwrite(fd, content.data(), content.size(), 0),
                  static_cast<ssize_t>(content.size()));
    }
    // A request whose bytes have all arrived now.
    static common::LoopInstant arrived_now() { return common::LoopInstant::after_socket_read(); }

    SmallFileReads reads;
    int fd = -1;
};

// A request that had arrived before a read gets that read's bytes, even
// when the file has changed since; a later one reads the file again.
TEST_F(SmallFileReadsTest, SharedOnlyWithRequestsThatArrivedBeforeTheRead) {
    const common::LoopInstant early = arrived_now();
    {
        SmallFileReads::Use first = reads.read(1, fd, 2, 4, arrived_now());
        EXPECT_EQ(first.bytes(), "2345");
    }
    rewrite("abcdefghij");
    {
        SmallFileReads::Use shared = reads.read(1, fd, 2, 4, early);
        EXPECT_EQ(shared.bytes(), "2345");
    }
    SmallFileReads::Use fresh = reads.read(1, fd, 2, 4, arrived_now());
    EXPECT_EQ(fresh.bytes(), "cdef");
}

// Another file, another part of it, or bytes the file no longer has are
// read anew (or not at all); a buffer still in use is not overwritten.
TEST_F(SmallFileReadsTest, OtherBytesAreReadAnewUnlessTheBufferIsInUse) {
    const common::LoopInstant early = arrived_now();
    { EXPECT_EQ(reads.read(1, fd, 0, 4, arrived_now()).bytes(), "0123"); }
    rewrite("abcdefghij");
    { EXPECT_EQ(reads.read(2, fd, 0, 4, early).bytes(), "abcd"); }
    { EXPECT_EQ(reads.read(2, fd, 1, 4, early).bytes(), "bcde"); }
    { EXPECT_EQ(reads.read(2, fd, 1, 3, early).bytes(), "bcd"); }
    { EXPECT_TRUE(reads.read(2, fd, 8, 4, arrived_now()).bytes().empty()); }
    { EXPECT_TRUE(reads.read(2, fd, 0, 0, arrived_now()).bytes().empty()); }
    {
        EXPECT_TRUE(
            reads.read(2, fd, 0, SmallFileReads::capacity + 1, arrived_now()).bytes().empty());
    }

    SmallFileReads::Use held = reads.read(3, fd, 0, 2, arrived_now());
    ASSERT_EQ(held.bytes(), "ab");
    rewrite("ABCDEFGHIJ");
    EXPECT_TRUE(reads.read(3, fd, 0, 3, arrived_now()).bytes().empty());
    EXPECT_EQ(held.bytes(), "ab");
    // Those that may share it still do.
    EXPECT_EQ(reads.read(3, fd, 0, 2, early).bytes(), "ab");
}

}  // namespace
}  // namespace fileserver
