// Seat input: pointer, wheel and keys become the picker's actions; the pointer
// image; the About window's clicks and keys.

#include "connectors/wayland/input.hpp"

#include <cursor-shape-v1-client-protocol.h>
#include <fmt/format.h>
#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <wayland-cursor.h>
#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "connectors/wayland/about.hpp"
#include "connectors/wayland/delegates.hpp"
#include "connectors/wayland/state.hpp"
#include "core/terminal.hpp"
#include "platform/fd.hpp"
#include "platform/num.hpp"

namespace zolt::connectors::wayland {

namespace term = core::terminal;
namespace act = core::overlay::action;
using core::overlay::OverlayAction;

// ---- owners -------------------------------------------------------------------------

void InputDeleter::operator()(xkb_context* p) const noexcept { xkb_context_unref(p); }
// xkb objects are reference counted and a state holds its own reference to its keymap, so the two
// owners can be released in either order.
void InputDeleter::operator()(xkb_keymap* p) const noexcept { xkb_keymap_unref(p); }
void InputDeleter::operator()(xkb_state* p) const noexcept { xkb_state_unref(p); }
void InputDeleter::operator()(xkb_compose_table* p) const noexcept { xkb_compose_table_unref(p); }
void InputDeleter::operator()(wl_cursor_theme* p) const noexcept { wl_cursor_theme_destroy(p); }

// ---- pure mappings ---------------------------------------------------------------------

std::optional<OverlayAction> key_action(uint32_t sym, uint32_t raw, bool shift, bool ctrl) {
    // These keys are settled first and ignore Ctrl. Space always gives Pick{true}, while Return
    // and the keypad's Enter pass the Shift state on.
    switch (sym) {
        case XKB_KEY_space:
            return act::Pick{true};
        case XKB_KEY_Return:
        case XKB_KEY_KP_Enter:
            return act::Pick{shift};
        case XKB_KEY_Escape:
            return act::Cancel{};
        default:
            break;
    }
    // Compares the key's position, so the key left of 1 toggles the HUD even on a layout where it
    // types something else. The symbol test at the end covers layouts that put the grave or tilde
    // on another key.
    if (raw == KEY_GRAVE) return act::ToggleHud{};
    int32_t dx = 0, dy = 0;
    switch (sym) {
        case XKB_KEY_Left:
            dx = -1;
            break;
        case XKB_KEY_Up:
            dy = -1;
            break;
        case XKB_KEY_Right:
            dx = 1;
            break;
        case XKB_KEY_Down:
            dy = 1;
            break;
        default:
            break;
    }
    // The first switch above returned for its own keys, so a nonzero step means an arrow key; at
    // most one axis is set, and Shift or Ctrl turns the single step into a jump.
    if (dx || dy) {
        if (shift || ctrl) return act::Jump{dx, dy};
        return act::Nudge{dx, dy};
    }
    // Digit keysyms are consecutive, so the difference is the digit: XKB_KEY_7 minus XKB_KEY_0 is
    // 7. With Shift held, many layouts deliver a punctuation symbol instead, which does not match
    // here.
    if (sym >= XKB_KEY_0 && sym <= XKB_KEY_9) return act::SelectFormat{sym - XKB_KEY_0};
    if (sym >= XKB_KEY_KP_0 && sym <= XKB_KEY_KP_9) return act::SelectFormat{sym - XKB_KEY_KP_0};
    if (sym == XKB_KEY_grave || sym == XKB_KEY_asciitilde) return act::ToggleHud{};
    return std::nullopt;
}

std::optional<OverlayAction> key_release_action(uint32_t sym) {
    // Modifiers play no part, so letting go of an arrow stops its repeat even if Shift or Ctrl
    // changed while it was held. The direction has the same signs as in key_action().
    switch (sym) {
        case XKB_KEY_Left:
            return act::StopRepeat{-1, 0};
        case XKB_KEY_Up:
            return act::StopRepeat{0, -1};
        case XKB_KEY_Right:
            return act::StopRepeat{1, 0};
        case XKB_KEY_Down:
            return act::StopRepeat{0, 1};
        default:
            return std::nullopt;
    }
}

std::optional<OverlayAction> wheel_action(int32_t discrete, double value, bool shift, bool ctrl, bool alt) {
    // A discrete step outranks the smooth value, and only the sign survives: discrete 0 with value
    // -15 gives delta 1, and so does discrete -3. Negative is the wheel turned up.
    double dir = discrete != 0 ? static_cast<double>(discrete) : value;
    if (!(dir < 0) && !(dir > 0)) return std::nullopt;  // 0 and NaN
    const int32_t delta = dir < 0 ? 1 : -1;
    // With several modifiers held the first match wins: Ctrl, then Shift, then Alt.
    if (ctrl) return act::AdjustFontSize{delta};
    if (shift) return act::AdjustSize{delta};
    if (alt) return act::AdjustAim{delta};
    return act::AdjustAperture{delta};
}

std::optional<OverlayAction> button_action(uint32_t button, bool shift) {
    switch (button) {
        case BTN_LEFT:
            return act::Pick{shift};
        case BTN_MIDDLE:
            return act::Pick{true};
        case BTN_RIGHT:
            return act::Cancel{};
        default:
            return std::nullopt;
    }
}

const char* compose_locale() noexcept {
    // The order is the usual locale precedence, and an empty variable counts as unset: LC_ALL=""
    // with LANG=de_DE.UTF-8 and no LC_CTYPE yields de_DE.UTF-8.
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* v = std::getenv(name);
        if (v && *v) return v;
    }
    return "C";
}

