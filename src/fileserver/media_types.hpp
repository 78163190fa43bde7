#pragma once
// Media types by file extension.
//
// The table starts from a small built-in set and is extended and overridden by
// the host's mime.types files ("type ext ext ..." lines). It keeps two
// indexes: one keyed by the extension as its source wrote it, one keyed by
// the lower-cased extension. A lookup tries the exact key first, so ".FOO"
// can keep its own type while ".foo" and ".Foo" share another.

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace fileserver {

// The suffix of name from its last "." that comes after the last "/", or the
// empty text when there is none: "a.tar.gz" -> ".gz", ".profile" -> ".profile",
// "notes." -> ".", "README" and "dir.d/file" -> "".
std::string_view file_extension(std::string_view name);

// The media type for extension from the process-wide table, or the empty text
// when none is known. The first call reads the system files below; concurrent
// first callers wait for that, later calls only read.
std::string_view lookup_media_type(std::string_view extension);

// Read in this order; a later file overrides an earlier one.
inline constexpr std::string_view kSystemMediaTypeFiles[] = {
    "/etc/mime.types",
    "/etc/apache2/mime.types",
    "/etc/apache/mime.types",
};

// A line longer than this (line feed not counted) ends loading.
inline constexpr std::size_t kMaxMediaTypeLine = 65535;

enum class LoadResult {
    Complete,
    // Loading stopped at this point; what was registered before stays.
    ReadError,
    LineTooLong,
};

class MimeTypeTable {
public:
    // Holds the built-in rows.
    MimeTypeTable();

    // Registers every extension of one mime.types line.
    void load_line(std::string_view line);
    // Feeds text as the contents of one file: lines split at line feeds, a
    // last line without one included. Stops before an over-long line.
    LoadResult load_from_text(std::string_view text);
    // Reads each file in turn; one that cannot be opened is skipped. Stops at
    // the first read error or over-long line: neither the rest of that file
    // nor the files after it are read.
    LoadResult load_files(std::span<const std::string_view> paths);

    // Registers extension (such as ".txt") with a type field as written in a
    // mime.types line. An invalid type registers nothing; a "text/" type
    // without a charset is completed with "; charset=utf-8", or stored as the
    // empty text when it cannot be completed.
    void register_extension(std::string_view extension, std::string_view type);

    // The exact entry for extension, even when empty; otherwise the entry for
    // its lower-case form; otherwise the empty text.
    std::string_view lookup(std::string_view extension) const;

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept {
            return std::hash<std::string_view>{}(s);
        }
    };
    using Index = std::unordered_map<std::string, std::string, Hash, std::equal_to<>>;

    void store(std::string_view extension, std::string_view type);
    LoadResult load_file(const std::string& path);

    Index exact_;
    Index lower_;
};

enum class MediaTypeSyntax {
    Invalid,
    Valid,
    // Valid, and its parameters give "charset" a non-empty value.
    ValidWithCharset,
};

// Checks a Content-Type value without white space, as the fields of a
// mime.types line are: a token or token "/" token (case-insensitive), then
// optional ";"-separated name=value parameters with token or quoted-string
// values, RFC 2231 continuations and extended values included. A single
// trailing ";" is tolerated; a malformed pair or a repeated name is not.
MediaTypeSyntax check_media_type(std::string_view type);

}  // namespace fileserver
