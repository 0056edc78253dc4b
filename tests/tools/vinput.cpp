// A persistent virtual pointer and keyboard for end-to-end tests on a wlroots compositor.
// Reads one command a line on stdin and answers "ok" once the compositor has processed it
// (or "error: ..." when the command is bad):
//   move-abs X Y          pointer to layout position (X, Y)
//   click BUTTON          press + release (left, right, middle or an evdev code)
//   press BUTTON / release BUTTON
//   scroll DX DY          wheel steps (positive DY scrolls down)
//   key NAME              press + release of the key producing keysym NAME (Shift added if needed)
//   keydown NAME / keyup NAME
//   mods [shift] [ctrl] [alt] [super] ...   set the held modifiers (none clears them)
//   sync                  nothing: answers once the devices exist on the compositor's side
// Several commands on one line, separated by ';', go to the compositor in one write (move-abs
// excepted: it reads the layout first), so a client finds their events queued back to back.
// EOF on stdin ends it.

#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>
#include <virtual-keyboard-unstable-v1-client-protocol.h>
#include <wayland-client.h>
#include <wlr-virtual-pointer-unstable-v1-client-protocol.h>
#include <xdg-output-unstable-v1-client-protocol.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/num.hpp"

namespace {

// Makes a C library's release function part of the pointer's type, so the deleter has no state and
// each handle is released by the function named in its declaration.
template <class T, void (*Destroy)(T*)>
struct Deleter {
    void operator()(T* p) const {
        if (p) Destroy(p);
    }
};
template <class T, void (*Destroy)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Destroy>>;

// Position and size are in layout coordinates and come from the xdg output's events. Until a size
// arrives, w and h are 0 and move-abs leaves the output out of the layout.
struct Output {
    wl_output* output = nullptr;
    zxdg_output_v1* xdg = nullptr;
    int x = 0, y = 0, w = 0, h = 0;
};

struct State {
    wl_seat* seat = nullptr;
    zwlr_virtual_pointer_manager_v1* pointer_mgr = nullptr;
    zwp_virtual_keyboard_manager_v1* keyboard_mgr = nullptr;
    zxdg_output_manager_v1* xdg_mgr = nullptr;
    // Each Output is allocated on its own because its address is handed to a listener; it must not
    // move when the vector grows.
    std::vector<std::unique_ptr<Output>> outputs;
};

void registry_handle_global(void* data, wl_registry* reg, uint32_t name, const char* iface,
                            uint32_t version) {
    auto* s = static_cast<State*>(data);
    std::string i = iface;
    // Never bind above what this libwayland knows: unknown events kill the connection.
    auto bind = [&](const wl_interface* w, uint32_t max) {
        // The lowest of three limits wins: with 9 offered by the compositor, 7 asked for here and
        // 8 known to the library, version 7 is bound.
        return wl_registry_bind(reg, name, w, std::min({version, max, static_cast<uint32_t>(w->version)}));
    };
    // The first seat announced is kept, and both virtual devices are created on it.
    if (i == wl_seat_interface.name && !s->seat) {
        // No listener: the seat only names where the devices go; any version serves.
        s->seat = static_cast<wl_seat*>(bind(&wl_seat_interface, 7));
    } else if (i == zwlr_virtual_pointer_manager_v1_interface.name) {
        // The newest in the protocol files; only create_virtual_pointer (1) is used.
        s->pointer_mgr = static_cast<zwlr_virtual_pointer_manager_v1*>(
            bind(&zwlr_virtual_pointer_manager_v1_interface, 2));
    } else if (i == zwp_virtual_keyboard_manager_v1_interface.name) {
        // The only version.
        s->keyboard_mgr = static_cast<zwp_virtual_keyboard_manager_v1*>(
            bind(&zwp_virtual_keyboard_manager_v1_interface, 1));
    } else if (i == zxdg_output_manager_v1_interface.name) {
        // The newest in the protocol files; the xdg output listener handles them all.
        s->xdg_mgr = static_cast<zxdg_output_manager_v1*>(bind(&zxdg_output_manager_v1_interface, 3));
    } else if (i == wl_output_interface.name) {
        auto o = std::make_unique<Output>();
        // No listener: the output only names which xdg output to ask for; any version serves.
        o->output = static_cast<wl_output*>(bind(&wl_output_interface, 3));
        s->outputs.push_back(std::move(o));
    }
}
void registry_handle_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener registry_listener = {registry_handle_global, registry_handle_global_remove};

// Can arrive again whenever the layout changes. The handlers just overwrite the fields, so after a
// round trip they hold the compositor's current values.
void xdg_output_handle_logical_position(void* data, zxdg_output_v1*, int32_t x, int32_t y) {
    auto* o = static_cast<Output*>(data);
    o->x = x;
    o->y = y;
}
void xdg_output_handle_logical_size(void* data, zxdg_output_v1*, int32_t w, int32_t h) {
    auto* o = static_cast<Output*>(data);
    o->w = w;
    o->h = h;
}
void xdg_output_handle_done(void*, zxdg_output_v1*) {}
void xdg_output_handle_name(void*, zxdg_output_v1*, const char*) {}
void xdg_output_handle_description(void*, zxdg_output_v1*, const char*) {}
const zxdg_output_v1_listener xdg_output_listener = {xdg_output_handle_logical_position,
                                                     xdg_output_handle_logical_size, xdg_output_handle_done,
                                                     xdg_output_handle_name, xdg_output_handle_description};

// The cast keeps the low 32 bits, so the value wraps about every 49.7 days. Wayland event times
// have no defined starting point, so only differences between them mean anything.
uint32_t now_ms() {
    using namespace std::chrono;
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Holds the same keymap that main uploads to the compositor, so a code found here produces the
// expected symbol there. find and mask need keymap to be set.
struct Keyboard {
    Owned<xkb_context, xkb_context_unref> ctx;
    Owned<xkb_keymap, xkb_keymap_unref> keymap;

    // The evdev code of the key that yields `sym`, and whether it needs Shift (level 2).
    bool find(xkb_keysym_t sym, uint32_t& code, bool& shift) const {
        // Goes through the keys in ascending order and takes the first match, looking only at the
        // first layout. On each key the plain level is tried before the shifted one.
        for (xkb_keycode_t kc = xkb_keymap_min_keycode(keymap.get());
             kc <= xkb_keymap_max_keycode(keymap.get()); ++kc) {
            for (xkb_level_index_t level = 0; level < 2; ++level) {
                const xkb_keysym_t* syms = nullptr;
                int n = xkb_keymap_key_get_syms_by_level(keymap.get(), kc, 0, level, &syms);
                // A level can yield several symbols at once, or none, so the whole list is
                // searched.
                if (n > 0 && std::find(syms, syms + n, sym) != syms + n) {
                    // XKB keycodes are evdev codes plus 8: the A key is 38 in the keymap and 30 on
                    // the wire. With the us layout, "a" is found on level 0 and "A" on level 1 of
                    // that key, the latter with shift set.
                    code = kc - 8;
                    shift = level == 1;
                    return true;
                }
            }
        }
        return false;
    }
    // Returns the modifier's bit, or 0 if the keymap has no such modifier. Names outside the alias
    // table are looked up as XKB names, so "Mod5" works too. The index is a bit position: index 2
    // gives 1 << 2 = 4.
    uint32_t mask(const std::string& name) const {
        static const std::map<std::string, const char*> alias = {
            {"shift", XKB_MOD_NAME_SHIFT}, {"ctrl", XKB_MOD_NAME_CTRL},  {"control", XKB_MOD_NAME_CTRL},
            {"alt", XKB_MOD_NAME_ALT},     {"super", XKB_MOD_NAME_LOGO}, {"logo", XKB_MOD_NAME_LOGO},
            {"caps", XKB_MOD_NAME_CAPS}};
        auto it = alias.find(name);
        xkb_mod_index_t idx =
            xkb_keymap_mod_get_index(keymap.get(), it != alias.end() ? it->second : name.c_str());
        return idx == XKB_MOD_INVALID ? 0 : 1u << idx;
    }
};

bool parse_button(const std::string& s, uint32_t& code) {
    static const std::map<std::string, uint32_t> names = {{"left", BTN_LEFT},
                                                          {"right", BTN_RIGHT},
                                                          {"middle", BTN_MIDDLE},
                                                          {"side", BTN_SIDE},
                                                          {"extra", BTN_EXTRA}};
    if (auto it = names.find(s); it != names.end()) {
        code = it->second;
        return true;
    }
    try {
        // Base 0 accepts decimal, hexadecimal and octal, so 272 and 0x110 both mean BTN_LEFT.
        // stoul throws when there is no number or it is out of range; the catch turns that into
        // false and leaves code as it was.
        code = static_cast<uint32_t>(std::stoul(s, nullptr, 0));
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

int main() {
    // Declared first so that the connection is closed last, after the other locals are gone.
    Owned<wl_display, wl_display_disconnect> display(wl_display_connect(nullptr));
    if (!display) {
        std::fprintf(stderr, "vinput: cannot connect to the Wayland display\n");
        return 1;
    }
    State st;
    wl_registry* registry = wl_display_get_registry(display.get());
    wl_registry_add_listener(registry, &registry_listener, &st);
    // Globals arrive as events, so the fields of st are filled only once this returns.
    wl_display_roundtrip(display.get());
    if (!st.seat || !st.pointer_mgr || !st.keyboard_mgr || !st.xdg_mgr) {
        std::fprintf(stderr,
                     "vinput: compositor lacks a seat, virtual pointer, virtual keyboard or xdg-output\n");
        return 1;
    }
    // Done after the round trip and not in the registry handler, because an output may be
    // announced before the xdg output manager. The positions and sizes arrive during a later round
    // trip.
    for (auto& o : st.outputs) {
        o->xdg = zxdg_output_manager_v1_get_xdg_output(st.xdg_mgr, o->output);
        zxdg_output_v1_add_listener(o->xdg, &xdg_output_listener, o.get());
    }

    zwlr_virtual_pointer_v1* pointer =
        zwlr_virtual_pointer_manager_v1_create_virtual_pointer(st.pointer_mgr, st.seat);
    zwp_virtual_keyboard_v1* keyboard =
        zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(st.keyboard_mgr, st.seat);

    Keyboard kb;
    kb.ctx.reset(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    // The layout is fixed, so a key name leads to the same code whatever keyboard the machine has.
    xkb_rule_names names = {"evdev", "pc105", "us", "", ""};
    kb.keymap.reset(kb.ctx ? xkb_keymap_new_from_names(kb.ctx.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS)
                           : nullptr);
    // Covers a failed context as well, since the keymap is left null then.
    if (!kb.keymap) {
        std::fprintf(stderr, "vinput: cannot compile the us keymap\n");
        return 1;
    }
    {
        // The library returns this text in malloc'ed memory that the caller must free.
        std::unique_ptr<char, decltype(&std::free)> text(
            xkb_keymap_get_as_string(kb.keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1), &std::free);
        // The final NUL is counted and written too, as the XKB v1 keymap format is a
        // NUL-terminated string.
        size_t size = std::strlen(text.get()) + 1;
        // The keymap travels as a file descriptor that the compositor maps, so it needs an
        // anonymous file and not just memory. A short write counts as failure, because the
        // compositor would get a truncated keymap.
        int fd = memfd_create("vinput-keymap", MFD_CLOEXEC);
        if (fd < 0 || write(fd, text.get(), size) != static_cast<ssize_t>(size)) {
            std::fprintf(stderr, "vinput: cannot write the keymap\n");
            return 1;
        }
        // Has to come before the first key or modifiers request: the protocol treats those as an
        // error while the keyboard has no keymap.
        zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                       static_cast<uint32_t>(size));
        // When this returns, the compositor has handled the device requests and the keymap, and
        // the first output positions and sizes have been read.
        wl_display_roundtrip(display.get());
        close(fd);
    }
    // The modifiers chosen by the last successful mods command. Key commands may add Shift for a
    // moment but go back to this value.
    uint32_t held_mods = 0;
    // Sends the key alone; modifier state goes in a request of its own through send_mods.
    auto send_key = [&](uint32_t code, bool down) {
        zwp_virtual_keyboard_v1_key(keyboard, now_ms(), code,
                                    down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    };
    // The mask replaces the whole set of depressed modifiers. Latched and locked modifiers and the
    // layout group stay 0.
    auto send_mods = [&](uint32_t m) { zwp_virtual_keyboard_v1_modifiers(keyboard, m, 0, 0, 0); };

    // One command; its requests wait in the connection's buffer until the next flush.
    auto run = [&](const std::string& text) -> std::string {
        // Extraction skips leading blanks, so the space after a semicolon in "press left; release
        // left" does no harm.
        std::istringstream in(text);
        std::string cmd;
        in >> cmd;
        std::string error;
        // Reached by an empty part between two semicolons; wholly blank lines are dropped before
        // run is called.
        if (cmd.empty()) {
            error = "empty command";
        } else if (cmd == "move-abs") {
            double x = 0, y = 0;
            if (!(in >> x >> y)) {
                error = "usage: move-abs X Y";
            } else {
                // Also sends whatever earlier commands on the same line have queued.
                wl_display_roundtrip(display.get());  // fresh output layout (scale, transform)
                int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
                bool first = true;
                // Builds the box around all outputs that have a size. With 1920x1080 at (0,0) and
                // 1280x1024 at (1920,0) it spans 0 to 3200 across and 0 to 1080 down. Outputs may
                // lie at negative positions, so the first one sets the bounds and 0 is not
                // assumed.
                for (auto& o : st.outputs) {
                    if (o->w <= 0 || o->h <= 0) continue;
                    x0 = first ? o->x : std::min(x0, o->x);
                    y0 = first ? o->y : std::min(y0, o->y);
                    x1 = first ? o->x + o->w : std::max(x1, o->x + o->w);
                    y1 = first ? o->y + o->h : std::max(y1, o->y + o->h);
                    first = false;
                }
                // If first is still true, no output has a size yet. The right and bottom edges are
                // outside: in a layout 1920 wide, x = 1919 is accepted and 1920 is not.
                if (first || x < x0 || y < y0 || x >= x1 || y >= y1) {
                    error = "position outside the layout";
                } else {
                    // Absolute motion is a fraction of the layout box; whole pixels scaled
                    // up 1000 times keep (X, Y) exact.
                    zwlr_virtual_pointer_v1_motion_absolute(
                        pointer, now_ms(), zolt::num::round_sat<uint32_t>((x - x0) * 1000.0),
                        zolt::num::round_sat<uint32_t>((y - y0) * 1000.0),
                        zolt::num::clamp_cast<uint32_t>(int64_t{x1 - x0} * 1000),
                        zolt::num::clamp_cast<uint32_t>(int64_t{y1 - y0} * 1000));
                    // The frame marks the end of a group of pointer events that belong together;
                    // the compositor passes it on so that clients handle them as one.
                    zwlr_virtual_pointer_v1_frame(pointer);
                }
            }
        } else if (cmd == "click" || cmd == "press" || cmd == "release") {
            std::string b;
            uint32_t code = 0;
            if (!(in >> b) || !parse_button(b, code)) {
                error = "unknown button";
            } else {
                // A click goes through both blocks, press only through the first and release only
                // through the second. Each half ends with its own frame, so a client sees two
                // separate steps.
                if (cmd != "release") {
                    zwlr_virtual_pointer_v1_button(pointer, now_ms(), code, WL_POINTER_BUTTON_STATE_PRESSED);
                    zwlr_virtual_pointer_v1_frame(pointer);
                }
                if (cmd != "press") {
                    zwlr_virtual_pointer_v1_button(pointer, now_ms(), code, WL_POINTER_BUTTON_STATE_RELEASED);
                    zwlr_virtual_pointer_v1_frame(pointer);
                }
            }
        } else if (cmd == "scroll") {
            int dx = 0, dy = 0;
            if (!(in >> dx >> dy)) {
                error = "usage: scroll DX DY";
            } else {
                zwlr_virtual_pointer_v1_axis_source(pointer, WL_POINTER_AXIS_SOURCE_WHEEL);
                // An axis with no movement is left out. Each wheel step counts as 15 units of
                // scroll distance, so "scroll 0 -2" sends one vertical event with distance -30 and
                // step count -2.
                if (dy != 0)
                    zwlr_virtual_pointer_v1_axis_discrete(pointer, now_ms(), WL_POINTER_AXIS_VERTICAL_SCROLL,
                                                          wl_fixed_from_int(15 * dy), dy);
                if (dx != 0)
                    zwlr_virtual_pointer_v1_axis_discrete(
                        pointer, now_ms(), WL_POINTER_AXIS_HORIZONTAL_SCROLL, wl_fixed_from_int(15 * dx), dx);
                zwlr_virtual_pointer_v1_frame(pointer);
            }
        } else if (cmd == "key" || cmd == "keydown" || cmd == "keyup") {
            std::string name;
            in >> name;
            // The exact spelling goes first because case matters for letters: "a" and "A" are
            // different symbols. The second try lets "return" find Return.
            xkb_keysym_t sym = xkb_keysym_from_name(name.c_str(), XKB_KEYSYM_NO_FLAGS);
            if (sym == XKB_KEY_NoSymbol)
                sym = xkb_keysym_from_name(name.c_str(), XKB_KEYSYM_CASE_INSENSITIVE);
            uint32_t code = 0;
            bool shift = false;
            if (sym == XKB_KEY_NoSymbol || !kb.find(sym, code, shift)) {
                error = "unknown key " + name;
            } else {
                // With Ctrl held (4), typing "A" sends modifiers 5, then the key, then modifiers 4
                // again. If Shift is held already or not needed, the two masks are equal and no
                // modifiers are sent.
                uint32_t with_shift = held_mods | (shift ? kb.mask("shift") : 0);
                if (with_shift != held_mods) send_mods(with_shift);
                // As with buttons, key sends both halves, keydown just the press and keyup just
                // the release.
                if (cmd != "keyup") send_key(code, true);
                if (cmd != "keydown") send_key(code, false);
                // Also runs after keydown, so the added Shift does not stay on for later commands.
                if (with_shift != held_mods) send_mods(held_mods);
            }
        } else if (cmd == "sync") {
            // the round trip below is all it takes
        } else if (cmd == "mods") {
            uint32_t m = 0;
            std::string name;
            // With no names the loop does not run and m stays 0, which clears the modifiers.
            while (in >> name) {
                uint32_t bit = kb.mask(name);
                if (bit == 0) error = "unknown modifier " + name;
                m |= bit;
            }
            // One unknown name rejects the whole command, and the earlier modifiers stay in force.
            if (error.empty()) {
                held_mods = m;
                send_mods(held_mods);
            }
        } else {
            error = "unknown command " + cmd;
        }
        return error;
    };

    std::string line;
    while (std::getline(std::cin, line)) {
        // A blank line gets no answer at all, so a script must not wait for one.
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        std::string error;
        std::istringstream batch(line);
        // Stops at the first error, but the requests made before it are still sent: "click left;
        // bogus; click right" clicks left, skips the right click and answers with the error. A
        // semicolon at the end of the line adds no empty command.
        for (std::string part; error.empty() && std::getline(batch, part, ';');) error = run(part);
        // Flushes the queued requests and waits until the compositor has processed them, which is
        // what the answer promises. It runs after an error too.
        if (wl_display_roundtrip(display.get()) < 0) {
            std::fprintf(stderr, "vinput: connection lost\n");
            return 1;
        }
        // One answer per line, however many commands it held, flushed at once because the test on
        // the other end of the pipe waits for it.
        std::printf("%s\n", error.empty() ? "ok" : ("error: " + error).c_str());
        std::fflush(stdout);
    }

    zwlr_virtual_pointer_v1_destroy(pointer);
    zwp_virtual_keyboard_v1_destroy(keyboard);
    for (auto& o : st.outputs) {
        zxdg_output_v1_destroy(o->xdg);
        wl_output_destroy(o->output);
    }
    // Makes sure the compositor has handled the destroy requests before the connection closes.
    wl_display_roundtrip(display.get());
    return 0;
}
