#pragma once
// Under KWin, the overlay window (class "zolt") is kept off the task bar and
// the window switcher and above other windows by a short script loaded into
// KWin's scripting service. Elsewhere the calls fail and that is only noted.

#include <string_view>

#include "platform/dbus.hpp"

namespace zolt::connectors::x11 {

// The script KWin runs for every window, present and future.
[[nodiscard]] std::string_view kwin_hints_script();

// Writes the script to an owner-only file in a folder of its own under the
// temporary directory, asks KWin (5 or 6) to load and run it, replacing the
// script an earlier zolt left loaded, and removes both again. The log says
// whether the script runs. Blocks until KWin has answered (bounded); never fails.
void load_kwin_hints(platform::dbus::Connection& bus);

}  // namespace zolt::connectors::x11
