#pragma once
// SharedListing: the sorted entries of the last directory one loop thread
// listed, with what their status queries said, given again to requests for
// the same directory whose moment is before that directory read was made.
// Such a request could have been answered by that very read, so no client
// can tell; the requests a loop reads together thus share one read of a
// directory and its status queries, as they share a small file's read
// (SmallFileReads).
//
// One listing per loop thread, and only one of at most `capacity` bytes.
// It is kept for the path it was read by and the directory's identity as
// the request's own open found it, so a directory replaced or changed since
// the read is read anew. While a request still writes a page from it (its
// answer may wait for the socket), it is not replaced: a read for another
// directory goes unshared instead.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/loop_instant.hpp"
#include "fileserver/directory_listing.hpp"
#include "fileserver/file_lease.hpp"

namespace fileserver {

class SharedListing {
public:
    // Names and per-entry records together; a directory of about 4,000
    // entries with names of ordinary length fits.
    static constexpr std::size_t capacity = std::size_t{256} * 1024;

    // A request's hold on the kept entries; empty when there are none.
    class Use {
    public:
        Use() = default;
        explicit Use(SharedListing* owner) : owner_(owner) { ++owner_->users_; }
        Use(Use&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
        Use& operator=(Use&& o) noexcept {
            if (this != &o) {
                release();
                owner_ = std::exchange(o.owner_, nullptr);
            }
            return *this;
        }
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        ~Use() { release(); }
        explicit operator bool() const { return owner_ != nullptr; }
        const DirectoryEntries& entries() const { return owner_->entries_; }

    private:
        void release() {
            if (owner_ != nullptr) --owner_->users_;
            owner_ = nullptr;
        }
        SharedListing* owner_ = nullptr;
    };

    // The kept entries, when they were read by path from the directory of
    // this identity after the request's moment (none: it shares nothing).
    Use find(std::string_view path, const FileIdentity& identity,
             std::optional<common::LoopInstant> moment);

    // Keeps entries (sorted, read after the instant read) in place of what
    // was kept, taking them over; empty, entries left with the caller as
    // they were, when they are too large or the kept ones are in use.
    Use keep(std::string_view path, const FileIdentity& identity, common::LoopInstant read,
             DirectoryEntries& entries);

private:
    std::string path_;
    FileIdentity identity_;
    // Taken before the directory read.
    common::LoopInstant read_ = common::LoopInstant::beginning();
    DirectoryEntries entries_;
    int users_ = 0;
};

// The listing of the calling thread.
SharedListing& loop_shared_listing();

}  // namespace fileserver
