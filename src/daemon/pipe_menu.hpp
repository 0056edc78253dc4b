#pragma once
// The launcher menu: recent colors, formats and commands offered through an
// outside menu program (rofi, wofi, fuzzel, or system.menu_command); the chosen
// line becomes a UserEvent.

#include <cstdint>
#include <string_view>
#include <vector>

#include "daemon/event_sender.hpp"

namespace zolt::daemon::pipe_menu {

// Spawns the launcher task on the async run time entered by the calling
// thread and returns at once.
void show_menu(EventSender sender);

// A 16x16 PNG swatch of a "#RRGGBB" color text. Never fails.
std::vector<uint8_t> generate_color_png(std::string_view color);

}  // namespace zolt::daemon::pipe_menu
