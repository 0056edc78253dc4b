#include "platform/unicode.hpp"

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/utf8.h>

#include <cstdint>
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

TEST(ToUpper, FullDefaultCaseMappingWhateverTheUsersLanguage) {
    // A Turkish default locale must not turn i into a dotted capital.
    const icu::Locale saved = icu::Locale::getDefault();
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"hex", "HEX"},
        {"Stra\u00dfe", "STRASSE"},
        {"\u01c6", "\u01c4"},
        {"\u0149", "\u02bcN"},
        {"rgb(i)", "RGB(I)"},
        {"\u6f22", "\u6f22"},
        {"a\xff"
         "b",
         "A\uFFFDB"},
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(to_upper(in), want) << in;
    }
    icu::Locale::setDefault(saved, status);
}

TEST(Utf8, DecodesOneCharacterOrRejectsItsStart) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        char32_t code_point;   // U+FFFD when not valid
        std::uint32_t length;  // when not valid: the bytes one replacement character stands for
        bool valid;
    };
    const std::vector<Case> cases = {
        // Each length at both ends of its range.
        {"\0"s, 0, 1, true},
        {"\x7f", 0x7F, 1, true},
        {"\xc2\x80", 0x80, 2, true},
        {"\xdf\xbf", 0x7FF, 2, true},
        {"\xe0\xa0\x80", 0x800, 3, true},
        {"\xef\xbf\xbf", 0xFFFF, 3, true},
        {"\xf0\x90\x80\x80", 0x10000, 4, true},
        {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
        // Around the surrogates.
        {"\xed\x9f\xbf", 0xD7FF, 3, true},
        {"\xed\xa0\x80", 0xFFFD, 1, false},
        {"\xed\xbf\xbf", 0xFFFD, 1, false},
        {"\xee\x80\x80", 0xE000, 3, true},
        // Overlong forms of '/', U+07FF and U+FFFF.
        {"\xc0\xaf", 0xFFFD, 1, false},
        {"\xc1\xbf", 0xFFFD, 1, false},
        {"\xe0\x9f\xbf", 0xFFFD, 1, false},
        {"\xf0\x8f\xbf\xbf", 0xFFFD, 1, false},
        // Beyond U+10FFFF.
        {"\xf4\x90\x80\x80", 0xFFFD, 1, false},
        {"\xf5\x80\x80\x80", 0xFFFD, 1, false},
        {"\xff", 0xFFFD, 1, false},
        // Stray continuation bytes.
        {"\x80", 0xFFFD, 1, false},
        {"\xbf"
         "a",
         0xFFFD, 1, false},
        // Cut short by the end of the text or by a byte that continues nothing.
        {"\xc3", 0xFFFD, 1, false},
        {"\xe2\x9c", 0xFFFD, 2, false},
        {"\xf0\x9f\x98", 0xFFFD, 3, false},
        {"\xe2x\x93", 0xFFFD, 1, false},
        {"\xf0\x9f\x98("s, 0xFFFD, 3, false},
        // Only the first character is read.
        {"\xc3\xa4\xc3\xa4", 0xE4, 2, true},
    };
    for (const auto& c : cases) {
        const Utf8Char got = decode_utf8(c.text, 0);
        EXPECT_EQ(got.code_point, c.code_point) << debug_quote(c.text);
        EXPECT_EQ(got.length, c.length) << debug_quote(c.text);
        EXPECT_EQ(got.valid, c.valid) << debug_quote(c.text);
    }
    // A character at the very end of a longer text, and one cut by the view's end.
    const std::string tail = "ab\xf0\x9f\x98\x80";
    EXPECT_EQ(decode_utf8(tail, 2).code_point, 0x1F600u);
    EXPECT_EQ(decode_utf8(tail, 2).length, 4u);
    EXPECT_FALSE(decode_utf8(tail, 3).valid);
    EXPECT_FALSE(decode_utf8(std::string_view(tail).substr(0, 5), 2).valid);
    EXPECT_EQ(decode_utf8(std::string_view(tail).substr(0, 5), 2).length, 3u);
}

