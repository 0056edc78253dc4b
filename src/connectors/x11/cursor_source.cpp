/*
 * Picks where the pointer starts for the overlay and matches points or rectangles to monitors. The
 * two remote lookups, one over D-Bus and one over X, wait at most a second for the answer and turn
 * failures into an empty optional, so choose_start_position can move on to its next source. The
 * monitor functions are plain geometry on half-open ranges, computed in 64 bits, and share no
 * state with the lookups.
 */
#include "connectors/x11/cursor_source.hpp"

#include <fmt/format.h>
#include <xcb/xcb.h>

#include <chrono>

#include "core/terminal.hpp"
#include "platform/num.hpp"
#include "platform/x11/xcb.hpp"

namespace zolt::connectors::x11 {

namespace px = platform::x11;
using core::terminal::log_step;

namespace {
// The launch waits on these answers before the overlay shows: keep them short.
constexpr std::chrono::milliseconds kKwinTimeout{1000};
constexpr std::chrono::milliseconds kQueryTimeout{1000};

// The sums are widened to 64 bits so a monitor near the int32 limit cannot overflow. With x 1920
// and width 1920 the columns 1920 to 3839 are inside and 3840 is not, so two adjoining monitors
// cannot both claim a pixel.
bool contains(const MonitorRect& m, int32_t x, int32_t y) {
    return int64_t{m.x} <= x && x < int64_t{m.x} + m.width && int64_t{m.y} <= y &&
           y < int64_t{m.y} + m.height;
}

int64_t overlap(int64_t a0, int64_t a1, int64_t b0, int64_t b1) {
    // Disjoint ranges give a negative difference, which is raised to 0; otherwise two negative
    // lengths would multiply into a positive area in monitor_for_window.
    return std::max<int64_t>(0, std::min(a1, b1) - std::max(a0, b0));
}
}  // namespace

std::optional<MonitorRect> monitor_rect_under(std::span<const MonitorRect> monitors, double x, double y) {
    if (monitors.empty()) return std::nullopt;
    const auto px_ = num::sat_cast<int32_t>(x);
    const auto py_ = num::sat_cast<int32_t>(y);
    for (const MonitorRect& m : monitors)
        if (contains(m, px_, py_)) return m;
    return monitors.front();
}

std::optional<MonitorRect> monitor_for_window(std::span<const MonitorRect> monitors, const MonitorRect& w) {
    std::optional<MonitorRect> best;
    int64_t best_area = 0;
    for (const MonitorRect& m : monitors) {
        const int64_t area = overlap(m.x, int64_t{m.x} + m.width, w.x, int64_t{w.x} + w.width) *
                             overlap(m.y, int64_t{m.y} + m.height, w.y, int64_t{w.y} + w.height);
        // Strictly greater, so a tie keeps the earlier monitor and an area of 0 never counts. A
        // window 400 wide at x 1800 shares 120 columns with a monitor ending at 1920 and 280 with
        // its right neighbour, which wins.
        if (area > best_area) {
            best_area = area;
            best = m;
        }
    }
    return best;
}

std::optional<std::pair<int32_t, int32_t>> kwin_cursor_pos(platform::dbus::Connection& bus) {
    auto m = bus.new_method_call("org.kde.KWin", "/KWin", "org.kde.KWin", "cursorPos");
    if (!m) return std::nullopt;
    auto reply = bus.call(*m, kKwinTimeout);
    if (!reply) return std::nullopt;
    // KWin answers a point, a struct of two integers; two bare integers read the same.
    const std::string sig = reply->signature();
    if (sig == "(ii)") {
        if (!reply->enter_container('r', "ii")) return std::nullopt;
    } else if (sig != "ii") {
        return std::nullopt;
    }
    auto x = reply->read_int32();
    auto y = reply->read_int32();
    if (!x || !y) return std::nullopt;
    return std::pair{*x, *y};
}

std::optional<Point> query_pointer() {
    auto display = px::connect_display();
    if (!display) return std::nullopt;
    xcb_connection_t* c = display->conn.get();
    const auto cookie = xcb_query_pointer(c, display->screen->root);
    auto r = px::wait_for_reply<xcb_query_pointer_reply_t>(c, cookie,
                                                           std::chrono::steady_clock::now() + kQueryTimeout);
    if (!r) return std::nullopt;
    return Point{double((*r)->root_x), double((*r)->root_y)};
}

Point choose_start_position(const CursorSources& s) {
    if (s.tray) {
        log_step("X11", "Using explicit coords from DBus tray: {}, {}", s.tray->first, s.tray->second);
        return {double(s.tray->first), double(s.tray->second)};
    }
    if (s.kwin) {
        if (auto k = s.kwin()) {
            log_step("KWin", "Real cursor position: ({}, {})", k->first, k->second);
            const Point p{double(k->first), double(k->second)};
            log_step("X11", "Using KWin compositor cursor: {}, {}", p.first, p.second);
            return p;
        }
    }
    if (s.query_pointer) {
        log_step("X11", "Using XQueryPointer: {}, {} (stale under XWayland)", s.query_pointer->first,
                 s.query_pointer->second);
        return *s.query_pointer;
    }
    log_step("X11", "No cursor source available, using screen center");
    if (const auto& m = s.current_monitor)
        return {double(m->x) + double(m->width) * 0.5, double(m->y) + double(m->height) * 0.5};
    // Without a monitor, the centre of a 1920 by 1080 area stands in.
    return {960.0, 540.0};
}

}  // namespace zolt::connectors::x11
