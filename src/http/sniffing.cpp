#include "http/sniffing.hpp"

#include <array>
#include <cstdint>

namespace http {
namespace {

using namespace std::string_view_literals;

// The table follows the shape of the WHATWG MIME Sniffing signatures, but its
// order and result types are this server's own and are what clients see.
//
// A zero byte before a letter is written "\0": a hex escape would swallow
// the letter if it is a hex digit ("\x00AIFF" is not five bytes).

enum class RuleKind : std::uint8_t {
    // Case-insensitive tag after leading white space, then a space or ">".
    HtmlTag,
    // (byte AND mask) == pattern for every position of the mask.
    Masked,
    // Plain prefix; never skips white space.
    ExactPrefix,
    // An ISO base media "ftyp" box that lists an "mp4" brand.
    Mp4,
    // No byte that only binary data holds.
    Text,
};

struct SniffRule {
    RuleKind kind;
    std::string_view pattern;  // tag text in upper case for HtmlTag
    std::string_view mask;     // Masked only
    bool skips_white_space;
    std::string_view result;
};

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

constexpr SniffRule html(std::string_view tag) {
    return {RuleKind::HtmlTag, tag, {}, true, kHtml};
}
constexpr SniffRule masked(std::string_view pattern, std::string_view mask, bool skips,
                           std::string_view result) {
    return {RuleKind::Masked, pattern, mask, skips, result};
}
constexpr SniffRule exact(std::string_view prefix, std::string_view result) {
    return {RuleKind::ExactPrefix, prefix, {}, false, result};
}

constexpr std::string_view kFF4 = "\xFF\xFF\xFF\xFF"sv;
// "RIFF" or "FORM", any four bytes of chunk size, then a form type.
constexpr std::string_view kChunkMask12 = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv;
constexpr std::array kRules = {
    html("<!DOCTYPE HTML"),
    html("<HTML"),
    html("<HEAD"),
    html("<SCRIPT"),
    html("<IFRAME"),
    html("<H1"),
    html("<DIV"),
    html("<FONT"),
    html("<TABLE"),
    html("<A"),
    html("<STYLE"),
    html("<TITLE"),
    html("<B"),
    html("<BODY"),
    html("<BR"),
    html("<P"),
    html("<!--"),
    masked("<?xml"sv, "\xFF\xFF\xFF\xFF\xFF"sv, true, "text/xml; charset=utf-8"),
    exact("%PDF-"sv, "application/pdf"),
    exact("%!PS-Adobe-"sv, "application/postscript"),
    // Byte-order marks: only the first two or three bytes are compared, yet
    // four bytes of input are required.
    masked("\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"),
    masked("\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16le"),
    masked("\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false, kTextPlain),
    exact("GIF87a"sv, "image/gif"),
    exact("GIF89a"sv, "image/gif"),
    exact("\x89PNG\r\n\x1A\n"sv, "image/png"),
    exact("\xFF\xD8\xFF"sv, "image/jpeg"),
    exact("BM"sv, "image/bmp"),
    masked("RIFF\x00\x00\x00\x00WEBPVP"sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/webp"),
    exact("\x00\x00\x01\x00"sv, "image/vnd.microsoft.icon"),
    masked("RIFF\x00\x00\x00\x00WAVE"sv, kChunkMask12, false, "audio/wave"),
    masked("FORM\0\0\0\0AIFF"sv, kChunkMask12, false, "audio/aiff"),
    masked(".snd"sv, kFF4, false, "audio/basic"),
    masked("OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, false, "application/ogg"),
    masked("MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "audio/midi"),
    masked("ID3"sv, "\xFF\xFF\xFF"sv, false, "audio/mpeg"),
    masked("RIFF\0\0\0\0AVI "sv, kChunkMask12, false, "video/avi"),
    // Embedded OpenType: the "LP" magic sits at offset 34.
    masked("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP"sv,
           "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xFF\xFF"sv, false,
           "application/vnd.ms-fontobject"),
    exact("\x00\x01\x00\x00"sv, "font/ttf"),
    exact("OTTO"sv, "font/otf"),
    exact("ttcf"sv, "font/collection"),
    exact("wOFF"sv, "font/woff"),
    exact("wOF2"sv, "font/woff2"),
    exact("\x1A\x45\xDF\xA3"sv, "video/webm"),
    exact("Rar \x1A\x07\x00"sv, "application/x-rar-compressed"),
    exact("PK\x03\x04"sv, "application/zip"),
    exact("\x1F\x8B\x08"sv, "application/x-gzip"),
    exact("\0asm"sv, "application/wasm"),
    SniffRule{RuleKind::Mp4, {}, {}, false, "video/mp4"},
    SniffRule{RuleKind::Text, {}, {}, true, kTextPlain},
};
static_assert(kRules.size() == 50);
static_assert(kRules[37].pattern.size() == 36, "34 bytes, then \"LP\"");
static_assert(
    [] {
        for (const SniffRule& r : kRules) {
            if (r.kind == RuleKind::Masked && r.pattern.size() != r.mask.size()) return false;
        }
        return true;
    }(),
    "a masked rule's pattern and mask differ in length");

// Leading white space for the rules that skip it: tab, line feed, form feed,
// carriage return and space. Vertical tab (0B) is not among them.
constexpr std::array<bool, 256> kWhiteSpace = [] {
    std::array<bool, 256> t{};
    for (char c : "\t\n\f\r "sv)
        t[static_cast<unsigned char>(c)] = true;
    return t;
}();

// Bytes that plain text never holds: 00-08, 0B, 0E-1A, 1C-1F. Tab, line feed,
// form feed, carriage return, escape (1B), DEL and every byte from 80 up pass.
constexpr std::array<bool, 256> kBinaryByte = [] {
    std::array<bool, 256> t{};
    for (std::size_t c = 0x00; c <= 0x08; ++c)
        t[c] = true;
    t[0x0B] = true;
    for (std::size_t c = 0x0E; c <= 0x1A; ++c)
        t[c] = true;
    for (std::size_t c = 0x1C; c <= 0x1F; ++c)
        t[c] = true;
    return t;
}();

unsigned char byte_at(std::string_view s, std::size_t i) {
    return static_cast<unsigned char>(s[i]);
}

bool matches_html_tag(std::string_view data, std::string_view tag) {
    // One byte past the tag must say where the tag name ends.
    if (data.size() <= tag.size()) return false;
    for (std::size_t i = 0; i < tag.size(); ++i) {
        const unsigned char t = byte_at(tag, i);
        const unsigned char d = byte_at(data, i);
        if (t >= 'A' && t <= 'Z') {
            if ((d & 0xDF) != t) return false;
        } else if (d != t) {
            return false;
        }
    }
    const unsigned char after = byte_at(data, tag.size());
    return after == ' ' || after == '>';
}

bool matches_masked(std::string_view data, std::string_view pattern, std::string_view mask) {
    if (data.size() < mask.size()) return false;
    for (std::size_t i = 0; i < mask.size(); ++i) {
        if ((byte_at(data, i) & byte_at(mask, i)) != byte_at(pattern, i)) return false;
    }
    return true;
}

std::uint32_t big_endian32(std::string_view s) {
    return std::uint32_t{byte_at(s, 0)} << 24 | std::uint32_t{byte_at(s, 1)} << 16 |
           std::uint32_t{byte_at(s, 2)} << 8 | std::uint32_t{byte_at(s, 3)};
}

bool matches_mp4(std::string_view data) {
    if (data.size() < 12) return false;
    const std::uint32_t box_size = big_endian32(data);
    if (box_size % 4 != 0 || box_size > data.size()) return false;
    if (data.substr(4, 4) != "ftyp") return false;
    // Brands: the major brand at 8, the minor version at 12 (not a brand),
    // then compatible brands from 16 to the end of the box. Since the box size
    // is a multiple of 4 within data, every slot examined lies inside data.
    for (std::size_t offset = 8; offset < box_size; offset += 4) {
        if (offset == 12) continue;
        if (data.substr(offset, 3) == "mp4") return true;
    }
    return false;
}

bool matches_text(std::string_view data) {
    for (char c : data) {
        if (kBinaryByte[static_cast<unsigned char>(c)]) return false;
    }
    return true;
}

bool matches(const SniffRule& rule, std::string_view data, std::string_view after_white_space) {
    const std::string_view e = rule.skips_white_space ? after_white_space : data;
    switch (rule.kind) {
        case RuleKind::HtmlTag:
            return matches_html_tag(e, rule.pattern);
        case RuleKind::Masked:
            return matches_masked(e, rule.pattern, rule.mask);
        case RuleKind::ExactPrefix:
            return data.starts_with(rule.pattern);
        case RuleKind::Mp4:
            return matches_mp4(data);
        case RuleKind::Text:
            return matches_text(e);
    }
    return false;
}

}  // namespace

std::string_view sniff_media_type(std::string_view bytes) {
    const std::string_view data = bytes.substr(0, kSniffLength);
    std::size_t first = 0;
    while (first < data.size() && kWhiteSpace[byte_at(data, first)])
        ++first;
    const std::string_view after_white_space = data.substr(first);
    for (const SniffRule& rule : kRules) {
        if (matches(rule, data, after_white_space)) return rule.result;
    }
    return "application/octet-stream";
}

}  // namespace http
