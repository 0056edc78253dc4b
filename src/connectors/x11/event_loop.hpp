#pragma once
// The X11 connector's event loop: one xcb connection on the main thread, the
// user-event queue other threads fill, and a wake-up time the handler picks
// before each sleep. X events become window events (pointer, wheel, buttons,
// close, redraw) for the overlay window and raw key events named by X key
// code; every callback goes to one `X11Handler`.

#include <xcb/xcb.h>

#include <bitset>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "daemon/daemon.hpp"
#include "daemon/event_sender.hpp"
#include "platform/error.hpp"
#include "platform/x11/xcb.hpp"

namespace zolt::connectors::x11 {

struct Atoms {
    xcb_atom_t wm_protocols = 0;
    xcb_atom_t wm_delete_window = 0;
    xcb_atom_t net_wm_name = 0;
    xcb_atom_t utf8_string = 0;
    xcb_atom_t net_wm_window_type = 0;
    xcb_atom_t net_wm_window_type_utility = 0;
    xcb_atom_t net_wm_pid = 0;
    xcb_atom_t motif_wm_hints = 0;
};

namespace window_event {
struct CloseRequested {};
struct CursorMoved {
    double x, y;
};
// Vertical wheel steps: positive when turned up; 0 for a sideways scroll.
struct MouseWheel {
    double dy;
};
enum class Button { Left, Middle, Right, Other };
struct MouseInput {
    Button button;
    bool pressed;
};
struct RedrawRequested {};
// The window's content was lost and must be put there again in full.
struct Exposed {};
struct Resized {
    uint32_t width, height;
};
// The server has read the last frame out of shared memory.
struct Presented {};
}  // namespace window_event

using WindowEvent =
    std::variant<window_event::CloseRequested, window_event::CursorMoved, window_event::MouseWheel,
                 window_event::MouseInput, window_event::RedrawRequested, window_event::Exposed,
                 window_event::Resized, window_event::Presented>;

// A key went down or up; auto-repeat is not reported.
struct KeyEvent {
    uint8_t keycode;
    bool pressed;
};

// A monitor as RandR lists it, in physical pixels of the root window.
struct Monitor {
    std::string name;
    int32_t x = 0, y = 0, width = 0, height = 0;
};

class X11EventLoop;

class X11Handler {
  public:
    virtual ~X11Handler() = default;
    virtual void resumed(X11EventLoop& loop) = 0;
    virtual void user_event(X11EventLoop& loop, daemon::UserEvent event) = 0;
    virtual void window_event(X11EventLoop& loop, const WindowEvent& event) = 0;
    virtual void device_event(X11EventLoop& loop, const KeyEvent& event) = 0;
    virtual void about_to_wait(X11EventLoop& loop) = 0;
};

class X11EventLoop {
  public:
    using Clock = std::chrono::steady_clock;

    // Connects to the display in DISPLAY.
    static Result<std::unique_ptr<X11EventLoop>> build();
    ~X11EventLoop();
    X11EventLoop(const X11EventLoop&) = delete;
    X11EventLoop& operator=(const X11EventLoop&) = delete;

    // The queue other threads put user events on; sends after the loop is gone are dropped.
    [[nodiscard]] std::shared_ptr<daemon::EventChannel> proxy() const { return channel_; }

    // Calls the handler until it asks to exit; fails when the X connection breaks.
    Result<> run(X11Handler& handler);

    // --- for the handler, inside its callbacks ---
    [[nodiscard]] xcb_connection_t* connection() const noexcept { return conn_.get(); }
    [[nodiscard]] const xcb_screen_t& screen() const noexcept { return *screen_; }
    [[nodiscard]] const Atoms& atoms() const noexcept { return atoms_; }
    // The window whose events reach the handler; 0 while none is open.
    void set_window(xcb_window_t window) noexcept;
    // A RedrawRequested for the window, delivered once however often it was asked for.
    // Asked for while handling input, it comes right after the current batch of
    // events; asked for while painting or from about_to_wait, it waits for the
    // wake-up time, so an animation runs at the pace the handler chose and not
    // as fast as the server answers.
    void request_redraw() noexcept;
    void set_wake_at(Clock::time_point when) noexcept { wake_at_ = when; }
    void exit() noexcept { exit_ = true; }
    // Waits (bounded) until the window is mapped; events read meanwhile stay queued.
    bool wait_for_map(xcb_window_t window, Clock::time_point deadline);
    // RandR's monitors (empty when RandR cannot list them).
    [[nodiscard]] std::vector<Monitor> monitors();

  private:
    X11EventLoop() = default;
    using Event = platform::x11::Reply<xcb_generic_event_t>;
    Event next_event();
    void dispatch(X11Handler& handler, const xcb_generic_event_t& ev);
    void sleep_until_due();

    platform::x11::Connection conn_;
    const xcb_screen_t* screen_ = nullptr;
    Atoms atoms_;
    std::shared_ptr<daemon::EventChannel> channel_;
    std::deque<Event> pending_;
    xcb_window_t window_ = 0;
    uint8_t shm_event_base_ = 0;
    bool detectable_repeat_ = false;
    std::bitset<256> keys_down_;
    std::optional<Clock::time_point> wake_at_;
    std::optional<Clock::time_point> redraw_due_;
    bool redraw_now_ = false;
    bool redraw_deferred_ = false;
    bool deferring_ = false;
    bool exit_ = false;
};

}  // namespace zolt::connectors::x11
