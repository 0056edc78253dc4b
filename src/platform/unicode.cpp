#include "platform/unicode.hpp"

#include "platform/icu.hpp"

namespace zolt::platform {

namespace {

// Calls `each` with every code point of `utf8`; false at the first malformed
// sequence.
template <class F>
bool for_each_code_point(std::string_view utf8, F&& each) {
    for (std::size_t i = 0; i < utf8.size();) {
        const Utf8Char c = decode_utf8(utf8, i);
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
        out.push_back(c <= 0xFF ? static_cast<char>(static_cast<unsigned char>(c)) : '?');
    });
    if (!ok) out.clear();
    return out;
}

std::string upper_first(std::string_view utf8) {
    if (utf8.empty()) return {};
    const Utf8Char first = decode_utf8(utf8, 0);
    if (!first.valid) return std::string(utf8);

    auto out = icu_upper(utf8.substr(0, first.length), "");
    if (!out) return std::string(utf8);
    out->append(utf8.substr(first.length));
    return std::move(*out);
}

std::string to_upper(std::string_view utf8) {
    auto out = icu_upper(utf8, "");
    return out ? std::move(*out) : std::string(utf8);
}

std::string lossy_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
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
