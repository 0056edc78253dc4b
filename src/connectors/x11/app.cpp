#include "connectors/x11/app.hpp"

#include <fmt/format.h>

#include <cmath>

#include "connectors/x11/keys.hpp"
#include "connectors/x11/root_capture.hpp"
#include "core/terminal.hpp"
#include "probe_output.hpp"

namespace zolt::connectors::x11 {

namespace we = window_event;
namespace act = core::overlay::action;
using core::terminal::log_error;
using core::terminal::log_info;
using core::terminal::log_step;
using daemon::UserEvent;

std::chrono::milliseconds wake_interval(bool redraw_pending, uint64_t poll_interval_ms) {
    if (redraw_pending) return std::chrono::milliseconds(8);
    // 0 would spin the loop; a huge value would overflow the clock and leave the hot key unheard.
    return std::chrono::milliseconds(std::clamp<uint64_t>(poll_interval_ms, 8, 60'000));
}

void X11DaemonApp::stop(X11EventLoop& loop, Error error) {
    fatal_ = std::move(error);
    loop.exit();
}

void X11DaemonApp::resumed(X11EventLoop& loop) {
    if (!pick_request) {
        log_info("Daemon resumed/ready. Waiting for hotkeys...");
        return;
    }
    log_info("Pick mode (X11) — launching overlay...");
    launch_overlay(loop, std::nullopt);
}

void X11DaemonApp::launch_overlay(X11EventLoop& loop, std::optional<std::pair<int32_t, int32_t>> point) {
    if (overlay) {
        log_info("Overlay already active. Simulating LMB click.");
        pick(loop, false);
        if (overlay->window) loop.request_redraw();
        return;
    }
    log_info("Launching overlay...");
    daemon::Perf perf = color_service.reload_config();
    auto capture = capture_x11_root();
    if (!capture) {
        const std::string line = fmt::format("Failed to capture screen via XCB: {}", capture.error().message);
        // A one-shot pick has nothing to show and nothing else to wait for.
        if (pick_request) return stop(loop, Error(line));
        log_error(line);
        return;
    }
    perf.log("Screen captured (XCB root)");
    const std::pair<uint32_t, uint32_t> size{capture->width, capture->height};
    core::config::Config config = color_service.config;
    X11OverlayWindow ov(core::overlay::OverlayApp::create(canvas_from_capture(std::move(*capture)),
                                                          std::move(config), color_service.font,
                                                          color_service.hud_font, "COMPOSITOR: X11", 1.0));
    platform::dbus::Connection* bus = color_service.dbus ? &*color_service.dbus : nullptr;
    if (auto r = ov.create_window(loop, point, bus, size); !r) {
        loop.set_window(0);
        return stop(loop, std::move(r.error()).context("Cannot show the X11 overlay"));
    }
    perf.log("Overlay window created & visible");
    overlay.emplace(std::move(ov));
}

void X11DaemonApp::pick(X11EventLoop& loop, bool stash) {
    (void)loop;
    auto& app = overlay->overlay_app;
    app.handle_action(act::Pick{stash});
    // The pick animation plays around the aim point; the crosshair would hide it.
    if (app.blink) overlay->set_pointer(PointerShape::Arrow);
}

void X11DaemonApp::user_event(X11EventLoop& loop, UserEvent event) {
    auto back = color_service.handle_user_event(std::move(event));
    if (!back) return;
    if (const auto* launch = back->get<UserEvent::LaunchOverlay>()) {
        log_info("LaunchOverlay event received!");
        launch_overlay(loop, launch->point);
    } else if (back->is<UserEvent::Quit>()) {
        log_info("Quit event received.");
        loop.exit();
    }
    // ShowAbout: X11 has no About window; anything else handed back is dropped.
}

void X11DaemonApp::cursor_moved(X11EventLoop& loop, double x, double y) {
    auto& ov = *overlay;
    if (ov.stale_pointer) {
        // The server may report the pointer where it was when the window
        // mapped (stale under Xwayland); that must not move the magnifier.
        if (std::abs(x - ov.stale_pointer->first) < 1.0 && std::abs(y - ov.stale_pointer->second) < 1.0) {
            log_step("X11", "Ignored stale CursorMoved!");
            return;
        }
        log_step("X11", "First real movement registered: ({}, {})", x, y);
        ov.stale_pointer.reset();
    }
    auto& app = ov.overlay_app;
    app.last_activity = core::overlay::Clock::now();
    app.pointer = Point{x, y};
    app.cursor = Point{x, y};
    app.needs_redraw = true;
    app.monitor_rect = monitor_rect_under(ov.monitors, x, y);
    loop.request_redraw();
}

void X11DaemonApp::window_event(X11EventLoop& loop, const WindowEvent& event) {
    if (!overlay) return;
    auto& ov = *overlay;
    auto& app = ov.overlay_app;
    const bool input = std::holds_alternative<we::CursorMoved>(event) ||
                       std::holds_alternative<we::MouseWheel>(event) ||
                       std::holds_alternative<we::MouseInput>(event);
    if (app.finished && input) {
        // Queued behind the action that ended the session (a double click's
        // second click, an Escape): it belongs to no pick.
    } else if (std::holds_alternative<we::CloseRequested>(event)) {
        app.finished = true;
    } else if (const auto* m = std::get_if<we::CursorMoved>(&event)) {
        cursor_moved(loop, m->x, m->y);
    } else if (const auto* w = std::get_if<we::MouseWheel>(&event)) {
        if (w->dy == 0.0 || std::isnan(w->dy)) return;
        const int32_t d = w->dy > 0 ? 1 : -1;
        if (ov.ctrl)
            app.handle_action(act::AdjustFontSize{d});
        else if (ov.shift)
            app.handle_action(act::AdjustSize{d});
        else if (ov.alt)
            app.handle_action(act::AdjustAim{d});
        else
            app.handle_action(act::AdjustAperture{d});
        loop.request_redraw();
    } else if (const auto* b = std::get_if<we::MouseInput>(&event)) {
        if (b->pressed) {
            if (b->button == we::Button::Left) pick(loop, ov.shift);
            if (b->button == we::Button::Middle) pick(loop, true);
            if (b->button == we::Button::Right) app.handle_action(act::Cancel{});
        }
    } else if (std::holds_alternative<we::RedrawRequested>(event)) {
        redraw();
    } else if (std::holds_alternative<we::Exposed>(event)) {
        if (ov.surface) ov.surface->mark_exposed();
        loop.request_redraw();
    } else if (const auto* r = std::get_if<we::Resized>(&event)) {
        if (ov.window) ov.window->set_size(r->width, r->height);
    } else if (std::holds_alternative<we::Presented>(event)) {
        if (ov.surface) ov.surface->on_completion();
    }
    if (app.needs_redraw) loop.request_redraw();
    if (app.finished) tear_down(loop);
}

void X11DaemonApp::redraw() {
    auto& ov = *overlay;
    if (!ov.window || !ov.surface) return;
    const uint32_t W = ov.window->width(), H = ov.window->height();
    if (W == 0 || H == 0) return;
    // A frame that cannot be shown is skipped; the next one tries again.
    if (auto r = paint_and_present(ov.overlay_app, *ov.surface, ov.damage_history, W, H); !r)
        log_error("Cannot present the X11 frame: {}", r.error().message);
}

void X11DaemonApp::tear_down(X11EventLoop& loop) {
    auto session = overlay->overlay_app.take_session();
    // The window goes (and the grabs with it) before anything is printed,
    // copied or saved: none of that holds the user.
    X11OverlayWindow ov = std::move(*overlay);
    overlay.reset();
    loop.set_window(0);
    ov.surface.reset();
    ov.window.reset();
    if (pick_request)
        probe::finish_pick(color_service.config, session.colors, session.positions, session.tile_points,
                           *pick_request);
    color_service.finalize_overlay(session.config, session.colors, session.positions);
    log_info("Overlay closed.");
}

void X11DaemonApp::device_event(X11EventLoop& loop, const KeyEvent& event) {
    // A finished session is torn down at the next redraw; keys queued behind the finishing one
    // belong to no pick.
    if (!overlay || overlay->overlay_app.finished) return;
    const auto key = keys::from_x_keycode(event.keycode);
    if (!key) return;
    auto& ov = *overlay;
    auto& app = ov.overlay_app;
    if (const auto* m = std::get_if<keys::ModifierKey>(&*key)) {
        bool& flag = m->which == keys::Modifier::Shift  ? ov.shift
                     : m->which == keys::Modifier::Ctrl ? ov.ctrl
                                                        : ov.alt;
        flag = event.pressed;
        loop.request_redraw();
        return;
    }
    if (const auto* a = std::get_if<keys::Arrow>(&*key)) {
        if (!event.pressed) {
            app.handle_action(act::StopRepeat{a->dx, a->dy});
            return;
        }
        if (ov.shift || ov.ctrl)
            app.handle_action(act::Jump{a->dx, a->dy});
        else
            app.handle_action(act::Nudge{a->dx, a->dy});
        loop.request_redraw();
        return;
    }
    if (!event.pressed) return;
    if (std::holds_alternative<keys::Enter>(*key)) {
        pick(loop, ov.shift);
    } else if (std::holds_alternative<keys::Space>(*key)) {
        pick(loop, true);
    } else if (std::holds_alternative<keys::Escape>(*key)) {
        app.handle_action(act::Cancel{});
    } else if (std::holds_alternative<keys::Backquote>(*key)) {
        app.handle_action(act::ToggleHud{});
    } else if (const auto* d = std::get_if<keys::Digit>(&*key)) {
        app.handle_action(act::SelectFormat{d->value});
    }
    loop.request_redraw();
}

void X11DaemonApp::about_to_wait(X11EventLoop& loop) {
    bool released = false;
    while (auto e = daemon::scout::poll_hotkey_event())
        if (e->state == daemon::scout::HotKeyState::Released) released = true;
    if (released) {
        log_step("Scout", "Hotkey detected!");
        launch_overlay(loop, std::nullopt);
    }
    bool animating = overlay && overlay->overlay_app.needs_redraw;
    if (overlay && !animating) {
        // An idle overlay is painted only on request, and the inactivity
        // watchdog runs inside the paint: wake it for the warning pulse of its
        // last ten seconds, which keeps it painting until the watchdog fires.
        const auto& app = overlay->overlay_app;
        const uint64_t limit = app.config.system.auto_cancel;
        const auto warn_after =
            std::chrono::seconds(std::min<uint64_t>(limit > 10 ? limit - 10 : 0, 1u << 30));
        if (limit != 0 && core::overlay::Clock::now() >= app.last_activity + warn_after) animating = true;
    }
    if (animating) loop.request_redraw();
    loop.set_wake_at(X11EventLoop::Clock::now() +
                     wake_interval(animating, color_service.config.system.poll_interval_ms));
}

}  // namespace zolt::connectors::x11
