#pragma once
// Unicode text operations over ICU.

#include <string>
#include <string_view>

namespace zolt::platform {

// The UTF-8 text with its first character upper-cased by the Unicode default
// (root locale) full case mapping, so one character may become several
// ("ß" -> "SS"); the rest is copied unchanged. A character without an
// upper-case form, an empty text and text that does not start with valid
// UTF-8 come back unchanged.
[[nodiscard]] std::string upper_first(std::string_view utf8);

}  // namespace zolt::platform
