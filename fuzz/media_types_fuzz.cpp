// Loads arbitrary bytes as a mime.types file into a fresh table and checks
// the table against a model built here from the same text: lines split at
// line feeds, fields at runs of Unicode white space (a list of its own, so the
// server's splitting is judged, not reused), comment lines and comment fields
// skipped, the built-in rows overridden by later lines, and every extension
// under one type in each index. Lookups are then tried as written, in upper
// case, with the first letter changed and lower-cased: each must give the
// exact entry when there is one and otherwise the entry of its lower-case
// form, or nothing.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fileserver/media_types.hpp"
#include "fileserver/unicode_case.hpp"
#include "unicode_white_space.hpp"

namespace {

using fileserver::MediaTypeSyntax;

[[noreturn]] void fail(const char* what, std::string_view key, std::string_view got,
                       std::string_view want) {
    std::fprintf(stderr,
                 "media_types_fuzz: %s\n  extension \"%.*s\": table \"%.*s\", model \"%.*s\"\n",
                 what, static_cast<int>(key.size()), key.data(), static_cast<int>(got.size()),
                 got.data(), static_cast<int>(want.size()), want.data());
    std::abort();
}

std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < line.size()) {
        if (const std::size_t n = fuzz_support::leading_white_space(line.substr(i))) {
            if (i > start) fields.push_back(line.substr(start, i - start));
            i += n;
            start = i;
        } else {
            ++i;
        }
    }
    if (i > start) fields.push_back(line.substr(start, i - start));
    return fields;
}

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '!' || c > '~' ||
            std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// What a type field is stored as: as written, or a bare "text/" type with the
// charset added, or the empty text for a "text/" type that cannot take one;
// nothing for a field that is no media type.
std::optional<std::string> stored_type(std::string_view type) {
    const MediaTypeSyntax syntax = fileserver::check_media_type(type);
    if (syntax == MediaTypeSyntax::Invalid) return std::nullopt;
    if (!type.starts_with("text/") || syntax == MediaTypeSyntax::ValidWithCharset) {
        return std::string(type);
    }
    const std::string_view subtype = type.substr(5);
    if (!is_token(subtype)) return std::string();
    std::string out = "text/";
    for (char c : subtype)
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    return out + "; charset=utf-8";
}

struct Model {
    std::map<std::string, std::string, std::less<>> exact;
    std::map<std::string, std::string, std::less<>> lower;

    void store(const std::string& extension, const std::string& type) {
        exact[extension] = type;
        lower[fileserver::to_lower_utf8(extension)] = type;
    }

    std::string_view lookup(std::string_view extension) const {
        if (auto it = exact.find(extension); it != exact.end()) return it->second;
        if (auto it = lower.find(fileserver::to_lower_utf8(extension)); it != lower.end()) {
            return it->second;
        }
        return {};
    }
};

void check_lookup(const fileserver::MimeTypeTable& table, const Model& model,
                  std::string_view extension) {
    const std::string_view got = table.lookup(extension);
    const std::string_view want = model.lookup(extension);
    if (got != want) fail("the table answers otherwise than the lines say", extension, got, want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    fileserver::MimeTypeTable table;
    const fileserver::LoadResult result = table.load_from_text(text);

    Model model;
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
        model.store(std::string(extension), std::string(type));

    std::vector<std::string> probes;
    bool stopped = false;
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t lf = rest.find('\n');
        const std::string_view line = rest.substr(0, lf);
        rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
        if (line.size() > fileserver::kMaxMediaTypeLine) {
            stopped = true;
            break;
        }
        const std::vector<std::string_view> fields = fields_of(line);
        for (std::string_view f : fields)
            probes.push_back("." + std::string(f));
        if (fields.size() < 2 || fields[0].starts_with('#')) continue;
        const std::optional<std::string> type = stored_type(fields[0]);
        if (!type) continue;
        for (std::size_t i = 1; i < fields.size() && !fields[i].starts_with('#'); ++i) {
            model.store("." + std::string(fields[i]), *type);
        }
    }
    if ((result == fileserver::LoadResult::LineTooLong) != stopped) {
        fail("loading stops at another line than the limit says", "", "", "");
    }

    for (const auto& [extension, type] : model.exact)
        probes.push_back(extension);
    for (const std::string& probe : probes) {
        check_lookup(table, model, probe);
        std::string upper = probe;
        for (char& c : upper) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        }
        check_lookup(table, model, upper);
        if (probe.size() > 1) {
            std::string flipped = probe;
            char& c = flipped[1];
            if (c >= 'a' && c <= 'z') {
                c = static_cast<char>(c - 32);
            } else if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c + 32);
            }
            check_lookup(table, model, flipped);
        }
        check_lookup(table, model, fileserver::to_lower_utf8(probe));
    }
    return 0;
}
