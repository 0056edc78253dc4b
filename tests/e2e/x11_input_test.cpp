// Input of a one-shot --pick on the rig's Xvfb, read back from the color the
// pick prints on a root where red is x mod 256 and green is y mod 256: the
// first pointer move, the wheel's direction, Ctrl+arrow jumps and a held key.

#include <gtest/gtest.h>

#include <string>

#include "e2e/x11_support.hpp"

namespace zolt::test {
namespace {

using namespace std::chrono_literals;

class X11InputE2E : public X11E2E {
  protected:
    // Starts a pick with the pointer resting at (x, y), runs the xdotool
    // commands once the overlay shows, and returns what the pick printed.
    std::string pick_after(int x, int y, const std::vector<std::vector<std::string>>& commands) {
        EXPECT_TRUE(xdotool({"mousemove", std::to_string(x), std::to_string(y)}).ok());
        auto z = start_zolt({"--pick", "-f", "html"});
        if (!z) return "no zolt";
        if (wait_for_overlay().empty()) return "no overlay: " + z->err();
        for (const auto& c : commands) EXPECT_TRUE(xdotool(c).ok());
        auto r = finish(*z, 10s);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.out;
    }
};

// The server may report the pointer where it rested when the window mapped;
// a first move that keeps the row or the column is nevertheless a move.
TEST_F(X11InputE2E, AFirstMoveAlongARowOrAColumnPicksTheNewPoint) {
    for (auto [x, y] : {std::pair{1301, 333}, std::pair{1201, 433}}) {
        const std::string out =
            pick_after(1201, 333, {{"mousemove", std::to_string(x), std::to_string(y), "click", "1"}});
        EXPECT_EQ(out, html_at(x, y) + "\n") << x << "," << y;
    }
}

// Alt and the wheel turned up (button 4) widen the averaged field from one
// pixel to 3 x 3; turned down (button 5) it stays one pixel. Where x mod 256
// wraps, the 3 x 3 average differs from the pixel itself.
TEST_F(X11InputE2E, AltAndTheWheelTurnedUpWidenTheAveragedField) {
    const int x = 1280, y = 333;
    const std::string one = html_at(x, y) + "\n";
    const std::string up =
        pick_after(x, y, {{"keydown", "alt"}, {"click", "4"}, {"keyup", "alt"}, {"click", "1"}});
    EXPECT_NE(up, one);
    EXPECT_EQ(up.size(), one.size()) << up;
    EXPECT_EQ(pick_after(x, y, {{"keydown", "alt"}, {"click", "5"}, {"keyup", "alt"}, {"click", "1"}}), one);
}

// Ctrl+Right jumps along the row to the next clearly different color, past
// the neighbour a plain Right would reach.
TEST_F(X11InputE2E, CtrlArrowJumpsFurtherThanOnePixel) {
    const int x = 1201, y = 333;
    const std::string out = pick_after(x, y, {{"key", "ctrl+Right"}, {"key", "Return"}});
    ASSERT_EQ(out.size(), 8u) << out;
    const int red = std::stoi(out.substr(1, 2), nullptr, 16);
    const int green = std::stoi(out.substr(3, 2), nullptr, 16);
    EXPECT_EQ(green, y % 256) << out;
    EXPECT_GT(red, x % 256 + 1) << out;
    EXPECT_EQ(out, html_at(x - x % 256 + red, y) + "\n");
}

// A held Space repeats as presses only; it stashes one color, and Enter picks
// the second.
TEST_F(X11InputE2E, AHeldSpaceStashesOneColor) {
    const int x = 1201, y = 333;
    // Held longer than the server's repeat delay (660 ms by default).
    const std::string out =
        pick_after(x, y, {{"keydown", "space", "sleep", "1.5", "keyup", "space"}, {"key", "Return"}});
    EXPECT_EQ(out, html_at(x, y) + "\n" + html_at(x, y) + "\n");
}

}  // namespace
}  // namespace zolt::test
