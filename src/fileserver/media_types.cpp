#include "fileserver/media_types.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <vector>

#include "common/escape.hpp"
#include "fileserver/unicode_case.hpp"

namespace fileserver {
namespace {

// Token characters: "!" to "~" except the separators ( ) < > @ , ; : \ " / [ ] ? =
constexpr std::array<bool, 256> kTokenChar = [] {
    std::array<bool, 256> t{};
    for (std::size_t c = '!'; c <= '~'; ++c)
        t[c] = true;
    for (char c : std::string_view("()<>@,;:\\\"/[]?="))
        t[static_cast<unsigned char>(c)] = false;
    return t;
}();

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!kTokenChar[static_cast<unsigned char>(c)]) return false;
    }
    return true;
}

std::size_t token_length(std::string_view s) {
    std::size_t n = 0;
    while (n < s.size() && kTokenChar[static_cast<unsigned char>(s[n])])
        ++n;
    return n;
}

void ascii_lower_in_place(std::string& s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
}

// True when lower-casing cannot change s, so s can serve as its own lower-case key.
bool is_lower_ascii(std::string_view s) {
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80 || (c >= 'A' && c <= 'Z')) return false;
    }
    return true;
}

struct Parameter {
    std::string name;  // lower-cased
    std::string value;
};

// A quoted-string at the start of s (which begins with a double quote):
// backslash takes the next byte literally. Sets *length to the bytes taken.
std::optional<std::string> quoted_string(std::string_view s, std::size_t* length) {
    std::string value;
    for (std::size_t i = 1; i < s.size(); ++i) {
        if (s[i] == '"') {
            *length = i + 1;
            return value;
        }
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        value.push_back(s[i]);
    }
    return std::nullopt;
}

// Parses ";name=value;name=value" into params. A single trailing ";" is
// allowed; anything else that is not a pair, or a name seen before, is not.
bool parse_parameters(std::string_view rest, std::vector<Parameter>& params) {
    while (!rest.empty()) {
        // rest starts with ";" here: the caller cuts at one, and every pair
        // must be followed by the end or one.
        if (rest == ";") return true;
        rest.remove_prefix(1);
        const std::size_t name_length = token_length(rest);
        if (name_length == 0 || name_length == rest.size() || rest[name_length] != '=') {
            return false;
        }
        Parameter p{std::string(rest.substr(0, name_length)), {}};
        ascii_lower_in_place(p.name);
        rest.remove_prefix(name_length + 1);
        std::size_t value_length = token_length(rest);
        if (value_length > 0) {
            p.value.assign(rest.substr(0, value_length));
        } else if (!rest.empty() && rest[0] == '"') {
            std::optional<std::string> v = quoted_string(rest, &value_length);
            if (!v) return false;
            p.value = std::move(*v);
        } else {
            return false;
        }
        rest.remove_prefix(value_length);
        if (!rest.empty() && rest[0] != ';') return false;
        for (const Parameter& seen : params) {
            if (seen.name == p.name) return false;
        }
        params.push_back(std::move(p));
    }
    return true;
}

