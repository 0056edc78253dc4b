#pragma once
// `X11OverlayWindow`: everything that lives as long as one open overlay under
// X11 — the picker, the window that covers the root from its top-left corner,
// the frame presenter, the monitor list, the damage history and the modifier
// keys. Root, window and tile coordinates are the same numbers here: the
// picker's one tile is the root capture and the window starts at (0, 0).

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "connectors/x11/cursor_source.hpp"
#include "connectors/x11/event_loop.hpp"
#include "connectors/x11/presenter.hpp"
#include "core/capture/capture.hpp"
#include "core/overlay/overlay.hpp"
#include "platform/dbus.hpp"

namespace zolt::connectors::x11 {

enum class PointerShape { Crosshair, Arrow, Hidden };

// The overlay's X window: override-redirect, typed Utility, class "zolt".
// Destroying it closes the window and ends the pointer grab with it.
class OverlayXWindow {
  public:
    static Result<OverlayXWindow> create(X11EventLoop& loop, uint32_t width, uint32_t height);
    OverlayXWindow(OverlayXWindow&& o) noexcept;
    OverlayXWindow& operator=(OverlayXWindow&&) = delete;
    ~OverlayXWindow();

    [[nodiscard]] xcb_window_t id() const noexcept { return id_; }
    [[nodiscard]] uint32_t width() const noexcept { return width_; }
    [[nodiscard]] uint32_t height() const noexcept { return height_; }
    void set_size(uint32_t width, uint32_t height) noexcept {
        width_ = width;
        height_ = height;
    }
    void set_pointer(PointerShape shape);
    // Maps the window and waits (bounded) until it is viewable.
    void show(X11EventLoop& loop);
    void focus();
    // Confines the pointer to the window; a refusal is ignored.
    void grab_pointer();

  private:
    OverlayXWindow() = default;
    xcb_connection_t* c_ = nullptr;
    xcb_screen_t screen_{};
    xcb_window_t id_ = 0;
    uint32_t width_ = 0, height_ = 0;
    xcb_cursor_t cursor_ = 0;
};

// The one-tile canvas the X11 picker works on: the root capture at (0, 0), scale 1.
[[nodiscard]] core::capture::PhysicalCanvas canvas_from_capture(core::capture::RawCapture capture);

// Paints one frame of the picker into the presenter's W x H buffer and
// presents it: only what changed since the last present (the records this
// frame pushed and those the last one pushed) when the picker says only its
// records changed, else the whole buffer. The picker's damage queue and
// `history` are swapped around the paint.
Result<> paint_and_present(core::overlay::OverlayApp& app, FramePresenter& surface,
                           std::vector<core::overlay::DamageRect>& history, uint32_t width, uint32_t height);

class X11OverlayWindow {
  public:
    explicit X11OverlayWindow(core::overlay::OverlayApp app) : overlay_app(std::move(app)) {
        damage_history.reserve(core::overlay::DamageQueue::kCapacity);
    }

    // Creates, shows and focuses the window, sets up the presenter, finds the
    // start position and seeds the picker. Does nothing when the window exists.
    // Fails when the window or the presenter cannot be set up.
    Result<> create_window(X11EventLoop& loop, std::optional<std::pair<int32_t, int32_t>> point,
                           platform::dbus::Connection* bus,
                           std::optional<std::pair<uint32_t, uint32_t>> size);

    void set_pointer(PointerShape shape) {
        if (window) window->set_pointer(shape);
    }

    core::overlay::OverlayApp overlay_app;
    std::optional<Point> stale_pointer;
    std::vector<MonitorRect> monitors;
    std::vector<core::overlay::DamageRect> damage_history;
    std::optional<OverlayXWindow> window;
    std::optional<FramePresenter> surface;
    bool shift = false;
    bool ctrl = false;
    bool alt = false;
};

}  // namespace zolt::connectors::x11
