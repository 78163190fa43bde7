/*
 * Lends out one kept listing per thread: find reuses it, keep replaces it, and each non-empty Use
 * counts in users_ until released.
 */
#include "fileserver/shared_listing.hpp"

#include <utility>

namespace fileserver {

SharedListing::Use SharedListing::find(std::string_view path, const FileIdentity& identity,
                                       std::optional<common::LoopInstant> moment) {
    if (!moment || !moment->is_before(read_) || path != path_ || !(identity == identity_)) {
        return {};
    }
    return Use(this);
}

SharedListing::Use SharedListing::keep(std::string_view path, const FileIdentity& identity,
                                       common::LoopInstant read, DirectoryEntries& entries) {
    // Live Uses refer to entries_ itself, so replacing it would change a page still being written.
    if (users_ > 0 || entries.bytes() > capacity) return {};
    path_.assign(path);
    identity_ = identity;
    read_ = read;
    entries_ = std::move(entries);
    return Use(this);
}

SharedListing& loop_shared_listing() {
    thread_local SharedListing listing;
    return listing;
}

}  // namespace fileserver
