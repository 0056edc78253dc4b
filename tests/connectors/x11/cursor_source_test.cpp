// Where the X11 overlay starts: the monitor under a point, the monitor of the
// window, the order of the cursor sources with their log lines, and KWin's
// cursorPos read from a fake KWin on a private bus.

#include "connectors/x11/cursor_source.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/terminal.hpp"
#include "support/fake_kwin_scripting.hpp"
#include "support/stderr_capture.hpp"

namespace zolt::test {
namespace {

using namespace connectors::x11;
using testing::HasSubstr;
using testing::Not;

// Two missing monitors are equal, a missing and a present one are not. Only when both exist is it
// allowed to dereference them.
bool same(const std::optional<MonitorRect>& a, const std::optional<MonitorRect>& b) {
    if (!a || !b) return !a && !b;
    return a->x == b->x && a->y == b->y && a->width == b->width && a->height == b->height;
}

TEST(MonitorUnderPoint, EdgesGapsAndEmptyLists) {
    // The monitors differ in height, so below the second one, from y 1024 to 1079, lies a strip
    // that belongs to neither. Right and bottom edges are exclusive: the second covers x 1920 to
    // 3199.
    const std::vector<MonitorRect> two{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double x, y;
        size_t want;
    } cases[] = {
        {1920.0, 10.0, 1},    // the left edge belongs to the monitor
        {1919.9, 10.0, 0},    // truncated toward zero: still the first
        {3199.0, 1023.0, 1},  // last pixel of the second
        {3199.0, 1024.0, 0},  // below the second: in none, so the first
        {2500.0, 1100.0, 0},  // in none
        {-0.5, 5.0, 0},       // truncates to 0, inside the first
        {nan, nan, 0},        // not a number reads as 0
        {1e30, 5.0, 0},       // saturates far outside: the first
    };
    for (const auto& c : cases)
        EXPECT_TRUE(same(monitor_rect_under(two, c.x, c.y), two[c.want])) << c.x << "," << c.y;
    // A point outside every monitor falls back to the first, but an empty list has no first to
    // give.
    EXPECT_FALSE(monitor_rect_under({}, 10.0, 10.0));
}

TEST(MonitorForWindow, LargestOverlapWins) {
    const std::vector<MonitorRect> mons{{0, 0, 1920, 1080}, {1920, 0, 1280, 720}};
    // The window covers both monitors completely, so area decides: 1920 x 1080 is 2073600 pixels
    // against 1280 x 720, which is 921600.
    EXPECT_TRUE(same(monitor_for_window(mons, {0, 0, 3200, 1080}), mons[0]));
    // The window starts on the first monitor but has only 120 x 720 = 86400 pixels there, against
    // 921600 on the second. Its top left corner does not decide.
    EXPECT_TRUE(same(monitor_for_window(mons, {1800, 0, 1400, 720}), mons[1]));
    // Without any overlap there is no answer. Unlike the lookup by point, this one does not fall
    // back to the first monitor.
    EXPECT_FALSE(monitor_for_window(mons, {4000, 0, 10, 10}));
    EXPECT_FALSE(monitor_for_window({}, {0, 0, 10, 10}));
}

class StartPosition : public testing::Test {
  protected:
    // The level is a global that other tests change too, so it is set before each test. The log
    // lines expected below depend on it.
    void SetUp() override { core::terminal::VERBOSITY = 2; }
};

TEST_F(StartPosition, TrayPointWinsWithoutAskingKwin) {
    bool asked = false;
    CursorSources s;
    // The point 0, 0 is a real position. A source counts as present because it is set, not because
    // its coordinates differ from zero.
    s.tray = std::pair{0, 0};
    // KWin is given as a function, not a value, so that it is asked only when the tray has no
    // point. The flag records whether that happened.
    s.kwin = [&] {
        asked = true;
        return std::optional(std::pair{100, 200});
    };
    s.query_pointer = Point{512, 384};
    StderrCapture err;
    EXPECT_EQ(choose_start_position(s), (Point{0.0, 0.0}));
    EXPECT_THAT(err.stop(), HasSubstr("Using explicit coords from DBus tray: 0, 0\n"));
    EXPECT_FALSE(asked);
}

TEST_F(StartPosition, KwinBeforeQueryPointer) {
    CursorSources s;
    s.kwin = [] { return std::optional(std::pair{100, 200}); };
    s.query_pointer = Point{512, 384};
    StderrCapture err;
    EXPECT_EQ(choose_start_position(s), (Point{100.0, 200.0}));
    const std::string log = err.stop();
    EXPECT_THAT(log, HasSubstr("Real cursor position: (100, 200)\n"));
    EXPECT_THAT(log, HasSubstr("Using KWin compositor cursor: 100, 200\n"));
    // KWin's reading is logged before the choice made from it. If the first tag were missing, its
    // search would return the largest possible position and the comparison would fail.
    EXPECT_LT(log.find("[      KWin]"), log.find("[       X11]"));
}

TEST_F(StartPosition, QueryPointerWhenKwinFails) {
    CursorSources s;
    // The function exists but returns nothing, as when KWin gives no usable answer. The choice
    // then moves on to the pointer query without logging a KWin line.
    s.kwin = [] { return std::optional<std::pair<int32_t, int32_t>>(); };
    s.query_pointer = Point{512, 384};
    StderrCapture err;
    EXPECT_EQ(choose_start_position(s), (Point{512.0, 384.0}));
    const std::string log = err.stop();
    EXPECT_THAT(log, HasSubstr("Using XQueryPointer: 512, 384 (stale under XWayland)\n"));
    EXPECT_THAT(log, Not(HasSubstr("KWin")));
}

TEST_F(StartPosition, CentreOfTheCurrentMonitorIncludesItsPosition) {
    CursorSources s;
    s.current_monitor = MonitorRect{1920, 100, 2560, 1440};
    StderrCapture err;
    // Half the size is added to the monitor's own position, giving 3200, 820. Leaving the position
    // out would give 1280, 720, which lies on another part of the desktop.
    EXPECT_EQ(choose_start_position(s), (Point{1920.0 + 1280.0, 100.0 + 720.0}));
    EXPECT_THAT(err.stop(), HasSubstr("No cursor source available, using screen center\n"));
    // With no monitor known either, the centre is that of a 1920 x 1080 screen at the origin.
    EXPECT_EQ(choose_start_position(CursorSources{}), (Point{960.0, 540.0}));
}

TEST(KwinCursorPos, ReadsThePointAndDropsFailures) {
    // The negative y must come back with its sign: a monitor placed above the origin has such
    // coordinates.
    FakeKwinScripting with({.cursor = std::pair{2500, -30}});
    ASSERT_TRUE(with.ok()) << with.error();
    EXPECT_EQ(kwin_cursor_pos(with.client()), (std::optional(std::pair{2500, -30})));
    EXPECT_EQ(with.cursor_calls(), 1);

    FakeKwinScripting failing({.cursor = std::nullopt});
    ASSERT_TRUE(failing.ok()) << failing.error();
    EXPECT_EQ(kwin_cursor_pos(failing.client()), std::nullopt);

    // On this bus nobody owns KWin's name, so the call itself fails. That gives the same empty
    // result as a KWin that answers with a failure.
    PrivateBus empty;
    auto conn = platform::dbus::Connection::open_address(empty.address());
    ASSERT_TRUE(conn) << conn.error().message;
    EXPECT_EQ(kwin_cursor_pos(*conn), std::nullopt);
}

}  // namespace
}  // namespace zolt::test
