#pragma once
// Unicode text operations over ICU.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/escape.hpp"

namespace zolt::platform {

// The UTF-8 text with its first character upper-cased by the Unicode default
// (root locale) full case mapping, so one character may become several
// ("ß" -> "SS"); the rest is copied unchanged. A character without an
// upper-case form, an empty text and text that does not start with valid
// UTF-8 come back unchanged.
[[nodiscard]] std::string upper_first(std::string_view utf8);

// True when the whole text is well-formed UTF-8 (any length).
[[nodiscard]] bool is_utf8(std::string_view text);

// The number of characters in UTF-8 text, for measuring it in columns: every
// byte that is not a continuation byte counts, so on malformed text a stray
// lead byte counts as one character and a stray continuation byte as none.
[[nodiscard]] std::size_t count_chars(std::string_view utf8) noexcept;

// Well-formed UTF-8 text as ISO 8859-1: characters beyond U+00FF become '?'.
// Malformed input gives an empty text.
[[nodiscard]] std::string to_latin1(std::string_view utf8);

// The text with each byte that is not UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view text);

}  // namespace zolt::platform