// ---- seat capabilities --------------------------------------------------------------

void ZoltWaylandState::take_capabilities(wl_seat* seat, uint32_t caps) {
    // Each capabilities event carries the complete set, so it is compared with what is held: a new
    // bit creates the device, a missing bit drops it, and a repeated event changes nothing.
    if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !keyboard) {
        Keyboard kb;
        kb.keyboard.reset(wl_seat_get_keyboard(seat));
        kb.context.reset(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
        // Without a context there is no compose table, and keyboard_keymap() later refuses every
        // keymap, so the keyboard exists but its keys do nothing.
        if (kb.context)
            kb.compose.reset(xkb_compose_table_new_from_locale(kb.context.get(), compose_locale(),
                                                               XKB_COMPOSE_COMPILE_NO_FLAGS));
        // The listener has to be in place before the next dispatch, because the keymap event
        // follows the request. It refers to the state and not to kb, so kb may be moved
        // afterwards.
        listen_keyboard(this, kb.keyboard.get());
        keyboard = std::move(kb);
    } else if (!(caps & WL_SEAT_CAPABILITY_KEYBOARD) && keyboard) {
        keyboard.reset();
    }
    // The cursor surface is made from the compositor, so a pointer announced before that is bound
    // is not taken until a later capabilities event.
    if ((caps & WL_SEAT_CAPABILITY_POINTER) && !pointer && compositor) {
        if (!shm || !shm->shm) {
            term::log_error("wl_shm required");
            // _exit() skips destructors and stdio's own flushing, so the message is pushed out by
            // hand.
            std::fflush(stderr);
            ::_exit(1);
        }
        ThemedPointer p;
        p.pointer.reset(wl_seat_get_pointer(seat));
        listen_pointer(this, p.pointer.get());
        p.cursor_surface.reset(wl_compositor_create_surface(compositor.get()));
        const char* theme = std::getenv("XCURSOR_THEME");
        const char* size_text = std::getenv("XCURSOR_SIZE");
        int size = 24;
        if (size_text && *size_text) {
            char* end = nullptr;
            const long v = std::strtol(size_text, &end, 10);
            // The whole text must be a number from 1 to 512: "48" is used, while "48px", "0" and
            // an overflowing number leave the size at 24.
            if (end && *end == '\0' && v > 0 && v <= 512) size = static_cast<int>(v);
        }
        p.theme.reset(wl_cursor_theme_load(theme && *theme ? theme : "default", size, shm->shm.get()));
        // The shape manager is bound when the first pointer appears and then kept, so a pointer
        // that goes and returns only needs a new shape device. A usable version of 0 leaves it
        // unbound, and images come from the cursor theme.
        if (seat_state.cursor_shape_manager && !cursor_shape_manager) {
            const auto& g = *seat_state.cursor_shape_manager;
            const uint32_t v =
                bind_version(g.version, max_version::cursor_shape_manager,
                             static_cast<uint32_t>(wp_cursor_shape_manager_v1_interface.version));
            if (v > 0) {
                cursor_shape_manager.reset(static_cast<wp_cursor_shape_manager_v1*>(wl_registry_bind(
                    registry_state.registry.get(), g.name, &wp_cursor_shape_manager_v1_interface, v)));
            }
        }
        if (cursor_shape_manager)
            p.shape_device.reset(
                wp_cursor_shape_manager_v1_get_pointer(cursor_shape_manager.get(), p.pointer.get()));
        pointer = std::move(p);
    } else if (!(caps & WL_SEAT_CAPABILITY_POINTER) && pointer) {
        pointer.reset();
    }
}

