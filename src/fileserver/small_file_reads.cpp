/*
 * Serves small positional reads from one buffer per thread: a matching request gets the held
 * bytes, another refills the buffer unless a Use is live, and an empty Use leaves the reading to
 * the caller.
 */
#include "fileserver/small_file_reads.hpp"

#include <unistd.h>

#include <cerrno>

#include "common/file_calls.hpp"

namespace fileserver {

SmallFileReads::Use SmallFileReads::read(std::uint64_t file_id, int fd, std::int64_t offset,
                                         std::size_t count,
                                         std::optional<common::LoopInstant> moment) {
    if (count == 0 || count > capacity) return {};
    const std::string_view held(buffer_.get(), length_);
    if (file_id_ == file_id && offset_ == offset && length_ == count && moment &&
        moment->is_before(read_)) {
        return Use(this, held);
    }
    if (users_ > 0) return {};
    if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(capacity);
    // Cleared before the first byte is overwritten, so a read that fails midway cannot leave the
    // old key matching mixed bytes.
    file_id_ = 0;
    const common::LoopInstant read = common::LoopInstant::before_check();
    std::size_t got = 0;
    while (got < count) {
        // A short read continues: after 6 of 10 bytes, the next asks for 4 at offset + 6.
        ssize_t n =
            common::read_at(fd, buffer_.get() + got, count - got, offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};  // failed, or the file ended sooner: the caller reads it itself
        got += static_cast<std::size_t>(n);
    }
    file_id_ = file_id;
    offset_ = offset;
    length_ = count;
    read_ = read;
    return Use(this, std::string_view(buffer_.get(), count));
}

SmallFileReads& loop_small_file_reads() {
    thread_local SmallFileReads reads;
    return reads;
}

}  // namespace fileserver