std::optional<std::string> percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        if (i + 2 >= s.size()) return std::nullopt;
        const int hi = common::hex_digit_value(s[i + 1]), lo = common::hex_digit_value(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

// An RFC 2231 extended value, charset'language'percent-encoded-text. Only
// character sets whose bytes can be taken as they are give a value.
std::optional<std::string> decode_extended_value(std::string_view s) {
    const std::size_t q1 = s.find('\'');
    if (q1 == std::string_view::npos) return std::nullopt;
    const std::size_t q2 = s.find('\'', q1 + 1);
    if (q2 == std::string_view::npos) return std::nullopt;
    std::string charset(s.substr(0, q1));
    ascii_lower_in_place(charset);
    if (charset != "us-ascii" && charset != "utf-8") return std::nullopt;
    return percent_decode(s.substr(q2 + 1));
}

const Parameter* find_parameter(const std::vector<Parameter>& params, std::string_view name) {
    for (const Parameter& p : params) {
        if (p.name == name) return &p;
    }
    return nullptr;
}

// The value of parameter base after RFC 2231 assembly: base* (an extended
// value) wins over base*0, base*1, ... (continuations, each plain or, with a
// trailing "*", percent-encoded), which win over plain base.
std::optional<std::string> parameter_value(const std::vector<Parameter>& params,
                                           std::string_view base) {
    const std::string name(base);
    const Parameter* plain = find_parameter(params, name);
    if (const Parameter* extended = find_parameter(params, name + "*")) {
        if (std::optional<std::string> v = decode_extended_value(extended->value)) return v;
        // An extended value we cannot read leaves the plain one in force.
        if (plain) return plain->value;
        return std::nullopt;
    }
    std::string joined;
    bool any_piece = false;
    for (int n = 0;; ++n) {
        const std::string piece = name + "*" + std::to_string(n);
        if (const Parameter* p = find_parameter(params, piece)) {
            joined += p->value;
        } else if (const Parameter* e = find_parameter(params, piece + "*")) {
            // Only the first piece carries the charset'language' prefix; a
            // piece that does not decode adds nothing.
            std::optional<std::string> v =
                n == 0 ? decode_extended_value(e->value) : percent_decode(e->value);
            if (v) joined += *v;
        } else {
            break;
        }
        any_piece = true;
    }
    if (any_piece) return joined;
    if (plain) return plain->value;
    return std::nullopt;
}

// The type stored for a mime.types type field, or nullopt when the field is
// not a valid media type. A "text/" type without its own charset gets
// "; charset=utf-8", which only a bare "text/subtype" can take; any other such
// field stores the empty text, so its extensions are sniffed instead.
std::optional<std::string> stored_type(std::string_view type) {
    const MediaTypeSyntax syntax = check_media_type(type);
    if (syntax == MediaTypeSyntax::Invalid) return std::nullopt;
    constexpr std::string_view kText = "text/";
    if (!type.starts_with(kText) || syntax == MediaTypeSyntax::ValidWithCharset) {
        return std::string(type);
    }
    const std::string_view subtype = type.substr(kText.size());
    if (!is_token(subtype)) return std::string();
    std::string out(kText);
    out += subtype;
    ascii_lower_in_place(out);
    out += "; charset=utf-8";
    return out;
}

// The next field of line at or after *pos, advancing *pos past it; empty when
// none is left. Fields are separated by runs of Unicode white space.
std::string_view next_field(std::string_view line, std::size_t* pos) {
    std::size_t i = *pos;
    while (i < line.size()) {
        const std::size_t n = white_space_length(line.substr(i));
        if (n == 0) break;
        i += n;
    }
    const std::size_t start = i;
    while (i < line.size()) {
        const Utf8Char ch = decode_utf8(line.substr(i));
        if (ch.valid && is_white_space(ch.code_point)) break;
        i += ch.length;
    }
    *pos = i;
    return line.substr(start, i - start);
}

// Splits data into lines and loads each, carrying an unfinished last line in
// pending from one call to the next. False when a line outgrows the limit;
// nothing of that line is loaded.
bool feed_lines(MimeTypeTable& table, std::string& pending, std::string_view data) {
    while (!data.empty()) {
        const std::size_t lf = data.find('\n');
        const std::string_view piece = data.substr(0, lf);
        if (pending.size() + piece.size() > kMaxMediaTypeLine) return false;
        if (lf == std::string_view::npos) {
            pending.append(piece);
            return true;
        }
        if (pending.empty()) {
            table.load_line(piece);
        } else {
            pending.append(piece);
            table.load_line(pending);
            pending.clear();
        }
        data.remove_prefix(lf + 1);
    }
    return true;
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

const MimeTypeTable& system_table() {
    // The function-local static is the one-time guard: the first caller loads,
    // concurrent first callers block until it has finished, and every later
    // call only tests the guard, without a lock. Loading that ends early still
    // counts as done; nothing retries it.
    static const MimeTypeTable table = [] {
        MimeTypeTable t;
        t.load_files(kSystemMediaTypeFiles);
        return t;
    }();
    return table;
}

}  // namespace

std::string_view file_extension(std::string_view name) {
    for (std::size_t i = name.size(); i > 0; --i) {
        if (name[i - 1] == '/') break;
        if (name[i - 1] == '.') return name.substr(i - 1);
    }
    return {};
}

std::string_view lookup_media_type(std::string_view extension) {
    const MimeTypeTable& table = system_table();
    // The table no longer changes once loaded, and a site's requests mostly
    // name a few extensions: each thread remembers its last answer, for an
    // extension short enough to keep.
    struct LastLookup {
        char extension[16];
        std::size_t length = 0;
        bool valid = false;
        std::string_view type;
    };
    thread_local LastLookup last;
    if (last.valid && std::string_view(last.extension, last.length) == extension) {
        return last.type;
    }
    const std::string_view type = table.lookup(extension);
    if (extension.size() <= sizeof last.extension) {
        std::copy(extension.begin(), extension.end(), last.extension);
        last.length = extension.size();
        last.type = type;
        last.valid = true;
    }
    return type;
}

MediaTypeSyntax check_media_type(std::string_view type) {
    const std::size_t semicolon = type.find(';');
    const std::string base = to_lower_utf8(type.substr(0, semicolon));
    const std::size_t slash = base.find('/');
    if (!is_token(std::string_view(base).substr(0, slash))) return MediaTypeSyntax::Invalid;
    if (slash != std::string::npos && !is_token(std::string_view(base).substr(slash + 1))) {
        return MediaTypeSyntax::Invalid;
    }
    if (semicolon == std::string_view::npos) return MediaTypeSyntax::Valid;
    std::vector<Parameter> params;
    if (!parse_parameters(type.substr(semicolon), params)) return MediaTypeSyntax::Invalid;
    const std::optional<std::string> charset = parameter_value(params, "charset");
    return charset && !charset->empty() ? MediaTypeSyntax::ValidWithCharset
                                        : MediaTypeSyntax::Valid;
}

MimeTypeTable::MimeTypeTable() {
    // Keys are lower case already, so each row lands under the same key in both indexes.
    static constexpr std::pair<std::string_view, std::string_view> kBuiltIn[] = {
        {".css", "text/css; charset=utf-8"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".jpg", "image/jpeg"},
        {".js", "application/javascript"},
        {".wasm", "application/wasm"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".xml", "text/xml; charset=utf-8"},
    };
    for (const auto& [extension, type] : kBuiltIn)
        store(extension, type);
}

void MimeTypeTable::store(std::string_view extension, std::string_view type) {
    exact_.insert_or_assign(std::string(extension), std::string(type));
    lower_.insert_or_assign(to_lower_utf8(extension), std::string(type));
}

void MimeTypeTable::register_extension(std::string_view extension, std::string_view type) {
    if (std::optional<std::string> stored = stored_type(type)) store(extension, *stored);
}

void MimeTypeTable::load_line(std::string_view line) {
    std::size_t pos = 0;
    const std::string_view type = next_field(line, &pos);
    std::string_view field = next_field(line, &pos);
    // Only the first field being a comment voids the line; "#" inside it is
    // part of the type (which then fails validation on its own).
    if (field.empty() || type.starts_with('#')) return;
    const std::optional<std::string> stored = stored_type(type);
    if (!stored) return;
    std::string extension;
    for (; !field.empty() && !field.starts_with('#'); field = next_field(line, &pos)) {
        // The field is taken as written: ".txt" registers "..txt".
        extension.assign(1, '.');
        extension += field;
        store(extension, *stored);
    }
}

LoadResult MimeTypeTable::load_from_text(std::string_view text) {
    std::string pending;
    if (!feed_lines(*this, pending, text)) return LoadResult::LineTooLong;
    if (!pending.empty()) load_line(pending);
    return LoadResult::Complete;
}

LoadResult MimeTypeTable::load_file(const std::string& path) {
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // Missing or unreadable files are the normal case on many hosts.
    if (fd.get() < 0) return LoadResult::Complete;
    std::string pending;
    std::array<char, 16384> chunk;
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // A directory opens but fails here with EISDIR. The unfinished
            // line read so far is dropped: its end is unknown.
            return LoadResult::ReadError;
        }
        if (n == 0) break;
        if (!feed_lines(*this, pending, {chunk.data(), static_cast<std::size_t>(n)})) {
            return LoadResult::LineTooLong;
        }
    }
    if (!pending.empty()) load_line(pending);
    return LoadResult::Complete;
}

LoadResult MimeTypeTable::load_files(std::span<const std::string_view> paths) {
    for (std::string_view path : paths) {
        const LoadResult result = load_file(std::string(path));
        if (result != LoadResult::Complete) return result;
    }
    return LoadResult::Complete;
}

std::string_view MimeTypeTable::lookup(std::string_view extension) const {
    if (const auto it = exact_.find(extension); it != exact_.end()) return it->second;
    // Most lookups are lower-case ASCII already and need no lowered copy.
    const auto it =
        is_lower_ascii(extension) ? lower_.find(extension) : lower_.find(to_lower_utf8(extension));
    return it != lower_.end() ? std::string_view(it->second) : std::string_view();
}

}  // namespace fileserver
