#include "daemon/pipe_menu.hpp"

namespace zolt::daemon::pipe_menu {

// Placeholders until the launcher menu is built.
void show_menu(EventSender sender) { (void)sender; }

std::vector<uint8_t> generate_color_png(std::string_view color) {
    (void)color;
    return {};
}

}  // namespace zolt::daemon::pipe_menu