// ICU is an implementation of its own: every sequence of up to three bytes
// (and four-byte ones over every lead and second byte) decodes to the same
// character, or the same replacement, as ICU reads it.
TEST(Utf8, AgreesWithIcuOnEveryShortSequence) {
    auto check = [](const unsigned char* bytes, int32_t n) {
        int32_t i = 0;
        UChar32 want = 0;
        U8_NEXT_OR_FFFD(bytes, i, n, want);
        int32_t j = 0;
        UChar32 strict = 0;
        U8_NEXT(bytes, j, n, strict);
        const Utf8Char got = decode_utf8(
            std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n)), 0);
        if (got.code_point != static_cast<char32_t>(want) || got.length != static_cast<std::uint32_t>(i) ||
            got.valid != (strict >= 0)) {
            ADD_FAILURE() << "bytes "
                          << debug_quote(std::string(reinterpret_cast<const char*>(bytes),
                                                     static_cast<std::size_t>(n)));
            return false;
        }
        return true;
    };
    unsigned char b[4] = {};
    for (int b0 = 0; b0 < 256; ++b0) {
        b[0] = static_cast<unsigned char>(b0);
        if (!check(b, 1)) return;
        for (int b1 = 0; b1 < 256; ++b1) {
            b[1] = static_cast<unsigned char>(b1);
            if (!check(b, 2)) return;
            for (int b2 = 0; b2 < 256; ++b2) {
                b[2] = static_cast<unsigned char>(b2);
                if (!check(b, 3)) return;
            }
            for (unsigned char b2 : {0x41, 0x80, 0xBF}) {
                b[2] = b2;
                for (unsigned char b3 : {0x41, 0x80, 0xBF, 0xC0}) {
                    b[3] = b3;
                    if (!check(b, 4)) return;
                }
            }
        }
    }
}

TEST(Utf8, EncodesEveryLengthAndReadsItBack) {
    const std::vector<std::pair<char32_t, std::string>> cases = {
        {0x24, "\x24"},
        {0x7F, "\x7f"},
        {0x80, "\xc2\x80"},
        {0xE4, "\xc3\xa4"},
        {0x7FF, "\xdf\xbf"},
        {0x800, "\xe0\xa0\x80"},
        {0x20AC, "\xe2\x82\xac"},
        {0xFFFF, "\xef\xbf\xbf"},
        {0x10000, "\xf0\x90\x80\x80"},
        {0x1F600, "\xf0\x9f\x98\x80"},
        {0x10FFFF, "\xf4\x8f\xbf\xbf"},
    };
    for (const auto& [cp, bytes] : cases) {
        std::string out = "x";
        append_utf8(out, cp);
        EXPECT_EQ(out, "x" + bytes) << static_cast<std::uint32_t>(cp);
        EXPECT_EQ(decode_utf8(bytes, 0).code_point, cp);
        EXPECT_EQ(decode_utf8(bytes, 0).length, bytes.size());
    }
}

TEST(Utf8, FindsTheFirstByteThatIsNoCharacter) {
    const std::vector<std::pair<std::string, std::size_t>> cases = {
        {"", std::string::npos},
        {"plain", std::string::npos},
        {"\xc3\xa4\xe2\x9c\x93\xf0\x9f\x98\x80", std::string::npos},
        {"ab\x80", 2},
        {"\xc3\xa4\xc3", 2},
        {"a\xed\xa0\x80", 1},
        {"ok\xe2\x9c\x93\xc0\xaf", 5},
        {"\xf4\x8f\xbf\xbf\xf4\x90\x80\x80", 4},
    };
    for (const auto& [text, at] : cases) EXPECT_EQ(find_bad_utf8(text), at) << debug_quote(text);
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
        // Longer texts, counted eight bytes at a time, with every kind of byte
        // on both sides of the eight-byte steps.
        {"0123456789abcdef\u2713", 17},
        {"\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4", 9},
        {"\U0001F600\U0001F600\U0001F600x\u2713y", 6},
        {"\x80\x80\x80\x80\x80\x80\x80\x80\xbf", 0},
        {"\xc0\xc1\xff\xfe\x40\x7f\xc0\xc0\x41", 9},
        {"\x80\xc0\x40\xbf\x01\xff\xa5\x5a\x80\xe0", 6},
    };
    for (const auto& [text, want] : cases) {
        EXPECT_EQ(count_chars(text), want) << debug_quote(text);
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
        // Both ends of the C1 range, and the characters just outside it.
        {"\xc2\x80|\xc2\x9f", "\\u{80}|\\u{9f}"},
        {"~\xc2\xa0", "~\xc2\xa0"},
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
