#pragma once
// The seat's keyboard (keymap, modifiers, compose table) and themed pointer
// (cursor theme, or cursor shapes where the compositor offers them), and the
// pure mapping from keys and wheel steps to the picker's actions.

#include <cstdint>
#include <memory>
#include <optional>

#include "core/overlay/overlay.hpp"
#include "platform/wayland/proxy.hpp"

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

// Releases the xkbcommon and cursor-theme objects the input owners hold.
struct InputDeleter {
    void operator()(xkb_context* p) const noexcept;
    void operator()(xkb_keymap* p) const noexcept;
    void operator()(xkb_state* p) const noexcept;
    void operator()(xkb_compose_table* p) const noexcept;
    void operator()(wl_cursor_theme* p) const noexcept;
};
template <class T>
using InputPtr = std::unique_ptr<T, InputDeleter>;

// Members are destroyed in reverse order: the keyboard first, the context last.
struct Keyboard {
    InputPtr<xkb_context> context;
    InputPtr<xkb_keymap> keymap;
    InputPtr<xkb_state> state;
    InputPtr<xkb_compose_table> compose;
    platform::wayland::Proxy<wl_keyboard> keyboard;
};

// Members are destroyed in reverse order: the shape device before its pointer,
// the theme after the surface that showed its images.
struct ThemedPointer {
    InputPtr<wl_cursor_theme> theme;
    platform::wayland::Proxy<wl_surface> cursor_surface;
    platform::wayland::Proxy<wl_pointer> pointer;
    platform::wayland::Proxy<wp_cursor_shape_device_v1> shape_device;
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
