/*
 * Holds the out-of-line half of the map: appending a field's bytes and its slot record, and the
 * linear scans that run once the inline filters let a key through. Each scan walks the slots in
 * arrival order and reads keys and values back from the byte store.
 */
#include "http/header_map.hpp"

#include <algorithm>

#include <cstring>
#include "http/char_classes.hpp"

namespace http {

void HeaderMap::append_field(std::string_view key, std::string_view value) {
    const auto begin = static_cast<std::uint32_t>(store_.size());
    store_.append(key);
    store_.append(value);
    // Nothing is pending after an add, so the next parsed line starts behind this field.
    pending_begin_ = static_cast<std::uint32_t>(store_.size());
    if (key.size() >= long_length || value.size() >= long_length) {
        push_long({begin, static_cast<std::uint32_t>(key.size()),
                   begin + static_cast<std::uint32_t>(key.size()),
                   static_cast<std::uint32_t>(value.size())});
        return;
    }
    push_slot(
        {begin, static_cast<std::uint16_t>(key.size()), static_cast<std::uint16_t>(value.size())},
        {store_.data() + begin, key.size()});
}

// Both slot lengths get the marker even if one part is short, since readers test key_len alone: a
// 4-byte key with a 70000-byte value gives {index, 65535, 65535}, and the true lengths sit in the
// side list.
void HeaderMap::push_long(const LongField& f) {
    const auto index = static_cast<std::uint32_t>(long_fields_.size() / sizeof f);
    long_fields_.append(std::string_view(reinterpret_cast<const char*>(&f), sizeof f));
    push_slot(
        {index, static_cast<std::uint16_t>(long_length), static_cast<std::uint16_t>(long_length)},
        {store_.data() + f.key_off, f.key_len});
}

// Drops only slots, keeping the others in order; store bytes and side-list entries stay until
// clear(), so the remaining offsets and indexes hold.
void HeaderMap::remove_found(std::string_view key) {
    auto* first = reinterpret_cast<Slot*>(slots_.data());
    Slot* last =
        std::remove_if(first, first + size(), [&](const Slot& s) { return is_key(s, key); });
    slots_.truncate(static_cast<std::size_t>(last - first) * sizeof(Slot));
}

void HeaderMap::clear() {
    store_.clear();
    slots_.clear();
    long_fields_.clear();
    pending_begin_ = 0;
    key_bits_ = 0;
    key_lengths_ = 0;
    odd_names_ = false;
}

bool HeaderMap::contains_found(std::string_view key) const {
    const auto s = slots();
    return std::any_of(s.begin(), s.end(), [&](const Slot& x) { return is_key(x, key); });
}

std::size_t HeaderMap::count_found(std::string_view key) const {
    const auto s = slots();
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [&](const Slot& x) { return is_key(x, key); }));
}

std::string_view HeaderMap::first_value_found(std::string_view key) const {
    for (const Slot& s : slots()) {
        if (is_key(s, key)) return value_of(s);
    }
    // A stored empty value looks the same as an absent key here; contains() tells them apart.
    return {};
}

void HeaderMap::sorted_keys(std::vector<std::string_view>& out) const {
    out.clear();
    for (const Slot& s : slots()) {
        std::string_view k = key_of(s);
        // The views point into the store, so they are good only while the map is unchanged.
        if (std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
    }
    // string_view comparison is char_traits<char>::compare, which compares as
    // unsigned char: plain byte order.
    std::sort(out.begin(), out.end());
}

}  // namespace http
