#pragma once
// Keys of the X11 overlay, named by where they sit on the keyboard rather than
// by what the user's layout prints on them: the digit row stays the digit row
// under any layout. X servers on Linux number keys as the kernel's evdev code
// plus 8; that code is the physical position.

#include <cstdint>
#include <optional>
#include <variant>

namespace zolt::connectors::x11::keys {

enum class Modifier : uint8_t { Shift, Ctrl, Alt };

struct ModifierKey {
    Modifier which;
};
struct Enter {};
struct Space {};
struct Escape {};
struct Backquote {};
struct Digit {
    uint8_t value;  // 0..9
};
struct Arrow {
    int32_t dx, dy;
};

using Key = std::variant<ModifierKey, Enter, Space, Escape, Backquote, Digit, Arrow>;

// The overlay's meaning of an X key code, or nothing for keys it ignores.
[[nodiscard]] std::optional<Key> from_x_keycode(uint8_t keycode) noexcept;

}  // namespace zolt::connectors::x11::keys