// ---- pointer image --------------------------------------------------------------------

void ZoltWaylandState::set_pointer_image(CursorImage image) {
    // The protocol accepts a cursor change only with the serial of the latest enter, so before the
    // first enter there is nothing to send.
    if (!pointer || !pointer->enter_serial) return;
    const uint32_t serial = *pointer->enter_serial;
    // Hiding goes through wl_pointer with a null surface even when a shape device exists, since
    // the shape protocol has no hidden shape.
    if (image == CursorImage::Hidden) {
        wl_pointer_set_cursor(pointer->pointer.get(), serial, nullptr, 0, 0);
        return;
    }
    if (pointer->shape_device) {
        uint32_t shape = WP_CURSOR_SHAPE_DEVICE_V1_SHAPE_DEFAULT;
        if (image == CursorImage::Crosshair) shape = WP_CURSOR_SHAPE_DEVICE_V1_SHAPE_CROSSHAIR;
        if (image == CursorImage::Hand) shape = WP_CURSOR_SHAPE_DEVICE_V1_SHAPE_POINTER;
        wp_cursor_shape_device_v1_set_shape(pointer->shape_device.get(), serial, shape);
        return;
    }
    if (!pointer->theme || !pointer->cursor_surface) return;
    // Themes differ in naming, so each image has up to three names, tried in order; the null ends
    // the shorter list early.
    static constexpr const char* kDefault[] = {"default", "left_ptr", nullptr};
    static constexpr const char* kCross[] = {"crosshair", "cross", "tcross"};
    static constexpr const char* kHand[] = {"pointer", "hand2", "hand1"};
    const char* const* names = image == CursorImage::Crosshair ? kCross
                               : image == CursorImage::Hand    ? kHand
                                                               : kDefault;
    wl_cursor* cursor = nullptr;
    for (int i = 0; i < 3 && names[i] && !cursor; ++i)
        cursor = wl_cursor_theme_get_cursor(pointer->theme.get(), names[i]);
    if (!cursor || cursor->image_count == 0) return;
    // Only the first image is shown, so an animated cursor stands still.
    wl_cursor_image* img = cursor->images[0];
    // The buffer belongs to the theme and must not be destroyed here; it stays valid as long as
    // the theme is loaded.
    wl_buffer* buf = wl_cursor_image_get_buffer(img);
    if (!buf) return;
    wl_pointer_set_cursor(pointer->pointer.get(), serial, pointer->cursor_surface.get(),
                          static_cast<int32_t>(img->hotspot_x), static_cast<int32_t>(img->hotspot_y));
    wl_surface_attach(pointer->cursor_surface.get(), buf, 0, 0);
    wl_surface_damage_buffer(pointer->cursor_surface.get(), 0, 0, static_cast<int32_t>(img->width),
                             static_cast<int32_t>(img->height));
    wl_surface_commit(pointer->cursor_surface.get());
}

