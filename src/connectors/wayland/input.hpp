#pragma once
// The seat's keyboard (keymap, modifiers, compose table) and themed pointer
// (cursor theme, or cursor shapes where the compositor offers them), and the
// pure mapping from keys and wheel steps to the picker's actions.

#include <cstdint>
#include <optional>

#include "core/overlay/overlay.hpp"

struct wl_cursor_theme;
struct wl_keyboard;
struct wl_pointer;
struct wl_surface;
struct wp_cursor_shape_device_v1;
struct xkb_compose_table;
struct xkb_context;
struct xkb_keymap;
struct xkb_state;

namespace zolt::connectors::wayland {

enum class CursorImage { Crosshair, Default, Hand, Hidden };

struct Keyboard {
    Keyboard() = default;
    Keyboard(Keyboard&& o) noexcept { *this = std::move(o); }
    Keyboard& operator=(Keyboard&& o) noexcept;
    Keyboard(const Keyboard&) = delete;
    Keyboard& operator=(const Keyboard&) = delete;
    ~Keyboard() { reset(); }
    void reset() noexcept;

    wl_keyboard* keyboard = nullptr;
    xkb_context* context = nullptr;
    xkb_keymap* keymap = nullptr;
    xkb_state* state = nullptr;
    xkb_compose_table* compose = nullptr;
};

struct ThemedPointer {
    ThemedPointer() = default;
    ThemedPointer(ThemedPointer&& o) noexcept { *this = std::move(o); }
    ThemedPointer& operator=(ThemedPointer&& o) noexcept;
    ThemedPointer(const ThemedPointer&) = delete;
    ThemedPointer& operator=(const ThemedPointer&) = delete;
    ~ThemedPointer() { reset(); }
    void reset() noexcept;

    wl_pointer* pointer = nullptr;
    wl_surface* cursor_surface = nullptr;
    wl_cursor_theme* theme = nullptr;
    wp_cursor_shape_device_v1* shape_device = nullptr;
    std::optional<uint32_t> enter_serial;
    // Wheel events of the current pointer frame.
    int32_t axis_discrete = 0;
    double axis_value = 0;
    bool axis_seen = false;
    // After the About window closed, the rest of the frame is dropped.
    bool drop_frame = false;
};

// The action of a key press, by keysym and evdev code (see the key table).
[[nodiscard]] std::optional<core::overlay::OverlayAction> key_action(uint32_t keysym, uint32_t raw_code,
                                                                     bool shift, bool ctrl);
// The action for a key release (StopRepeat for arrows).
[[nodiscard]] std::optional<core::overlay::OverlayAction> key_release_action(uint32_t keysym);
// The action of one vertical wheel event: the discrete value's sign when it is
// not 0, else the continuous one's; up gives +1. Ctrl, then Shift, then Alt choose.
[[nodiscard]] std::optional<core::overlay::OverlayAction> wheel_action(int32_t discrete, double value,
                                                                       bool shift, bool ctrl, bool alt);
// The action of a button press (evdev code).
[[nodiscard]] std::optional<core::overlay::OverlayAction> button_action(uint32_t button, bool shift);

// The locale the compose table is made for: LC_ALL, else LC_CTYPE, else LANG, else "C".
[[nodiscard]] const char* compose_locale() noexcept;

}  // namespace zolt::connectors::wayland
