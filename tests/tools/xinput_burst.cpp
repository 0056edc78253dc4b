// Sends a burst of fake input to the X display in DISPLAY through XTEST, all of
// it in one write, so that the receiving client finds every event already
// queued behind the first one. Answers once the server has processed the burst.
//   xinput_burst STEP...
//   STEP: move X Y | click BUTTON (1 left, 2 middle, 3 right, 4 wheel up, 5 wheel down)
//         | key NAME (Return, Escape, space)
// Keys are sent by their evdev code plus 8, the numbering of Xvfb's default keymap.

#include <linux/input-event-codes.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "platform/x11/xcb.hpp"

namespace px = zolt::platform::x11;

namespace {

struct Burst {
    xcb_connection_t* c;
    xcb_window_t root;
    void fake(uint8_t type, uint8_t detail, int16_t x = 0, int16_t y = 0) const {
        xcb_test_fake_input(c, type, detail, XCB_CURRENT_TIME, type == XCB_MOTION_NOTIFY ? root : XCB_NONE, x,
                            y, 0);
    }
    void press_release(uint8_t press, uint8_t release, uint8_t detail) const {
        fake(press, detail);
        fake(release, detail);
    }
};

bool number(const char* s, long lo, long hi, long& out) {
    char* end = nullptr;
    out = std::strtol(s, &end, 10);
    return end != s && *end == '\0' && out >= lo && out <= hi;
}

}  // namespace

int main(int argc, char** argv) {
    int screen_num = 0;
    px::Connection conn(xcb_connect(nullptr, &screen_num));
    xcb_connection_t* c = conn.get();
    if (xcb_connection_has_error(c) != 0) {
        std::fprintf(stderr, "xinput_burst: cannot connect to DISPLAY\n");
        return 1;
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_num && it.rem > 0; ++i) xcb_screen_next(&it);
    // The extension's opcode is asked for now, so that no round trip splits the burst.
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_test_id);
    if (ext == nullptr || !ext->present) {
        std::fprintf(stderr, "xinput_burst: the server has no XTEST\n");
        return 1;
    }
    const Burst burst{c, it.data->root};
    static const std::map<std::string_view, uint8_t> keys = {
        {"Return", KEY_ENTER + 8}, {"Escape", KEY_ESC + 8}, {"space", KEY_SPACE + 8}};

    for (int i = 1; i < argc; ++i) {
        const std::string_view step = argv[i];
        long a = 0, b = 0;
        if (step == "move" && i + 2 < argc && number(argv[i + 1], 0, 32767, a) &&
            number(argv[i + 2], 0, 32767, b)) {
            burst.fake(XCB_MOTION_NOTIFY, 0, static_cast<int16_t>(a), static_cast<int16_t>(b));
            i += 2;
        } else if (step == "click" && i + 1 < argc && number(argv[i + 1], 1, 5, a)) {
            burst.press_release(XCB_BUTTON_PRESS, XCB_BUTTON_RELEASE, static_cast<uint8_t>(a));
            i += 1;
        } else if (step == "key" && i + 1 < argc && keys.contains(argv[i + 1])) {
            burst.press_release(XCB_KEY_PRESS, XCB_KEY_RELEASE, keys.at(argv[i + 1]));
            i += 1;
        } else {
            std::fprintf(stderr, "xinput_burst: bad step at '%s'\n", argv[i]);
            return 2;
        }
    }
    // One flush puts the whole burst on the wire; the reply says the server has taken it.
    if (!px::sync(c, std::chrono::steady_clock::now() + std::chrono::seconds(5))) {
        std::fprintf(stderr, "xinput_burst: the server did not answer\n");
        return 1;
    }
    return 0;
}
