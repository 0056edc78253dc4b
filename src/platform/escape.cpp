/*
 * Both writers share one pass that decodes a UTF-8 character at a time and appends either its
 * escape or its original bytes; they differ only in whether quotes and backslashes are escaped
 * too.
 */
#include "platform/escape.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "platform/unicode.hpp"

namespace zolt::platform {
namespace {

// Tests code points, not bytes: U+0085 arrives as C2 85 and is caught, while a byte 0x85 inside a
// longer character is not.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

void append_escaped(std::string& out, std::string_view text, bool quoting) {
    for (std::size_t i = 0; i < text.size();) {
        const auto [c, n, valid] = decode_utf8(text, i);
        if (!valid) {
            // A stray byte; the next one starts afresh, so every stray byte shows.
            out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        if (quoting && (c == '"' || c == '\\')) {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\0') {
            out += "\\0";
        } else if (is_control(c)) {
            out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        } else {
            out.append(text.substr(i, n));
        }
        i += n;
    }
}

}  // namespace

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text, false);
    return out;
}

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    append_escaped(out, text, true);
    out += '"';
    return out;
}

// Comparing with a real escaped copy keeps the two functions in agreement.
bool needs_escaping(std::string_view text) { return escape_controls(text) != text; }

}  // namespace zolt::platform
