#include "platform/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zolt::platform {
namespace {

TEST(UpperFirst, FullDefaultCaseMappingOfTheFirstCharacter) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"css", "Css"},
        {"oklch", "Oklch"},
        {"Html", "Html"},
        // One character may become several.
        {"\u00df", "SS"},
        {"\u00dfx", "SSx"},
        {"\u0149n", "\u02bcNn"},
        // Upper case, not title case.
        {"\u01c6a", "\u01c4a"},
        {"\u00e9clair", "\u00c9clair"},
        {"\u03c9mega", "\u03a9mega"},
        // Only the first character changes; no upper-case form leaves it as it is.
        {"ab\u00df", "Ab\u00df"},
        {"1abc", "1abc"},
        {"_x", "_x"},
        {"\u6f22\u5b57", "\u6f22\u5b57"},
        // The root locale: no language-specific mapping of i.
        {"i", "I"},
        // A text that does not start with valid UTF-8 comes back unchanged.
        {"\xff"
         "abc",
         "\xff"
         "abc"},
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(upper_first(in), want) << in;
    }
}

TEST(Utf8, ValidityAndLatin1) {
    struct C {
        std::string text;
        bool valid;
        std::string latin1;  // "" for malformed input
    };
    const std::vector<C> cases = {
        {"", true, ""},
        {"#FF8000", true, "#FF8000"},
        {"\x01"
         "00\x02"
         "5",
         true,
         "\x01"
         "00\x02"
         "5"},
        {"\u00e4\u00df\u00ff", true, "\xe4\xdf\xff"},
        {"a\u2713b\U0001F600", true, "a?b?"},
        {"\xff", false, ""},
        {"ab\xc3", false, ""},        // cut in the middle of a character
        {"\xed\xa0\x80", false, ""},  // a surrogate
        {"\xc0\xaf", false, ""},      // an overlong form
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_utf8(c.text), c.valid) << c.text;
        EXPECT_EQ(to_latin1(c.text), c.latin1) << c.text;
    }
}

TEST(Utf8, CountCharsCountsCharactersNotBytes) {
    const std::vector<std::pair<std::string, std::size_t>> cases = {
        {"", 0},
        {"Color", 5},
        {"\u00e4\u00df", 2},
        {"a\u2713b\U0001F600", 4},
        // A stray continuation byte continues nothing and is not counted; a
        // stray lead byte stands for one column.
        {"\x80", 0},
        {"\xff", 1},
        {"ab\xc3", 3},
    };
    for (const auto& [text, want] : cases) {
        EXPECT_EQ(count_chars(text), want) << text;
    }
}

TEST(Unicode, PeerTextIsEscapedForOneLogLine) {
    using namespace std::string_literals;
    struct Case {
        std::string in;
        std::string out;
        bool escaped;
    };
    const Case cases[] = {
        {"plain \"quoted\" C:\\path \u00e9\u2713", "plain \"quoted\" C:\\path \u00e9\u2713", false},
        {"a\nb\tc\rd", "a\\nb\\tc\\rd", true},
        {"nul\0end"s, "nul\\0end", true},
        {"\x1b[31mred\x7f", "\\u{1b}[31mred\\u{7f}", true},
        {"bad\xff\xc3", "bad\\xFF\\xC3", true},
        {"bell\x07", "bell\\u{7}", true},
        {"back\\slash", "back\\slash", false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escape_controls(c.in), c.out) << c.in;
        EXPECT_EQ(needs_escaping(c.in), c.escaped) << c.in;
    }
}

TEST(Escape, ControlsAndStrayBytesNeverReachTheTerminalRaw) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain 'text' \"x\" \\ é", "plain 'text' \"x\" \\ é"},
        {"\x1b[31mred", "\\u{1b}[31mred"},
        {"a\nb\tc\rd", "a\\nb\\tc\\rd"},
        {std::string("nul\0x", 5), "nul\\0x"},
        {"del\x7f", "del\\u{7f}"},
        // C1 controls: U+009B is a one-character CSI on some terminals.
        {"\xc2\x9b"
         "2J",
         "\\u{9b}2J"},
        {"\xc2\x85", "\\u{85}"},
        {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},
        {"\xff\xc3(", "\\xFF\\xC3("},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(escape_controls(in), out);
        EXPECT_EQ(debug_quote(in).find('\x1b'), std::string::npos);
    }
    EXPECT_EQ(debug_quote("\xc2\x9b\"\\"), "\"\\u{9b}\\\"\\\\\"");
}

}  // namespace
}  // namespace zolt::platform
