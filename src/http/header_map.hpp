#pragma once
// HeaderMap: header names mapped to ordered lists of values.
//
// All keys and values live in one byte store and the fields are offsets into
// it, so a map that is cleared and refilled for the next request on the same
// pooled exchange allocates nothing once it has grown to its working size.
// Keys are compared byte for byte: callers store and look up canonical names
// (see canonical_header_key); a name that is not a token is stored as received.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace http {

class HeaderMap {
public:
    struct Field {
        std::string_view key;
        std::string_view value;
    };

    // Appends value to the list under key, after the values already there.
    void add(std::string_view key, std::string_view value);
    // Replaces every value under key by this one value.
    void set(std::string_view key, std::string_view value);
    // Removes the key and all its values.
    void remove(std::string_view key);
    void clear();

    bool contains(std::string_view key) const;
    // Number of values (field lines) under key.
    std::size_t count(std::string_view key) const;
    // The first value under key, or the empty text.
    std::string_view first_value(std::string_view key) const;
    bool empty() const { return fields_.empty(); }
    // Number of stored values over all keys.
    std::size_t size() const { return fields_.size(); }
    // The i-th stored value in order of arrival, with its key.
    Field field(std::size_t i) const;

    // Calls fn(value) for every value under key, in stored order.
    template <class Fn>
    void for_each_value(std::string_view key, Fn&& fn) const {
        for (const Slot& s : fields_) {
            if (key_of(s) == key) fn(value_of(s));
        }
    }

    // Bytes held by the map's storage (for pools that drop oversized records).
    std::size_t retained_bytes() const {
        return store_.capacity() + fields_.capacity() * sizeof(Slot);
    }

    // Distinct keys in ascending byte order (the order they go on the wire).
    void sorted_keys(std::vector<std::string_view>& out) const;

private:
    struct Slot {
        std::uint32_t key_off, key_len, value_off, value_len;
    };
    std::string_view key_of(const Slot& s) const { return {store_.data() + s.key_off, s.key_len}; }
    std::string_view value_of(const Slot& s) const {
        return {store_.data() + s.value_off, s.value_len};
    }
    std::uint32_t append(std::string_view bytes);

    std::string store_;
    std::vector<Slot> fields_;
};

}  // namespace http