namespace {

CursorImage configured_cursor(const core::config::Config& c) {
    switch (c.system.cursor) {
        case core::config::CursorStyle::Default:
            return CursorImage::Default;
        case core::config::CursorStyle::None:
            return CursorImage::Hidden;
        default:
            return CursorImage::Crosshair;
    }
}

std::pair<int32_t, int32_t> truncate(double x, double y) {
    return {num::sat_cast<int32_t>(x), num::sat_cast<int32_t>(y)};
}

// A finished picker waits only for its teardown: input the compositor queued
// behind the finishing click (a double click's second click, an Escape) must
// neither pick, cancel nor change a setting.
bool session_over(const std::optional<core::overlay::OverlayApp>& app) { return app && app->finished; }

bool on_link(const std::optional<LinkRect>& link, std::pair<int32_t, int32_t> p) {
    if (!link) return false;
    // Widened to 64 bits so that the link's far edge cannot overflow. Both edges count as inside:
    // x 10 with width 20 covers 10 to 30.
    const int64_t x = p.first, y = p.second;
    return link->x <= x && x <= int64_t{link->x} + link->width && link->y <= y &&
           y <= int64_t{link->y} + link->height;
}

}  // namespace

// ---- pointer events -----------------------------------------------------------------------

void ZoltWaylandState::pointer_enter(uint32_t serial, wl_surface* surface, double x, double y) {
    // Recorded before any early return, because the About window also changes the pointer image
    // and needs the serial for it.
    if (pointer) pointer->enter_serial = serial;
    pointer_surface = surface;
    // Enter does nothing over the About window, nor for a finished picker.
    if (about || session_over(overlay_app)) return;
    ZoltOverlay* ov = overlay_for(surface);
    if (!ov) return;
    pointer_inside = true;
    pointer_pos = truncate(x, y);
    // The surface under the pointer shows the change at once, even when its
    // last frame callback has not come back yet.
    ov->frame_pending = false;
    // The window can be entered before the picker exists; the position is already stored, and the
    // crosshair is shown without asking the configuration, which is read from the picker.
    if (!overlay_app) {
        set_pointer_image(CursorImage::Crosshair);
        needs_redraw = true;
        redraw();
        return;
    }
    auto& app = *overlay_app;
    // An output without a tile falls back to tile 0, so the canvas must hold at least one tile.
    const size_t tile_index = tile_for(ov->output).value_or(0);
    const auto& tile = app.canvas.tiles[tile_index];
    ++enters_in_batch;
    const bool verbose = term::VERBOSITY.load() == 2;
    std::pair<double, double> mapped;
    bool reset_magnifier = true;
    if (first_enter_batch) {
        auto p = pointer_pos;
        const std::pair<int64_t, int64_t> raw{int64_t{p.first} + tile.x, int64_t{p.second} + tile.y};
        bool phantom = false;
        std::pair<int64_t, int64_t> q{p.first, p.second};
        if (hyprland_legacy_enter) {
            // In this mode the tile's origin is added to the reported position, and a result
            // outside the overlay marks the enter as a phantom. With tile.x at -1920, a reported
            // 500 becomes -1420 and is a phantom, while 2000 becomes 80 and is kept.
            q = raw;
            phantom = q.first < 0 || q.second < 0 || q.first > ov->width || q.second > ov->height;
        }
        if (verbose) {
            const char* color = phantom ? "\x1b[90m" : "\x1b[33m";
            std::string label = fmt::format("{}[{:>10}]\x1b[0m", color, "Enter");
            if (!phantom) label = "\x1b[1m" + label + "\x1b[22m";
            term::write_stderr(fmt::format(
                "{} tile={} lpos=({}, {}) raw=({},{}) mod=({},{}) phantom={} ovl={}x{} [startup]\n", label,
                tile_index, tile.x, tile.y, p.first, p.second, raw.first, raw.second,
                phantom ? "true" : "false", ov->width, ov->height));
        }
        // A phantom is counted and drawn, but it leaves the active tile, the focus and the
        // picker's pointer alone, so the monitor that really has the pointer can still claim them.
        if (phantom) {
            ++phantom_enters_in_batch;
            awaiting_first_motion = true;
            set_pointer_image(configured_cursor(app.config));
            needs_redraw = true;
            redraw();
            return;
        }
        // An overlay of size 0 is treated as 1, since a clamp needs its upper bound at or above
        // the lower. On a width of 1920, a position of 1920 passes the phantom test and is pulled
        // back to 1919 here.
        const int64_t w = std::max<uint32_t>(ov->width, 1), h = std::max<uint32_t>(ov->height, 1);
        const auto cx = static_cast<int32_t>(std::clamp<int64_t>(q.first, 0, w - 1));
        const auto cy = static_cast<int32_t>(std::clamp<int64_t>(q.second, 0, h - 1));
        mapped = map_to_tile(cx, cy, ov->width, ov->height, tile.width, tile.height);
    } else {
        if (verbose)
            term::write_stderr(
                fmt::format("\x1b[1m\x1b[33m[{:>10}]\x1b[0m\x1b[22m tile={} lpos=({}, {}) raw=({},{}) "
                            "ovl={}x{} [processing]\n",
                            "Enter", tile_index, tile.x, tile.y, pointer_pos.first, pointer_pos.second,
                            ov->width, ov->height));
        mapped = map_to_tile(pointer_pos.first, pointer_pos.second, ov->width, ov->height, tile.width,
                             tile.height);
        // Coming back to the output that already has the focus leaves the magnifier as it is; the
        // first batch always restarts it.
        reset_magnifier = !pointer_focus || *pointer_focus != ov->output;
    }
    app.canvas.active = tile_index;
    pointer_focus = ov->output;
    if (reset_magnifier) app.restart_magnifier();
    app.last_activity = app.now();
    app.pointer = mapped;
    app.cursor = mapped;
    app.needs_redraw = true;
    awaiting_first_motion = true;
    set_pointer_image(configured_cursor(app.config));
    needs_redraw = true;
    redraw();
}

