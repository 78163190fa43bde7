#include "fileserver/unicode_case.hpp"

#include <gtest/gtest.h>

#include <string>

namespace fileserver {
namespace {

using namespace std::string_literals;

TEST(UnicodeCase, LowerCasesValidCharactersAndKeepsInvalidBytes) {
    const std::pair<std::string, std::string> cases[] = {
        {"ABC.Txt", "abc.txt"},
        {"\xC3\x80\xC3\x89", "\xC3\xA0\xC3\xA9"},  // À É
        // Alternating upper/lower pairs: Ā lowers, ā is already lower.
        {"\xC4\x80\xC4\x81", "\xC4\x81\xC4\x81"},
        {"\xCE\xA3\xCE\xA9", "\xCF\x83\xCF\x89"},  // Σ Ω, no final-sigma rule
        {"\xE2\x84\xAA", "k"},                     // KELVIN SIGN to ASCII
        {"\xC4\xB0", "i"},                         // İ: simple mapping, no combining dot
        {"\xC8\xBA", "\xE2\xB1\xA5"},              // Ⱥ grows from 2 to 3 bytes
        {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // DESERET CAPITAL LONG I
        // Invalid: lone continuation, overlong "A", truncated sequences,
        // surrogate. Each byte stays; the "A" (41) after them still lowers.
        {"\x80\x41", "\x80\x61"},
        {"\xC1\x81", "\xC1\x81"},
        {"\xC3", "\xC3"},
        {"\xC3\x41", "\xC3\x61"},
        {"\xE2\x84\x41", "\xE2\x84\x61"},
        {"\xED\xA0\x80", "\xED\xA0\x80"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(to_lower_utf8(in), out) << in;
}

TEST(UnicodeCase, WhiteSpaceIsTheUnicodeProperty) {
    const std::pair<std::string, std::size_t> cases[] = {
        {"\t", 1},
        {"\v", 1},
        {" ", 1},
        {"\xC2\x85", 2},
        {"\xC2\xA0", 2},
        {"\xE1\x9A\x80", 3},      // OGHAM SPACE MARK
        {"\xE2\x80\x8A", 3},      // HAIR SPACE
        {"\xE3\x80\x80", 3},      // IDEOGRAPHIC SPACE
        {"\xE2\x80\x8B", 0},      // ZERO WIDTH SPACE is not white space
        {"\xE1\xA0\x8E", 0},      // MONGOLIAN VOWEL SEPARATOR no longer is
        {"\x1C", 0},              // information separators count for isspace only
        {"\xA0", 0},              // NBSP's Latin-1 byte alone is not UTF-8
        {"\xC0\xA0", 0},          // overlong space
        {"\xE0\x82\x85", 0},      // overlong NEL
        {"\xF0\x82\x80\x80", 0},  // overlong EN QUAD
        {"", 0},
    };
    for (const auto& [in, length] : cases)
        EXPECT_EQ(white_space_length(in), length) << in;
}

}  // namespace
}  // namespace fileserver
