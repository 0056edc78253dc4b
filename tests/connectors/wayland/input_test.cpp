// Keys, buttons and wheel steps to the picker's actions.

#include "connectors/wayland/input.hpp"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include "support/scoped_env.hpp"

namespace zolt::connectors::wayland {
namespace {

namespace act = core::overlay::action;
using core::overlay::OverlayAction;

// A copy of the action when it is a T: the action itself is usually a temporary.
template <class T>
std::optional<T> as(const std::optional<OverlayAction>& a) {
    // A null pointer stands in for an empty optional, so no action and an action of another type
    // both come back as nullopt. A true result therefore proves that there is an action and that
    // it is a T.
    if (const T* t = a ? std::get_if<T>(&*a) : nullptr) return *t;
    return std::nullopt;
}

TEST(KeyAction, TableOfKeys) {
    // Asserted before the next line reads stash through the same call, since dereferencing an
    // empty optional is undefined.
    ASSERT_TRUE(as<act::Pick>(key_action(XKB_KEY_space, 57, false, false)));
    EXPECT_TRUE(as<act::Pick>(key_action(XKB_KEY_space, 57, false, false))->stash);
    EXPECT_FALSE(as<act::Pick>(key_action(XKB_KEY_Return, 28, false, false))->stash);
    // The first flag turns stash on for Enter, which is off for the plain Return above; space has
    // it on without a flag.
    EXPECT_TRUE(as<act::Pick>(key_action(XKB_KEY_KP_Enter, 96, true, false))->stash);
    EXPECT_TRUE(as<act::Cancel>(key_action(XKB_KEY_Escape, 1, false, false)));
    // The key left of 1 toggles the help panel whatever the layout makes of it.
    EXPECT_TRUE(as<act::ToggleHud>(key_action(XKB_KEY_asciicircum, KEY_GRAVE, false, false)));
    // Here the keysym alone decides: 99 is not KEY_GRAVE, so the match cannot come from the key
    // code.
    EXPECT_TRUE(as<act::ToggleHud>(key_action(XKB_KEY_asciitilde, 99, false, false)));
    auto nudge = as<act::Nudge>(key_action(XKB_KEY_Left, 105, false, false));
    ASSERT_TRUE(nudge);
    EXPECT_EQ(nudge->dx, -1);
    EXPECT_EQ(nudge->dy, 0);
    // Either flag turns an arrow from Nudge into Jump: the second one here, the first one for Up
    // below.
    auto jump = as<act::Jump>(key_action(XKB_KEY_Down, 108, false, true));
    ASSERT_TRUE(jump);
    EXPECT_EQ(jump->dy, 1);
    EXPECT_TRUE(as<act::Jump>(key_action(XKB_KEY_Up, 103, true, false)));
    // The digit follows the keysym, not the key code: code 8 gives 7, and keypad code 81 gives 3.
    EXPECT_EQ(as<act::SelectFormat>(key_action(XKB_KEY_7, 8, false, false))->digit, 7u);
    EXPECT_EQ(as<act::SelectFormat>(key_action(XKB_KEY_KP_3, 81, false, false))->digit, 3u);
    // Keypad arrows and other keys do nothing.
    EXPECT_FALSE(key_action(XKB_KEY_KP_Left, 75, false, false));
    EXPECT_FALSE(key_action(XKB_KEY_a, 30, false, false));
    // Releasing an arrow carries the direction its press had, while Return has nothing to stop.
    auto stop = as<act::StopRepeat>(key_release_action(XKB_KEY_Right));
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->dx, 1);
    EXPECT_FALSE(key_release_action(XKB_KEY_Return));
}

TEST(ButtonAction, LeftMiddleRight) {
    EXPECT_FALSE(as<act::Pick>(button_action(BTN_LEFT, false))->stash);
    EXPECT_TRUE(as<act::Pick>(button_action(BTN_LEFT, true))->stash);
    EXPECT_TRUE(as<act::Pick>(button_action(BTN_MIDDLE, false))->stash);
    EXPECT_TRUE(as<act::Cancel>(button_action(BTN_RIGHT, false)));
    EXPECT_FALSE(button_action(BTN_SIDE, false));
}

TEST(WheelAction, SignOnlyAndCtrlFirst) {
    EXPECT_EQ(as<act::AdjustFontSize>(wheel_action(-1, 0, false, true, false))->delta, 1);
    // Only the sign survives, and it is inverted: 3 steps give -1, not -3.
    EXPECT_EQ(as<act::AdjustAperture>(wheel_action(3, 45.0, false, false, false))->delta, -1);
    // The discrete value wins over the continuous one when both are given.
    EXPECT_EQ(as<act::AdjustAperture>(wheel_action(-2, 10.0, false, false, false))->delta, 1);
    // With no discrete steps the continuous value decides, and -0.5 must not be truncated to zero.
    EXPECT_EQ(as<act::AdjustAperture>(wheel_action(0, -0.5, false, false, false))->delta, 1);
    // Precedence when flags combine: the second flag beats the first, and the first beats the
    // third.
    EXPECT_TRUE(as<act::AdjustFontSize>(wheel_action(1, 0, true, true, false)));
    EXPECT_TRUE(as<act::AdjustSize>(wheel_action(1, 0, true, false, true)));
    EXPECT_TRUE(as<act::AdjustAim>(wheel_action(1, 0, false, false, true)));
    EXPECT_FALSE(wheel_action(0, 0.0, false, false, false));
    // NaN is neither above nor below zero, so it must yield no action rather than fall into one
    // direction.
    EXPECT_FALSE(wheel_action(0, std::nan(""), false, false, false));
}

TEST(ComposeLocale, FirstSetVariableElseC) {
    test::ScopedEnv all("LC_ALL"), ctype("LC_CTYPE"), lang("LANG");
    all.unset();
    ctype.unset();
    lang.unset();
    EXPECT_STREQ(compose_locale(), "C");
    // Variables are set from lowest to highest precedence and left set, so each check proves that
    // the new one overrides those before it.
    lang.set("de_DE.UTF-8");
    EXPECT_STREQ(compose_locale(), "de_DE.UTF-8");
    ctype.set("fr_FR.UTF-8");
    EXPECT_STREQ(compose_locale(), "fr_FR.UTF-8");
    all.set("en_US.UTF-8");
    EXPECT_STREQ(compose_locale(), "en_US.UTF-8");
}

}  // namespace
}  // namespace zolt::connectors::wayland