void ZoltWaylandState::pointer_leave(wl_surface* surface) {
    // Cleared only if it still names the surface being left, so a late leave cannot wipe out a
    // newer enter.
    if (pointer_surface == surface) pointer_surface = nullptr;
    if (about || !overlay_for(surface)) return;
    pointer_inside = false;
    needs_redraw = true;
    redraw();
}

void ZoltWaylandState::pointer_motion(double x, double y) {
    // A click that closed the About window sets this flag; the remaining events of the same group
    // are then ignored until pointer_frame() clears it.
    if (pointer && pointer->drop_frame) return;
    if (about) {
        pointer_pos = truncate(x, y);
        set_pointer_image(on_link(about->link, pointer_pos) ? CursorImage::Hand : CursorImage::Default);
        return;
    }
    // Motion belongs to the surface the pointer entered last.
    ZoltOverlay* ov = pointer_surface ? overlay_for(pointer_surface) : nullptr;
    if (!ov || session_over(overlay_app)) return;
    pointer_pos = truncate(x, y);
    if (!overlay_app) {
        needs_redraw = true;
        redraw();
        return;
    }
    auto& app = *overlay_app;
    const size_t tile_index = tile_for(ov->output).value_or(0);
    const auto& tile = app.canvas.tiles[tile_index];
    const auto mapped =
        map_to_tile(pointer_pos.first, pointer_pos.second, ov->width, ov->height, tile.width, tile.height);
    if (awaiting_first_motion && term::VERBOSITY.load() == 2) {
        // The number logged as the tile is the overlay's position in the list, unlike the Enter
        // lines, which log the canvas tile index.
        size_t index = 0;
        for (size_t i = 0; i < overlays.size(); ++i)
            if (overlays[i].get() == ov) index = i;
        term::write_stderr(
            fmt::format("\x1b[1m\x1b[34m[{:>10}]\x1b[0m\x1b[22m tile={} raw=({},{}) buf=({},{}) [first]\n",
                        "Motion", index, pointer_pos.first, pointer_pos.second,
                        num::round_sat<int64_t>(mapped.first), num::round_sat<int64_t>(mapped.second)));
    }
    app.canvas.active = tile_index;
    pointer_focus = ov->output;
    // Cleared after the log line above, so only the first motion following an enter is logged.
    awaiting_first_motion = false;
    app.last_activity = app.now();
    app.pointer = mapped;
    app.cursor = mapped;
    app.needs_redraw = true;
    needs_redraw = true;
    redraw();
}

