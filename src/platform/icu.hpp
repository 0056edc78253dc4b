#pragma once
// Unicode case mapping through ICU, which is opened on first use: only the
// overlay and a few messages need it, so the other roads do not load it.

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace zolt::platform {

// The UTF-8 text upper-cased by ICU's full case mapping for `locale` ("" is
// the root locale, nullptr the process's default one). Bytes that are not
// UTF-8 become U+FFFD. Fails when ICU cannot be loaded, which is also
// written to stderr on the first call.
[[nodiscard]] Result<std::string> icu_upper(std::string_view utf8, const char* locale);

}  // namespace zolt::platform
