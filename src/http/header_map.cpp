/*
 * Keeps header fields as offset and length slots over one shared byte string, so slots stay right
 * when the string reallocates. Lookups scan the slots in arrival order and hand out views into
 * that string, which hold only until the map next changes. Removal drops slots but leaves their
 * bytes in place until clear().
 */
#include "http/header_map.hpp"

#include <algorithm>

namespace http {

std::uint32_t HeaderMap::append(std::string_view bytes) {
    auto off = static_cast<std::uint32_t>(store_.size());
    store_.append(bytes);
    return off;
}

// Neither argument may view this map's own store, since appending key can reallocate it before
// value is copied. On an empty store, "Host" and "a.b" give the slot 0, 4, 4, 3.
void HeaderMap::add(std::string_view key, std::string_view value) {
    Slot slot{};
    slot.key_off = append(key);
    slot.key_len = static_cast<std::uint32_t>(key.size());
    slot.value_off = append(value);
    slot.value_len = static_cast<std::uint32_t>(value.size());
    fields_.push_back(slot);
}

// A replaced field moves to the end of the arrival order.
void HeaderMap::set(std::string_view key, std::string_view value) {
    remove(key);
    add(key, value);
}

void HeaderMap::remove(std::string_view key) {
    std::erase_if(fields_, [&](const Slot& s) { return key_of(s) == key; });
}

void HeaderMap::clear() {
    store_.clear();
    fields_.clear();
}

bool HeaderMap::contains(std::string_view key) const {
    return std::any_of(fields_.begin(), fields_.end(),
                       [&](const Slot& s) { return key_of(s) == key; });
}

std::size_t HeaderMap::count(std::string_view key) const {
    return static_cast<std::size_t>(std::count_if(fields_.begin(), fields_.end(),
                                                  [&](const Slot& s) { return key_of(s) == key; }));
}

std::string_view HeaderMap::first_value(std::string_view key) const {
    for (const Slot& s : fields_) {
        if (key_of(s) == key) return value_of(s);
    }
    return {};
}

HeaderMap::Field HeaderMap::field(std::size_t i) const {
    // The index is not checked, so i must be below size().
    const Slot& s = fields_[i];
    return {key_of(s), value_of(s)};
}

void HeaderMap::sorted_keys(std::vector<std::string_view>& out) const {
    out.clear();
    for (const Slot& s : fields_) {
        std::string_view k = key_of(s);
        if (std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
    }
    // string_view comparison is char_traits<char>::compare, which compares as
    // unsigned char: plain byte order.
    std::sort(out.begin(), out.end());
}

}  // namespace http
