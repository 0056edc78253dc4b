// Pointer and keyboard input for end-to-end tests on KWin, through KWin's own
// org_kde_kwin_fake_input (which KWin offers only to programs whose desktop file lists
// X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input). Speaks vinput's protocol: one command
// a line on stdin, answered "ok" once KWin has processed it ("error: ..." when it is bad):
//   move-abs X Y      pointer to the global logical position (X, Y)
//   click BUTTON      press + release (left, right, middle)
//   press BUTTON / release BUTTON
//   key NAME          press + release of an evdev key by name (Escape, Return, space, Up...)
//   sync              nothing: answers once the device is authenticated
// EOF on stdin ends it.

#include <fake-input-client-protocol.h>
#include <linux/input-event-codes.h>
#include <wayland-client.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

namespace {

struct State {
    org_kde_kwin_fake_input* input = nullptr;
};

void registry_handle_global(void* data, wl_registry* reg, uint32_t name, const char* iface,
                            uint32_t version) {
    auto* st = static_cast<State*>(data);
    // Version 4 is the newest libwayland here knows from the XML; keys need 4.
    if (std::strcmp(iface, org_kde_kwin_fake_input_interface.name) == 0)
        st->input = static_cast<org_kde_kwin_fake_input*>(
            wl_registry_bind(reg, name, &org_kde_kwin_fake_input_interface, std::min(version, 4u)));
}
void registry_handle_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener registry_listener{registry_handle_global, registry_handle_global_remove};

const std::map<std::string, uint32_t> BUTTONS{
    {"left", BTN_LEFT}, {"right", BTN_RIGHT}, {"middle", BTN_MIDDLE}};
const std::map<std::string, uint32_t> KEYS{
    {"Escape", KEY_ESC}, {"Return", KEY_ENTER}, {"space", KEY_SPACE}, {"Up", KEY_UP},
    {"Down", KEY_DOWN},  {"Left", KEY_LEFT},    {"Right", KEY_RIGHT}, {"Tab", KEY_TAB},
    {"c", KEY_C},        {"h", KEY_H},          {"q", KEY_Q},
};

}  // namespace

int main() {
    std::unique_ptr<wl_display, decltype(&wl_display_disconnect)> display(wl_display_connect(nullptr),
                                                                          &wl_display_disconnect);
    if (!display) {
        std::fprintf(stderr, "kwin_input: cannot connect to the Wayland display\n");
        return 1;
    }
    State st;
    wl_registry* reg = wl_display_get_registry(display.get());
    wl_registry_add_listener(reg, &registry_listener, &st);
    wl_display_roundtrip(display.get());
    if (!st.input) {
        std::fprintf(stderr,
                     "kwin_input: KWin does not offer org_kde_kwin_fake_input to this program "
                     "(its desktop file needs X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input)\n");
        return 1;
    }
    org_kde_kwin_fake_input_authenticate(st.input, "kwin_input", "zolt end-to-end tests");
    wl_display_roundtrip(display.get());

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        std::string error;
        if (cmd.empty()) continue;
        if (cmd == "move-abs") {
            double x = 0, y = 0;
            if (!(in >> x >> y)) {
                error = "usage: move-abs X Y";
            } else {
                org_kde_kwin_fake_input_pointer_motion_absolute(st.input, wl_fixed_from_double(x),
                                                                wl_fixed_from_double(y));
            }
        } else if (cmd == "click" || cmd == "press" || cmd == "release") {
            std::string b;
            in >> b;
            auto it = BUTTONS.find(b);
            if (it == BUTTONS.end()) {
                error = "unknown button";
            } else {
                if (cmd != "release")
                    org_kde_kwin_fake_input_button(st.input, it->second, WL_POINTER_BUTTON_STATE_PRESSED);
                if (cmd == "click") wl_display_roundtrip(display.get());
                if (cmd != "press")
                    org_kde_kwin_fake_input_button(st.input, it->second, WL_POINTER_BUTTON_STATE_RELEASED);
            }
        } else if (cmd == "key") {
            std::string name;
            in >> name;
            auto it = KEYS.find(name);
            if (it == KEYS.end()) {
                error = "unknown key " + name;
            } else {
                org_kde_kwin_fake_input_keyboard_key(st.input, it->second, WL_KEYBOARD_KEY_STATE_PRESSED);
                wl_display_roundtrip(display.get());
                org_kde_kwin_fake_input_keyboard_key(st.input, it->second, WL_KEYBOARD_KEY_STATE_RELEASED);
            }
        } else if (cmd != "sync") {
            error = "unknown command " + cmd;
        }
        if (wl_display_roundtrip(display.get()) < 0) {
            std::fprintf(stderr, "kwin_input: connection lost\n");
            return 1;
        }
        std::printf("%s\n", error.empty() ? "ok" : ("error: " + error).c_str());
        std::fflush(stdout);
    }
    org_kde_kwin_fake_input_destroy(st.input);
    wl_registry_destroy(reg);
    wl_display_roundtrip(display.get());
    return 0;
}
