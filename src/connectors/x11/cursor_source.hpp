#pragma once
// Where the pointer is when the X11 overlay opens, and which monitor a point
// lies on. The start position comes from the first source that answers: the
// point of a tray click, KWin's cursor over the session bus, QueryPointer on
// an X connection of its own (stale under Xwayland), else the middle of the
// window's monitor.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>

#include "core/overlay/overlay.hpp"
#include "platform/dbus.hpp"

namespace zolt::connectors::x11 {

using core::overlay::MonitorRect;
using Point = std::pair<double, double>;

// The first monitor that holds (x, y) (left and top edges inside, right and
// bottom outside); the first monitor when none does; nothing for an empty list.
[[nodiscard]] std::optional<MonitorRect> monitor_rect_under(std::span<const MonitorRect> monitors, double x,
                                                            double y);

// The monitor that shares the most area with the rectangle, or nothing when
// none touches it.
[[nodiscard]] std::optional<MonitorRect> monitor_for_window(std::span<const MonitorRect> monitors,
                                                            const MonitorRect& window);

// KWin's cursorPos on the session bus; nothing when the call fails or the
// reply is not a pair of 32-bit integers.
[[nodiscard]] std::optional<std::pair<int32_t, int32_t>> kwin_cursor_pos(platform::dbus::Connection& bus);

// The root position of the pointer by QueryPointer on a connection of its own
// to DISPLAY; nothing on any failure.
[[nodiscard]] std::optional<Point> query_pointer();

struct CursorSources {
    std::optional<std::pair<int32_t, int32_t>> tray;
    std::function<std::optional<std::pair<int32_t, int32_t>>()> kwin;  // asked only when needed; may be empty
    std::optional<Point> query_pointer;
    std::optional<MonitorRect> current_monitor;
};

// Walks the sources in order, logs the step lines of the one that answers,
// and returns its position.
[[nodiscard]] Point choose_start_position(const CursorSources& sources);

}  // namespace zolt::connectors::x11
