#include "platform/unicode.hpp"

#include <fmt/format.h>
#include <unicode/utf8.h>

#include "platform/icu.hpp"

namespace zolt::platform {

namespace {

// Calls `each` with every code point of `utf8`; false at the first malformed
// sequence. ICU counts in 32-bit indices, so longer texts are walked in
// windows that end a few bytes early, where no character can be cut.
template <class F>
bool for_each_code_point(std::string_view utf8, F&& each) {
    constexpr std::size_t WINDOW = std::size_t{1} << 30;
    const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
    std::size_t base = 0;
    while (base < utf8.size()) {
        const std::size_t rest = utf8.size() - base;
        const bool last = rest <= WINDOW;
        const auto length = static_cast<int32_t>(last ? rest : WINDOW);
        const int32_t stop = last ? length : length - 4;
        int32_t i = 0;
        while (i < stop) {
            UChar32 c = 0;
            U8_NEXT(bytes + base, i, length, c);
            if (c < 0) return false;
            each(c);
        }
        base += static_cast<std::size_t>(i);
    }
    return true;
}

}  // namespace

bool is_utf8(std::string_view text) {
    return for_each_code_point(text, [](UChar32) {});
}

std::size_t count_chars(std::string_view utf8) noexcept {
    std::size_t n = 0;
    for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
    return n;
}

std::string to_latin1(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    const bool ok = for_each_code_point(utf8, [&](UChar32 c) {
        out.push_back(c <= 0xFF ? static_cast<char>(static_cast<unsigned char>(c)) : '?');
    });
    if (!ok) out.clear();
    return out;
}

std::string upper_first(std::string_view utf8) {
    if (utf8.empty()) return {};
    const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
    const auto length = static_cast<int32_t>(std::min<std::size_t>(utf8.size(), INT32_MAX));
    int32_t end = 0;
    UChar32 first = 0;
    U8_NEXT(bytes, end, length, first);
    if (first < 0) return std::string(utf8);

    auto out = icu_upper(utf8.substr(0, static_cast<std::size_t>(end)), "");
    if (!out) return std::string(utf8);
    out->append(utf8.substr(static_cast<std::size_t>(end)));
    return std::move(*out);
}

namespace {

// Calls on_char(code point, offset, length) for each character and
// on_bad(offset) for each byte that does not start a valid sequence.
template <class Char, class Bad>
void walk_utf8(std::string_view text, Char on_char, Bad on_bad) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
    for (int32_t i = 0; i < length;) {
        int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
            // Resynchronise one byte at a time so every stray byte is reported.
            on_bad(static_cast<std::size_t>(start));
            i = start + 1;
        } else {
            on_char(c, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
        }
    }
}

}  // namespace

std::string lossy_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    walk_utf8(
        text, [&](UChar32, std::size_t at, std::size_t len) { out.append(text.substr(at, len)); },
        [&](std::size_t) { out += "\uFFFD"; });
    return out;
}

}  // namespace zolt::platform
