#pragma once
// HeaderMap: header names mapped to ordered lists of values.
//
// All keys and values live in one byte store and the fields are offsets into
// it, so a map that is cleared and refilled for the next request on the same
// pooled exchange allocates nothing once it has grown to its working size.
// Keys are compared byte for byte: callers store and look up canonical names
// (see canonical_header_key); a name that is not a token is stored as received.
//
// A head parser builds a field in place: it appends the bytes of the line it
// is reading behind the stored fields (the pending bytes), trims and
// canonicalises them there, and commits the key and value as ranges of them,
// so a field's bytes are held once, whatever the size of the head.
//
//   store:  | committed fields ...        | pending line (not yet a field) |
//                                         ^ pending_begin_
//
// A field is its key and its value side by side (the colon and the blanks
// between them are dropped on commit), indexed by an 8-byte slot: a head of
// short lines then costs little more than the bytes it carried. A field whose
// key or value is 65535 bytes or more does not fit the slot's lengths; its
// slot names an entry of a side list that holds its extent in full, and its
// bytes stay where the parser put them.

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/byte_store.hpp"
#include "http/char_classes.hpp"

namespace http {

class HeaderMap {
public:
    struct Field {
        std::string_view key;
        std::string_view value;
    };

    // Appends value to the list under key, after the values already there.
    // Not while bytes are pending. Inline so that the check of a name the
    // server writes itself (a literal) is made by the compiler.
    void add(std::string_view key, std::string_view value) {
        odd_names_ = odd_names_ || key.empty() || !is_token(key);
        append_field(key, value);
    }
    // Replaces every value under key by this one value.
    void set(std::string_view key, std::string_view value) {
        remove(key);
        add(key, value);
    }
    // Removes the key and all its values.
    void remove(std::string_view key) {
        if (may_hold(key)) remove_found(key);
    }
    void clear();
    // Exchanges the fields and the memory of two maps.
    void swap(HeaderMap& other) noexcept {
        store_.swap(other.store_);
        slots_.swap(other.slots_);
        long_fields_.swap(other.long_fields_);
        std::swap(pending_begin_, other.pending_begin_);
        std::swap(key_bits_, other.key_bits_);
        std::swap(key_lengths_, other.key_lengths_);
        std::swap(odd_names_, other.odd_names_);
    }

    // The lookups test the filters inline: the server asks for a dozen
    // names per request that it knows at compile time, most of them absent,
    // and for such a name the test folds to two bit tests and no call.
    bool contains(std::string_view key) const { return may_hold(key) && contains_found(key); }
    // Number of values (field lines) under key.
    std::size_t count(std::string_view key) const { return may_hold(key) ? count_found(key) : 0; }
    // The first value under key, or the empty text.
    std::string_view first_value(std::string_view key) const {
        return may_hold(key) ? first_value_found(key) : std::string_view{};
    }
    bool empty() const { return slots_.empty(); }
    // Number of stored values over all keys.
    std::size_t size() const { return slots_.size() / sizeof(Slot); }
    // The i-th stored value in order of arrival, with its key.
    Field field(std::size_t i) const {
        const Slot& s = slots()[i];
        return {key_of(s), value_of(s)};
    }

    // Calls fn(value) for every value under key, in stored order.
    template <class Fn>
    void for_each_value(std::string_view key, Fn&& fn) const {
        if (!may_hold(key)) return;
        for (const Slot& s : slots()) {
            if (is_key(s, key)) fn(value_of(s));
        }
    }

    // True when every name stored since the last clear() is a non-empty
    // token, so that a check of the names can be skipped.
    bool names_are_tokens() const { return !odd_names_; }

    // Bytes held by the map's storage (for pools that drop oversized records).
    std::size_t retained_bytes() const {
        return store_.capacity() + slots_.capacity() + long_fields_.capacity();
    }

    // The records the fields are kept in: equal records hold the same
    // fields in the same order (see HeadMemo).
    std::string_view stored_bytes() const { return store_.view(); }
    std::string_view slot_bytes() const { return slots_.view(); }
    std::string_view long_field_bytes() const { return long_fields_.view(); }

    // Distinct keys in ascending byte order (the order they go on the wire).
    void sorted_keys(std::vector<std::string_view>& out) const;

