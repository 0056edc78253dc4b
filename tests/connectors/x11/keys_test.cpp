// X key codes to overlay keys, by physical position (evdev code + 8).

#include "connectors/x11/keys.hpp"

#include <gtest/gtest.h>

namespace zolt::test {
namespace {

using namespace connectors::x11::keys;

TEST(X11Keys, PhysicalPositionsMapToOverlayKeys) {
    // No key and a key of another kind both come out as -1, which no digit can be, so a wrong
    // mapping fails the comparison instead of throwing.
    auto digit = [](uint8_t code) {
        auto k = from_x_keycode(code);
        return k && std::holds_alternative<Digit>(*k) ? int(std::get<Digit>(*k).value) : -1;
    };
    // The main row 1..9, 0, and the keypad's scattered digits.
    EXPECT_EQ(digit(10), 1);
    EXPECT_EQ(digit(18), 9);
    // Zero sits after 9 on the main row, so its value does not follow from counting on: evdev code
    // 11 plus 8 is 19.
    EXPECT_EQ(digit(19), 0);
    EXPECT_EQ(digit(90), 0);
    // The keypad counts upwards from its bottom row, so 1 to 3 have higher codes than 7 to 9.
    EXPECT_EQ(digit(87), 1);
    EXPECT_EQ(digit(89), 3);
    EXPECT_EQ(digit(79), 7);
    EXPECT_EQ(digit(81), 9);
    EXPECT_EQ(digit(20), -1);  // minus, right of 0

    // A real arrow moves one step along one axis, so 99, 99 cannot be mistaken for one.
    auto arrow = [](uint8_t code) {
        auto k = from_x_keycode(code);
        return k && std::holds_alternative<Arrow>(*k)
                   ? std::pair{std::get<Arrow>(*k).dx, std::get<Arrow>(*k).dy}
                   : std::pair{99, 99};
    };
    EXPECT_EQ(arrow(113), (std::pair{-1, 0}));
    EXPECT_EQ(arrow(114), (std::pair{1, 0}));
    // Up is negative, because y grows downwards on the screen.
    EXPECT_EQ(arrow(111), (std::pair{0, -1}));
    EXPECT_EQ(arrow(116), (std::pair{0, 1}));

    auto modifier = [](uint8_t code) {
        auto k = from_x_keycode(code);
        return k && std::holds_alternative<ModifierKey>(*k) ? int(std::get<ModifierKey>(*k).which) : -1;
    };
    // The left and the right key of each pair give the same modifier.
    EXPECT_EQ(modifier(50), int(Modifier::Shift));
    EXPECT_EQ(modifier(62), int(Modifier::Shift));
    EXPECT_EQ(modifier(37), int(Modifier::Ctrl));
    EXPECT_EQ(modifier(105), int(Modifier::Ctrl));
    EXPECT_EQ(modifier(64), int(Modifier::Alt));
    EXPECT_EQ(modifier(108), int(Modifier::Alt));

    EXPECT_TRUE(std::holds_alternative<Enter>(*from_x_keycode(36)));
    EXPECT_TRUE(std::holds_alternative<Enter>(*from_x_keycode(104)));
    EXPECT_TRUE(std::holds_alternative<Space>(*from_x_keycode(65)));
    EXPECT_TRUE(std::holds_alternative<Escape>(*from_x_keycode(9)));
    EXPECT_TRUE(std::holds_alternative<Backquote>(*from_x_keycode(49)));
    // Code 0 lies below the offset of 8, so it has no evdev code and must not wrap round to some
    // other key.
    EXPECT_FALSE(from_x_keycode(0));
    EXPECT_FALSE(from_x_keycode(38));  // A
}

}  // namespace
}  // namespace zolt::test
