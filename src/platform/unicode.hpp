#pragma once
// Unicode text operations: the one UTF-8 decoder and encoder every reader and
// writer of text uses (inline and free of ICU, so the TOML engine and the
// escaping of messages stand on it alone), and case mapping over ICU.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/escape.hpp"

namespace zolt::platform {

// True for the bytes 0x80..0xBF, which only continue a character.
[[nodiscard]] constexpr bool is_continuation_byte(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

// One character read from UTF-8 text. Bytes that start no well-formed
// character read as U+FFFD with `valid` false; `length` then spans the longest
// start of a character there (at least 1 byte), as ICU and the Unicode
// Standard count replacement characters. Readers that show every stray byte
// step one byte instead.
struct Utf8Char {
    char32_t code_point = 0;
    std::uint32_t length = 0;
    bool valid = false;
};

// Decodes the character that starts at text[at] (at < text.size()). Only
// well-formed UTF-8 is accepted: overlong forms, surrogates, values above
// U+10FFFF and sequences cut short are not valid.
[[nodiscard]] constexpr Utf8Char decode_utf8(std::string_view text, std::size_t at) noexcept {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return {lead, 1, true};
    // The length and the range of the second byte by lead byte: the ranges
    // shut out overlong forms (E0, F0), surrogates (ED) and values above
    // U+10FFFF (F4); C0, C1 and F5..FF start nothing.
    std::uint32_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2, cp = lead & 0x1FU;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3, cp = lead & 0x0FU;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4, cp = lead & 0x07U;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return {U'\uFFFD', 1, false};
    }
    for (std::uint32_t k = 1; k < n; ++k) {
        if (text.size() - at <= k) return {U'\uFFFD', k, false};
        const auto c = static_cast<unsigned char>(text[at + k]);
        if (c < lo || c > hi) return {U'\uFFFD', k, false};
        cp = (cp << 6) | (c & 0x3FU);
        lo = 0x80, hi = 0xBF;
    }
    return {cp, n, true};
}

// The offset of the first byte of `text` that starts no well-formed
// character, or std::string_view::npos when the whole text is UTF-8.
[[nodiscard]] inline std::size_t find_bad_utf8(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        // Runs of ASCII, the bulk of most texts, are passed eight bytes at a time.
        std::uint64_t word = 0;
        if (text.size() - i >= sizeof word) {
            std::memcpy(&word, text.data() + i, sizeof word);
            if ((word & 0x8080808080808080U) == 0) {
                i += sizeof word;
                continue;
            }
        }
        const Utf8Char c = decode_utf8(text, i);
        if (!c.valid) return i;
        i += c.length;
    }
    return std::string_view::npos;
}

// Appends a Unicode scalar value as UTF-8.
inline void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
        return;
    }
    char buf[4];
    std::size_t n = 0;
    if (cp < 0x800) {
        buf[n++] = static_cast<char>(0xC0 | (cp >> 6));
    } else if (cp < 0x10000) {
        buf[n++] = static_cast<char>(0xE0 | (cp >> 12));
        buf[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    } else {
        buf[n++] = static_cast<char>(0xF0 | (cp >> 18));
        buf[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        buf[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    }
    buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    out.append(buf, n);
}

// The text with its first character upper-cased by the Unicode default
// (root locale) full case mapping, so one character may become several
// ("ß" -> "SS"); the rest is copied unchanged. A character without an
// upper-case form, an empty text and text that does not start with valid
// UTF-8 come back unchanged.
[[nodiscard]] std::string upper_first(std::string_view utf8);

// The UTF-8 text upper-cased by the Unicode default full case mapping (root
// locale, whatever the user's language), e.g. "straße" -> "STRASSE".
// Malformed bytes come back as U+FFFD.
[[nodiscard]] std::string to_upper(std::string_view utf8);

// True when the whole text is well-formed UTF-8 (any length).
[[nodiscard]] bool is_utf8(std::string_view text);

// The number of characters in UTF-8 text, for measuring it in columns: every
// byte that is not a continuation byte counts, so on malformed text a stray
// lead byte counts as one character and a stray continuation byte as none.
[[nodiscard]] inline std::size_t count_chars(std::string_view utf8) noexcept {
    // Column numbers of long lines are counted on the TOML reader's hot path:
    // continuation bytes (10xxxxxx) are counted eight at a time, each one
    // marked by its top bit with the next bit clear, the marks summed by one
    // multiplication.
    std::size_t continuation = 0;
    std::size_t i = 0;
    for (; utf8.size() - i >= 8; i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, utf8.data() + i, sizeof word);
        const std::uint64_t marks = (word & ~(word << 1) & 0x8080808080808080U) >> 7;
        continuation += static_cast<std::size_t>((marks * 0x0101010101010101U) >> 56);
    }
    for (; i < utf8.size(); ++i) continuation += is_continuation_byte(static_cast<unsigned char>(utf8[i]));
    return utf8.size() - continuation;
}

// Well-formed UTF-8 text as ISO 8859-1: characters beyond U+00FF become '?'.
// Malformed input gives an empty text.
[[nodiscard]] std::string to_latin1(std::string_view utf8);

// The text with each byte that is not UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view text);

}  // namespace zolt::platform
