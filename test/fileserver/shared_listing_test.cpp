/*
 * Checks when a directory listing that has already been read may answer a later request, and when
 * a new one may take its place. Entries go in through keep() with a path, a directory identity and
 * the instant of the read; find() gives them back through a Use, which tests false when nothing
 * fits. A Use still held keeps the stored entries from being replaced, so the order in which the
 * tests take and drop them matters. The instants are taken in turn on one thread, which is what
 * orders them.
 */
#include "fileserver/shared_listing.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/loop_instant.hpp"

namespace fileserver {
namespace {

using common::LoopInstant;

// The baseline that the cases copy and then alter; the octal mode 040755 marks a directory.
FileIdentity directory_identity() {
    FileIdentity id;
    id.dev = 8;
    id.ino = 1234;
    id.mode = 040755;
    id.size = 4096;
    id.mtime_sec = 1609556645;
    id.ctime_sec = 1609556645;
    return id;
}

DirectoryEntries entries_of(std::initializer_list<std::string_view> names) {
    DirectoryEntries e;
    for (std::string_view n : names)
        e.add(n);
    return e;
}

// Kept entries answer a request only for the same path, the same directory
// as the request's own open found it, and a moment before the read.
TEST(SharedListing, SharedOnlyWithRequestsForTheSameDirectoryBeforeTheRead) {
    // These three must be taken in this order: the cases rest on before < read < after.
    const LoopInstant before = LoopInstant::after_socket_read();
    const LoopInstant read = LoopInstant::before_check();
    const LoopInstant after = LoopInstant::after_socket_read();
    // Left empty on purpose: a request without a moment gets nothing, even for the same directory.
    const std::optional<LoopInstant> with_body;

    // Each variant differs from the baseline in one field, so a failing case points to the
    // comparison that broke.
    FileIdentity renamed_over = directory_identity();
    renamed_over.ino = 99;
    FileIdentity changed = directory_identity();
    changed.ctime_nsec = 1;
    FileIdentity grown = directory_identity();
    grown.size = 8192;
    FileIdentity modified = directory_identity();
    modified.mtime_nsec = 1;

    struct Case {
        const char* what;
        std::string path;
        FileIdentity identity;
        std::optional<LoopInstant> moment;
        bool shared;
    };
    const Case cases[] = {
        {"same directory, moment before the read", "/www/d", directory_identity(), before, true},
        {"moment at the read", "/www/d", directory_identity(), read, false},
        {"moment after the read", "/www/d", directory_identity(), after, false},
        {"a request whose body may still come", "/www/d", directory_identity(), with_body, false},
        {"another path to the same directory", "/www/./d", directory_identity(), before, false},
        {"another directory at the path", "/www/d", renamed_over, before, false},
        {"its status changed", "/www/d", changed, before, false},
        {"its size changed", "/www/d", grown, before, false},
        {"its contents changed", "/www/d", modified, before, false},
    };

    SharedListing listing;
    {
        // The Use that keep() returns ends with the assertion and e with the block, so the finds
        // below rely on what the listing itself holds.
        DirectoryEntries e = entries_of({"a", "b"});
        ASSERT_TRUE(listing.keep("/www/d", directory_identity(), read, e));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SharedListing::Use use = listing.find(c.path, c.identity, c.moment);
        EXPECT_EQ(static_cast<bool>(use), c.shared);
        if (use) {
            ASSERT_EQ(use.entries().size(), 2u);
            EXPECT_EQ(use.entries()[1].name, "b");
        }
    }
}

// Nothing kept answers nobody; entries still written from are not replaced,
// and a listing too large to keep is not kept.
TEST(SharedListing, KeepsOneListingOfBoundedSizeThatNoWriterStillUses) {
    SharedListing listing;
    const LoopInstant early = LoopInstant::after_socket_read();
    EXPECT_FALSE(listing.find("/www/d", FileIdentity{}, early));

    const LoopInstant first_read = LoopInstant::before_check();
    DirectoryEntries first = entries_of({"one"});
    // Held on purpose: while it lives, the keep() for /www/e below is refused, though find() still
    // shares /www/d.
    SharedListing::Use writing = listing.keep("/www/d", directory_identity(), first_read, first);
    ASSERT_TRUE(writing);

    DirectoryEntries second = entries_of({"two"});
    EXPECT_FALSE(listing.keep("/www/e", directory_identity(), LoopInstant::before_check(), second));
    EXPECT_EQ(second[0].name, "two");  // left with the caller, whole
    EXPECT_TRUE(listing.find("/www/d", directory_identity(), early));

    // Letting go of the last Use is what allows the next keep() to replace /www/d.
    writing = {};
    const LoopInstant second_read = LoopInstant::before_check();
    ASSERT_TRUE(listing.keep("/www/e", directory_identity(), second_read, second));
    EXPECT_FALSE(listing.find("/www/d", directory_identity(), early));
    EXPECT_EQ(listing.find("/www/e", directory_identity(), early).entries()[0].name, "two");

    DirectoryEntries huge;
    const std::string name(200, 'n');
    // Stops at the first entry that takes the total past capacity; the appended index makes the
    // names differ.
    while (huge.bytes() <= SharedListing::capacity)
        huge.add(name + std::to_string(huge.size()));
    EXPECT_FALSE(listing.keep("/www/h", directory_identity(), LoopInstant::before_check(), huge));
    EXPECT_FALSE(listing.find("/www/h", directory_identity(), early));
    // A refused listing leaves the one kept before it in place.
    EXPECT_TRUE(listing.find("/www/e", directory_identity(), early));
}

}  // namespace
}  // namespace fileserver
