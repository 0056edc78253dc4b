#pragma once
// Unicode text operations over ICU.

#include <cstddef>
#include <string>
#include <string_view>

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

// The text in double quotes for messages: \" \\ \n \t \r \0, \u{XX} for
// other control characters, and \xNN for each byte that is not UTF-8.
[[nodiscard]] std::string debug_quote(std::string_view text);

// Text from a peer made safe for one log line: control characters as
// \n, \t, \r, \0 or \u{XX} and bytes that are not UTF-8 as \xNN; everything
// else (quotes and backslashes included) stays as it is.
[[nodiscard]] std::string escape_controls(std::string_view text);

// True when the text holds a control character (C0 or DEL) or is not UTF-8.
[[nodiscard]] bool needs_escaping(std::string_view text);

// The text with each byte that is not UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view text);

}  // namespace zolt::platform