void ZoltWaylandState::pointer_button(uint32_t button, bool pressed) {
    if (!pressed) return;
    if (pointer && pointer->drop_frame) return;
    if (about) {
        if (button != BTN_LEFT && button != BTN_RIGHT) return;
        // The link is part of the About surface, so it is tested before that is closed. The click
        // only leaves a request flag behind; nothing is opened here.
        if (button == BTN_LEFT && on_link(about->link, pointer_pos)) homepage_requested = true;
        close_about();
        set_pointer_image(CursorImage::Default);
        if (pointer) pointer->drop_frame = true;
        return;
    }
    if (!pointer_surface || !overlay_for(pointer_surface) || session_over(overlay_app)) return;
    auto action = button_action(button, shift);
    if (!action) return;
    // Before the picker exists there is nothing to pick from, so of all the button actions only
    // Cancel has an effect.
    if (!overlay_app) {
        if (std::holds_alternative<act::Cancel>(*action)) exit_overlay = true;
        return;
    }
    auto& app = *overlay_app;
    app.handle_action(*action);
    if (app.finished) exit_overlay = true;
    needs_redraw = true;
    if (std::holds_alternative<act::Pick>(*action) && app.blink) set_pointer_image(CursorImage::Default);
    if (needs_redraw) redraw();
    // Tested again in case the picker finished while drawing.
    if (app.finished) exit_overlay = true;
}

void ZoltWaylandState::pointer_axis(uint32_t axis, double value, int32_t discrete) {
    if (axis != WL_POINTER_AXIS_VERTICAL_SCROLL || !pointer) return;
    pointer->axis_seen = true;
    // A zero means this event did not carry that kind of amount, so it must not erase the other's:
    // value 10 followed by discrete 1 leaves both stored. Within one group a later nonzero amount
    // replaces the earlier one.
    if (discrete != 0) pointer->axis_discrete = discrete;
    if (value != 0) pointer->axis_value = value;
}

void ZoltWaylandState::pointer_frame() {
    if (!pointer) return;
    // The stored wheel data is taken and cleared before any return, so a turn ignored now cannot
    // act in a later group.
    const bool seen = std::exchange(pointer->axis_seen, false);
    const int32_t discrete = std::exchange(pointer->axis_discrete, 0);
    const double value = std::exchange(pointer->axis_value, 0.0);
    pointer->drop_frame = false;
    if (!seen || about || !overlay_app || session_over(overlay_app)) return;
    // One group gives at most one step, however many axis events it held.
    auto action = wheel_action(discrete, value, shift, ctrl, alt);
    if (!action) return;
    auto& app = *overlay_app;
    app.handle_action(*action);
    if (app.finished) exit_overlay = true;
    needs_redraw = true;
    redraw();
}

// ---- keyboard ----------------------------------------------------------------------------

