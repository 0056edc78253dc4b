#pragma once
// Text from outside (arguments, input lines, file contents, peer strings) as
// it may be shown in a message: no control character or stray byte reaches the
// terminal raw. Free of ICU, so the TOML engine can use it on its own.

#include <string>
#include <string_view>

namespace zolt::platform {

// The text as it may appear inside a message that quotes it in its own way:
// control characters (C0, DEL and C1) written as \n, \t, \r, \0 or \u{XX},
// and each byte that is not UTF-8 as \xNN; everything else unchanged.
[[nodiscard]] std::string escape_controls(std::string_view text);

// The text in double quotes for messages: escaped as above, and \" and \\ for
// the quote and the backslash.
[[nodiscard]] std::string debug_quote(std::string_view text);

// True when escape_controls would change the text (a control character or a
// byte that is not UTF-8).
[[nodiscard]] bool needs_escaping(std::string_view text);

}  // namespace zolt::platform
