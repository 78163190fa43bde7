#include "http/header_map.hpp"

#include <algorithm>
#include <cstring>

namespace http {

std::uint64_t HeaderMap::key_bit(std::string_view key) {
    // Length and the bytes that tell the usual names apart; any collision
    // only costs the scan it would have cost anyway.
    std::uint32_t h = static_cast<std::uint32_t>(key.size()) * 0x9E3779B1U;
    if (!key.empty()) {
        h ^= static_cast<unsigned char>(key.front()) * 0x85EBCA77U;
        h ^= static_cast<unsigned char>(key.back()) * 0xC2B2AE3DU;
        h ^= static_cast<unsigned char>(key[key.size() / 2]) * 0x27D4EB2FU;
    }
    return std::uint64_t{1} << (h >> 26);
}

void HeaderMap::push_slot(const Slot& s) {
    slots_.append(std::string_view(reinterpret_cast<const char*>(&s), sizeof s));
    key_bits_ |= key_bit(key_of(s));
}

void HeaderMap::add(std::string_view key, std::string_view value) {
    Slot slot{};
    slot.key_off = static_cast<std::uint32_t>(store_.size());
    slot.key_len = static_cast<std::uint32_t>(key.size());
    store_.append(key);
    slot.value_off = static_cast<std::uint32_t>(store_.size());
    slot.value_len = static_cast<std::uint32_t>(value.size());
    store_.append(value);
    pending_begin_ = static_cast<std::uint32_t>(store_.size());
    push_slot(slot);
}

void HeaderMap::commit_pending(std::size_t key_len, std::size_t value_at) {
    Slot slot{};
    slot.key_off = pending_begin_;
    slot.key_len = static_cast<std::uint32_t>(key_len);
    slot.value_off = pending_begin_ + static_cast<std::uint32_t>(value_at);
    slot.value_len = static_cast<std::uint32_t>(pending_size() - value_at);
    pending_begin_ = static_cast<std::uint32_t>(store_.size());
    push_slot(slot);
}

void HeaderMap::set(std::string_view key, std::string_view value) {
    remove(key);
    add(key, value);
}

void HeaderMap::remove(std::string_view key) {
    if (!may_hold(key)) return;
    auto* first = reinterpret_cast<Slot*>(slots_.data());
    Slot* last =
        std::remove_if(first, first + size(), [&](const Slot& s) { return key_of(s) == key; });
    slots_.truncate(static_cast<std::size_t>(last - first) * sizeof(Slot));
}

void HeaderMap::clear() {
    store_.clear();
    slots_.clear();
    pending_begin_ = 0;
    key_bits_ = 0;
}

bool HeaderMap::contains(std::string_view key) const {
    if (!may_hold(key)) return false;
    const auto s = slots();
    return std::any_of(s.begin(), s.end(), [&](const Slot& x) { return key_of(x) == key; });
}

std::size_t HeaderMap::count(std::string_view key) const {
    if (!may_hold(key)) return 0;
    const auto s = slots();
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [&](const Slot& x) { return key_of(x) == key; }));
}

std::string_view HeaderMap::first_value(std::string_view key) const {
    if (!may_hold(key)) return {};
    for (const Slot& s : slots()) {
        if (key_of(s) == key) return value_of(s);
    }
    return {};
}

HeaderMap::Field HeaderMap::field(std::size_t i) const {
    const Slot& s = slots()[i];
    return {key_of(s), value_of(s)};
}

void HeaderMap::sorted_keys(std::vector<std::string_view>& out) const {
    out.clear();
    for (const Slot& s : slots()) {
        std::string_view k = key_of(s);
        if (std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
    }
    // string_view comparison is char_traits<char>::compare, which compares as
    // unsigned char: plain byte order.
    std::sort(out.begin(), out.end());
}

}  // namespace http
