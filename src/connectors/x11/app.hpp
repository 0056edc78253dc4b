#pragma once
// `X11DaemonApp`: the X11 daemon's state and the handler of its event loop.
// It opens the overlay (at start in --pick mode, on LaunchOverlay and on the
// hot key), turns pointer, wheel, button and key events into picker actions,
// paints and presents frames with their damage, tears a finished overlay
// down and picks how long the loop may sleep. Main thread only.

#include <optional>
#include <utility>

#include "cli.hpp"
#include "connectors/x11/event_loop.hpp"
#include "connectors/x11/overlay_window.hpp"
#include "daemon/color_service.hpp"
#include "daemon/dbus_tray.hpp"
#include "daemon/scout.hpp"

namespace zolt::connectors::x11 {

class X11DaemonApp final : public X11Handler {
  public:
    X11DaemonApp(daemon::ColorService service, std::optional<daemon::dbus_tray::DBusTray> tray,
                 std::optional<daemon::Scout> scout, std::optional<cli::PickRequest> request)
        : color_service(std::move(service)),
          tray(std::move(tray)),
          scout(std::move(scout)),
          pick_request(std::move(request)) {}

    void resumed(X11EventLoop& loop) override;
    void user_event(X11EventLoop& loop, daemon::UserEvent event) override;
    void window_event(X11EventLoop& loop, const WindowEvent& event) override;
    void device_event(X11EventLoop& loop, const KeyEvent& event) override;
    void about_to_wait(X11EventLoop& loop) override;

    // Opens the overlay, or picks at the aim point when it is open already.
    void launch_overlay(X11EventLoop& loop, std::optional<std::pair<int32_t, int32_t>> point);

    // Set when the loop had to stop because the overlay cannot be shown.
    [[nodiscard]] std::optional<Error> take_fatal() { return std::exchange(fatal_, std::nullopt); }

    daemon::ColorService color_service;
    std::optional<daemon::dbus_tray::DBusTray> tray;
    std::optional<daemon::Scout> scout;
    std::optional<X11OverlayWindow> overlay;
    std::optional<cli::PickRequest> pick_request;

  private:
    void cursor_moved(X11EventLoop& loop, double x, double y);
    void pick(X11EventLoop& loop, bool stash);
    void redraw();
    void tear_down(X11EventLoop& loop);
    void stop(X11EventLoop& loop, Error error);

    std::optional<Error> fatal_;
};

// How long the loop may sleep: 8 ms while the overlay animates, else the poll
// interval, kept between 8 ms and one minute.
[[nodiscard]] std::chrono::milliseconds wake_interval(bool redraw_pending, uint64_t poll_interval_ms);

}  // namespace zolt::connectors::x11
