/*
 * Checks UTF-8 text and converts it to Latin-1, upper case or repaired UTF-8. Walks over single
 * characters step by the length that decode_utf8 reports, and ICU does the case mapping. No state
 * is shared; the conversions differ in what malformed input gives: an empty text, the text
 * unchanged, or U+FFFD.
 */
#include "platform/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace zolt::platform {

namespace {

// Calls `each` with every code point of `utf8`; false at the first malformed
// sequence.
template <class F>
bool for_each_code_point(std::string_view utf8, F&& each) {
    for (std::size_t i = 0; i < utf8.size();) {
        const Utf8Char c = decode_utf8(utf8, i);
        // The characters before the bad one have already gone to `each`, so a caller has to drop
        // what it gathered when this returns false.
        if (!c.valid) return false;
        each(c.code_point);
        i += c.length;
    }
    return true;
}

}  // namespace

bool is_utf8(std::string_view text) { return find_bad_utf8(text) == std::string_view::npos; }

std::string to_latin1(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    const bool ok = for_each_code_point(utf8, [&](char32_t c) {
        // Latin-1 is the first 256 code points, so the value itself is the byte: C3 A9 decodes to
        // U+00E9 and is stored as E9.
        out.push_back(c <= 0xFF ? static_cast<char>(static_cast<unsigned char>(c)) : '?');
    });
    if (!ok) out.clear();
    return out;
}

std::string upper_first(std::string_view utf8) {
    if (utf8.empty()) return {};
    const Utf8Char first = decode_utf8(utf8, 0);
    if (!first.valid) return std::string(utf8);

    icu::UnicodeString upper(static_cast<UChar32>(first.code_point));
    upper.toUpper(icu::Locale::getRoot());
    std::string out;
    upper.toUTF8String(out);
    out.append(utf8.substr(first.length));
    return out;
}

std::string to_upper(std::string_view utf8) {
    std::string out;
    const auto n = static_cast<int32_t>(std::min<std::size_t>(utf8.size(), INT32_MAX));
    icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), n))
        .toUpper(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

std::string lossy_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // For E2 82 followed by 'A' the decoder reports length 2, but the loop emits two U+FFFD,
        // one per byte, and then 'A'.
        const Utf8Char c = decode_utf8(text, i);
        if (c.valid) {
            out.append(text.substr(i, c.length));
            i += c.length;
        } else {
            // Resynchronise one byte at a time so every stray byte is replaced.
            out += "\uFFFD";
            ++i;
        }
    }
    return out;
}

}  // namespace zolt::platform