void ZoltWaylandState::keyboard_keymap(int fd, uint32_t size, uint32_t format) {
    // Takes ownership at once, so every return below closes the descriptor.
    platform::UniqueFd owned(fd);
    if (!keyboard || !keyboard->context || format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 || size == 0) return;
    // The mapping must be private: from version 7 of wl_seat on, a shared mapping of the keymap
    // may be refused.
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, owned.get(), 0);
    if (map == MAP_FAILED) return;
    // The length is bounded by the mapping in case the text has no final NUL. The text is parsed
    // during the call, so it can be unmapped right after.
    xkb_keymap* km = xkb_keymap_new_from_buffer(keyboard->context.get(), static_cast<const char*>(map),
                                                strnlen(static_cast<const char*>(map), size),
                                                XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
    ::munmap(map, size);
    if (!km) return;
    // The new state is made before anything is replaced; if either step fails, the previous keymap
    // and state go on working.
    xkb_state* st = xkb_state_new(km);
    if (!st) {
        xkb_keymap_unref(km);
        return;
    }
    keyboard->state.reset(st);
    keyboard->keymap.reset(km);
}

void ZoltWaylandState::keyboard_key(uint32_t key, bool pressed) {
    if (!keyboard || !keyboard->state) return;
    // XKB keycodes are the kernel's plus 8: KEY_GRAVE, 41, is looked up as 49. press_key() still
    // gets the plain code, which key_action() compares with the kernel's constant.
    const xkb_keysym_t sym = xkb_state_key_get_one_sym(keyboard->state.get(), key + 8);
    if (pressed)
        press_key(sym, key);
    else
        release_key(sym);
}

void ZoltWaylandState::keyboard_modifiers(uint32_t depressed, uint32_t latched, uint32_t locked,
                                          uint32_t group) {
    if (!keyboard || !keyboard->state) return;
    // The compositor's group is passed as the locked layout and the other two layouts as 0. This
    // call alone updates the xkb state, so the symbols of later keys depend on it.
    xkb_state_update_mask(keyboard->state.get(), depressed, latched, locked, 0, 0, group);
    auto active = [&](const char* name) {
        // The result is negative when the keymap has no modifier of that name, hence the test for
        // more than 0.
        return xkb_state_mod_name_is_active(keyboard->state.get(), name, XKB_STATE_MODS_EFFECTIVE) > 0;
    };
    shift = active(XKB_MOD_NAME_SHIFT);
    ctrl = active(XKB_MOD_NAME_CTRL);
    alt = active(XKB_MOD_NAME_ALT);
}

void ZoltWaylandState::keyboard_enter(wl_surface* surface) { keyboard_surface = surface; }

void ZoltWaylandState::keyboard_leave(wl_surface* surface) {
    if (keyboard_surface == surface) keyboard_surface = nullptr;
    // Losing the keyboard focus closes the About window, but only when the surface left is its
    // own.
    if (about && about->role.surface == surface) close_about();
}

void ZoltWaylandState::press_key(uint32_t keysym, uint32_t raw_code) {
    // Any key closes the About window, even a lone modifier, so this comes before the key is
    // mapped to an action.
    if (about) {
        close_about();
        return;
    }
    auto action = key_action(keysym, raw_code, shift, ctrl);
    if (!action || session_over(overlay_app)) return;
    if (!overlay_app) {
        if (std::holds_alternative<act::Cancel>(*action)) exit_overlay = true;
        return;
    }
    overlay_app->handle_action(*action);
    if (overlay_app->finished) exit_overlay = true;
    needs_redraw = true;
    redraw();
}

void ZoltWaylandState::release_key(uint32_t keysym) {
    auto action = key_release_action(keysym);
    // A release only stops a repeat, so it asks for no redraw and does not check for an exit.
    if (action && overlay_app && !session_over(overlay_app)) overlay_app->handle_action(*action);
}

}  // namespace zolt::connectors::wayland
