#pragma once
// SmallFileReads: the bytes of the last small read from a kept file on one
// loop thread, given again to requests for the same bytes of the same kept
// file whose moment is before that read was made. Such a request
// could have been answered by that very read, so no client can tell; the
// requests a loop reads together thus share one read of a small file, as
// they share its status query (OpenFileCache).
//
// One buffer per loop thread. While a request still copies from it (its
// answer may wait for the socket), it is not overwritten: a read for
// another file or part goes unshared instead.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "common/loop_instant.hpp"

namespace fileserver {

class SmallFileReads {
public:
    // As large as the bodies the response reads rather than sends by
    // sendfile (up to 32 KiB), so every read body of a kept file can be
    // shared.
    static constexpr std::size_t capacity = 32768;

    // A request's hold on the shared bytes; empty when there are none.
    class Use {
    public:
        Use() = default;
        Use(SmallFileReads* owner, std::string_view bytes) : owner_(owner), bytes_(bytes) {
            ++owner_->users_;
        }
        Use(Use&& o) noexcept : owner_(o.owner_), bytes_(o.bytes_) { o.owner_ = nullptr; }
        Use& operator=(Use&&) = delete;
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        ~Use() {
            if (owner_ != nullptr) --owner_->users_;
        }
        std::string_view bytes() const { return bytes_; }

    private:
        SmallFileReads* owner_ = nullptr;
        std::string_view bytes_;
    };

    // The count bytes at offset of the kept file file_id (open as fd), for a
    // request of that moment (none: it shares nothing): the bytes read last
    // when they are those and were read after the moment, else read now and
    // kept. Empty when count is 0 or over capacity, when the read
    // fails or comes short, and when the buffer is in use.
    Use read(std::uint64_t file_id, int fd, std::int64_t offset, std::size_t count,
             std::optional<common::LoopInstant> moment);

private:
    std::unique_ptr<char[]> buffer_;
    std::uint64_t file_id_ = 0;  // 0: nothing held
    std::int64_t offset_ = 0;
    std::size_t length_ = 0;
    // Taken before the read.
    common::LoopInstant read_ = common::LoopInstant::beginning();
    int users_ = 0;
};

// The reads of the calling thread.
SmallFileReads& loop_small_file_reads();

}  // namespace fileserver
