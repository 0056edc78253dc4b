/*
 * Maps an X key code to an overlay key by subtracting the evdev offset and comparing the result
 * with kernel codes. Digits are tried first, the top row by arithmetic and the keypad by table,
 * then a switch handles the rest.
 */
#include "connectors/x11/keys.hpp"

namespace zolt::connectors::x11::keys {

namespace {
// Kernel input codes (linux/input-event-codes.h) of the keys the overlay reads.
constexpr uint8_t kEvdevOffset = 8;
constexpr uint8_t KEY_ESC = 1, KEY_1 = 2, KEY_0 = 11, KEY_ENTER = 28, KEY_LEFTCTRL = 29, KEY_GRAVE = 41,
                  KEY_LEFTSHIFT = 42, KEY_RIGHTSHIFT = 54, KEY_LEFTALT = 56, KEY_SPACE = 57, KEY_KP7 = 71,
                  KEY_KP8 = 72, KEY_KP9 = 73, KEY_KP4 = 75, KEY_KP5 = 76, KEY_KP6 = 77, KEY_KP1 = 79,
                  KEY_KP2 = 80, KEY_KP3 = 81, KEY_KP0 = 82, KEY_KPENTER = 96, KEY_RIGHTCTRL = 97,
                  KEY_RIGHTALT = 100, KEY_UP = 103, KEY_LEFT = 105, KEY_RIGHT = 106, KEY_DOWN = 108;
}  // namespace

std::optional<Key> from_x_keycode(uint8_t keycode) noexcept {
    // Smaller values would wrap around in the unsigned subtraction below and could match an
    // unrelated key.
    if (keycode < kEvdevOffset) return std::nullopt;
    const uint8_t code = keycode - kEvdevOffset;
    // The row runs 1 to 9 and then 0, so 0 needs its own case: X code 10 becomes 2 and gives digit
    // 1, while 19 becomes 11 and gives 0.
    if (code >= KEY_1 && code <= KEY_0)
        return Digit{static_cast<uint8_t>(code == KEY_0 ? 0 : code - KEY_1 + 1)};
    // The keypad's digits, 0 to 9, stand in no order of their own.
    static constexpr uint8_t kKeypad[10] = {KEY_KP0, KEY_KP1, KEY_KP2, KEY_KP3, KEY_KP4,
                                            KEY_KP5, KEY_KP6, KEY_KP7, KEY_KP8, KEY_KP9};
    // The index is the digit, so the table must stay in order from 0 to 9.
    for (uint8_t d = 0; d < 10; ++d)
        if (kKeypad[d] == code) return Digit{d};
    switch (code) {
        case KEY_LEFTSHIFT:
        case KEY_RIGHTSHIFT:
            return ModifierKey{Modifier::Shift};
        case KEY_LEFTCTRL:
        case KEY_RIGHTCTRL:
            return ModifierKey{Modifier::Ctrl};
        case KEY_LEFTALT:
        case KEY_RIGHTALT:
            return ModifierKey{Modifier::Alt};
        case KEY_ENTER:
        case KEY_KPENTER:
            return Enter{};
        case KEY_SPACE:
            return Space{};
        case KEY_ESC:
            return Escape{};
        case KEY_GRAVE:
            return Backquote{};
        case KEY_LEFT:
            return Arrow{-1, 0};
        case KEY_RIGHT:
            return Arrow{1, 0};
        // Up is negative because y grows downwards, as in X coordinates.
        case KEY_UP:
            return Arrow{0, -1};
        case KEY_DOWN:
            return Arrow{0, 1};
        default:
            return std::nullopt;
    }
}

}  // namespace zolt::connectors::x11::keys