    // --- building a field in place ---------------------------------------
    // The pending bytes: appended, trimmed or dropped by the parser, which
    // may also rewrite them in place (canonicalising a name).
    void append_pending(std::string_view bytes) { store_.append(bytes); }
    std::size_t pending_size() const { return store_.size() - pending_begin_; }
    std::span<char> pending() { return {store_.data() + pending_begin_, pending_size()}; }
    void truncate_pending(std::size_t n) { store_.truncate(pending_begin_ + n); }
    // Makes pending()[key_at, key_at + key_len) the key and
    // pending()[value_at, end) the value of a new field; no bytes are pending
    // afterwards.
    // token_name: the key is made of token characters only (the parser
    // knows from the pass that found the colon).
    void commit_pending(std::size_t key_len, std::size_t value_at, bool token_name) {
        odd_names_ = odd_names_ || !token_name;
        const std::size_t value_len = pending_size() - value_at;
        char* const field = store_.data() + pending_begin_;
        if (key_len >= long_length || value_len >= long_length) {
            push_long({pending_begin_, static_cast<std::uint32_t>(key_len),
                       pending_begin_ + static_cast<std::uint32_t>(value_at),
                       static_cast<std::uint32_t>(value_len)});
            pending_begin_ = static_cast<std::uint32_t>(store_.size());
            return;
        }
        move_down(field + key_len, field + value_at, value_len);
        store_.truncate(pending_begin_ + key_len + value_len);
        push_slot({pending_begin_, static_cast<std::uint16_t>(key_len),
                   static_cast<std::uint16_t>(value_len)},
                  std::string_view(field, key_len));
        pending_begin_ = static_cast<std::uint32_t>(store_.size());
    }

private:
    // Lengths from this one on are kept in the side list.
    static constexpr std::size_t long_length = 0xFFFF;
    struct Slot {
        std::uint32_t begin;               // where the key begins; the value follows it
        std::uint16_t key_len, value_len;  // long_length: begin is an index of long_fields_
    };
    static_assert(sizeof(Slot) == 8);
    struct LongField {
        std::uint32_t key_off, key_len, value_off, value_len;
    };
    std::span<const Slot> slots() const {
        return {reinterpret_cast<const Slot*>(slots_.data()), size()};
    }
    LongField long_field(const Slot& s) const {
        LongField f{};
        std::memcpy(&f, long_fields_.data() + std::size_t{s.begin} * sizeof f, sizeof f);
        return f;
    }
    std::string_view key_of(const Slot& s) const {
        if (s.key_len == long_length) {
            const LongField f = long_field(s);
            return {store_.data() + f.key_off, f.key_len};
        }
        return {store_.data() + s.begin, s.key_len};
    }
    std::string_view value_of(const Slot& s) const {
        if (s.key_len == long_length) {
            const LongField f = long_field(s);
            return {store_.data() + f.value_off, f.value_len};
        }
        return {store_.data() + s.begin + s.key_len, s.value_len};
    }
    // The length and the first byte tell most keys apart; the names the
    // server looks up are short, and their bytes are compared here rather
    // than by a library call.
    bool is_key(const Slot& s, std::string_view key) const {
        if (s.key_len == long_length) return key_of(s) == key;
        if (s.key_len != key.size()) return false;
        const char* const stored = store_.data() + s.begin;
        if (key.size() > 24) return std::memcmp(stored, key.data(), key.size()) == 0;
        for (std::size_t i = 0; i < key.size(); ++i) {
            if (stored[i] != key[i]) return false;
        }
        return true;
    }
    // Moves n bytes from `from` to `to`, at or below it (the bytes may
    // overlap). A value is mostly a few dozen bytes moved down by the two of
    // ": ": every load comes before the store that could overwrite it, so
    // the move needs no call.
    static void move_down(char* to, const char* from, std::size_t n) {
        if (to == from) return;
        if (n <= 16) {
            if (n >= 8) {
                std::uint64_t head = 0, last = 0;
                std::memcpy(&head, from, 8);
                std::memcpy(&last, from + n - 8, 8);
                std::memcpy(to, &head, 8);
                std::memcpy(to + n - 8, &last, 8);
            } else if (n >= 4) {
                std::uint32_t head = 0, last = 0;
                std::memcpy(&head, from, 4);
                std::memcpy(&last, from + n - 4, 4);
                std::memcpy(to, &head, 4);
                std::memcpy(to + n - 4, &last, 4);
            } else {
                for (std::size_t i = 0; i < n; ++i)
                    to[i] = from[i];
            }
            return;
        }
        if (n > 256) {
            std::memmove(to, from, n);
            return;
        }
        char last[16];
        std::memcpy(last, from + n - 16, 16);
        for (std::size_t i = 0; i + 16 < n; i += 16) {
            char chunk[16];
            std::memcpy(chunk, from + i, 16);
            std::memcpy(to + i, chunk, 16);
        }
        std::memcpy(to + n - 16, last, 16);
    }
    static constexpr bool is_token(std::string_view key) {
        for (char c : key) {
            if (!is_token_char(c)) return false;
        }
        return true;
    }
    void append_field(std::string_view key, std::string_view value);
    // The scans behind the filters.
    void remove_found(std::string_view key);
    bool contains_found(std::string_view key) const;
    std::size_t count_found(std::string_view key) const;
    std::string_view first_value_found(std::string_view key) const;

    void push_long(const LongField& f);
    void push_slot(const Slot& s, std::string_view key) {
        slots_.append(std::string_view(reinterpret_cast<const char*>(&s), sizeof s));
        key_bits_ |= key_bit(key);
        key_lengths_ |= length_bit(key.size());
    }
    // Two filters: one bit per key hash and one per key length. A lookup of a
    // key whose bit is clear in either need not scan a head of thousands of
    // fields. The hash takes the length and the outer bytes only: a flood of
    // names numbered inside ("X100000", "X100001", ...) then sets a few bits
    // and leaves a lookup of "Trailer" out, though it has their length; a
    // flood that varies every byte fills the bits, and each lookup scans, as
    // without a filter. Bits are never cleared by remove; a collision only
    // costs the scan it would have cost anyway.
    static constexpr std::uint64_t key_bit(std::string_view key) {
        std::uint32_t h = static_cast<std::uint32_t>(key.size()) * 0x9E3779B1U;
        if (!key.empty()) {
            h ^= static_cast<unsigned char>(key.front()) * 0x85EBCA77U;
            h ^= static_cast<unsigned char>(key.back()) * 0xC2B2AE3DU;
        }
        return std::uint64_t{1} << (h >> 26);
    }
    static constexpr std::uint64_t length_bit(std::size_t len) {
        return std::uint64_t{1} << (len < 63 ? len : 63);
    }
    bool may_hold(std::string_view key) const {
        return (key_bits_ & key_bit(key)) != 0 && (key_lengths_ & length_bit(key.size())) != 0;
    }

    common::ByteStore store_;
    common::ByteStore slots_;        // Slot records, in order of arrival
    common::ByteStore long_fields_;  // LongField records
    std::uint32_t pending_begin_ = 0;
    std::uint64_t key_bits_ = 0;
    std::uint64_t key_lengths_ = 0;
    bool odd_names_ = false;
};

}  // namespace http
