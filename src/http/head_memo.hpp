#pragma once
// HeadMemo: the last response head a loop thread wrote, with everything it
// was made of, so that the next answer made of the same things is copied
// instead of sorted, trimmed and written again. A head is a pure function
// of the request's version, the status, the sent fields in their stored
// order and the fields the server adds (the date among them, so a memo
// lasts at most its second); the memo holds all of them, as bytes, and
// gives its head only to a description equal to them byte for byte.
//
// The sent fields are described by the map's own records (its store, its
// slots and its side list): equal records hold the same fields in the same
// order, so maps built differently may miss the memo, never wrongly hit it.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace http {

class HeadMemo {
public:
    static constexpr std::size_t part_count = 9;
    using Description = std::array<std::string_view, part_count>;
    // A head whose description and bytes together are more than this is
    // written anew each time rather than held for good by the loop.
    static constexpr std::size_t held_limit = 1024;

    // The head held for this description, or the empty text.
    std::string_view find(const Description& asked) const {
        if (head_.empty()) return {};
        const char* at = made_of_.data();
        for (std::size_t i = 0; i < part_count; ++i) {
            if (asked[i].size() != lengths_[i]) return {};
        }
        for (const std::string_view part : asked) {
            if (!part.empty() && std::memcmp(at, part.data(), part.size()) != 0) return {};
            at += part.size();
        }
        return head_;
    }
    // Keeps head as the answer to the description.
    void keep(const Description& asked, std::string_view head) {
        std::size_t total = head.size();
        for (const std::string_view part : asked)
            total += part.size();
        head_.clear();
        if (total > held_limit) return;
        made_of_.clear();
        for (std::size_t i = 0; i < part_count; ++i) {
            lengths_[i] = static_cast<std::uint32_t>(asked[i].size());
            made_of_.append(asked[i]);
        }
        head_.assign(head);
    }

private:
    std::array<std::uint32_t, part_count> lengths_{};
    std::string made_of_;
    std::string head_;
};

}  // namespace http
