/*
 * Turns one xcb connection and a queue of user events into callbacks on a single handler. Each
 * pass of run delivers user events, then X events, then at most one redraw, lets the handler
 * choose a wake-up time and sleeps in poll until a descriptor is readable or a time is due. Events
 * read outside the main loop are parked in pending_ and delivered first, which keeps the server's
 * order. The redraw flags decide whether a repaint happens in this pass or waits, and build must
 * succeed before anything else is used.
 */
#include "connectors/x11/event_loop.hpp"

#include <poll.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
// xkb.h names a structure member `explicit`, a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

#include "platform/num.hpp"

namespace zolt::connectors::x11 {

namespace px = platform::x11;
namespace we = window_event;

namespace {
// Set-up replies come from a local server at once; a stalled one must not hang start-up.
constexpr std::chrono::seconds kReplyTimeout{5};

Result<Atoms> intern_atoms(xcb_connection_t* c) {
    static constexpr std::array<std::string_view, 8> kNames = {
        "WM_PROTOCOLS", "WM_DELETE_WINDOW",    "_NET_WM_NAME",
        "UTF8_STRING",  "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_UTILITY",
        "_NET_WM_PID",  "_MOTIF_WM_HINTS"};
    std::array<xcb_intern_atom_cookie_t, kNames.size()> cookies{};
    // All requests go out before the first reply is awaited, so the eight names cost about one
    // round trip instead of eight. The 0 makes the server create a name it does not know yet.
    for (size_t i = 0; i < kNames.size(); ++i)
        cookies[i] = xcb_intern_atom(c, 0, static_cast<uint16_t>(kNames[i].size()), kNames[i].data());
    std::array<xcb_atom_t, kNames.size()> got{};
    const auto deadline = std::chrono::steady_clock::now() + kReplyTimeout;
    for (size_t i = 0; i < kNames.size(); ++i) {
        auto r = px::wait_for_reply<xcb_intern_atom_reply_t>(c, cookies[i], deadline);
        if (!r) return fail("cannot intern {}: {}", kNames[i], r.error().message);
        got[i] = (*r)->atom;
    }
    // Filled by position: the order of kNames must match the order of the fields in Atoms, or
    // atoms end up under the wrong name.
    return Atoms{got[0], got[1], got[2], got[3], got[4], got[5], got[6], got[7]};
}

// Held keys then repeat as presses alone, without the release X sends otherwise,
// so a held arrow key is one press and the picker's own repeat takes over.
bool enable_detectable_repeat(xcb_connection_t* c) {
    const auto deadline = std::chrono::steady_clock::now() + kReplyTimeout;
    auto use = px::wait_for_reply<xcb_xkb_use_extension_reply_t>(
        c, xcb_xkb_use_extension(c, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), deadline);
    // The server accepts other XKB requests only after UseExtension, so this exchange has to come
    // first.
    if (!use || !(*use)->supported) return false;
    constexpr uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
    auto r = px::wait_for_reply<xcb_xkb_per_client_flags_reply_t>(
        c, xcb_xkb_per_client_flags(c, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0), deadline);
    // The reply holds the flags now in force, so this tests what the server really set and not
    // what was asked for.
    return r && ((*r)->value & flag) != 0;
}
}  // namespace

Result<std::unique_ptr<X11EventLoop>> X11EventLoop::build() {
    std::unique_ptr<X11EventLoop> loop(new X11EventLoop());
    auto display = px::connect_display();
    if (!display) return fail("cannot connect to the X display: {}", display.error().message);
    // The screen pointer taken below points into set-up data that xcb keeps with the connection,
    // so it is valid only as long as conn_ lives.
    loop->conn_ = std::move(display->conn);
    xcb_connection_t* c = loop->conn_.get();
    loop->screen_ = display->screen;
    auto atoms = intern_atoms(c);
    if (!atoms) return std::unexpected(std::move(atoms.error()));
    loop->atoms_ = *atoms;
    xcb_prefetch_extension_data(c, &xcb_shm_id);
    xcb_prefetch_extension_data(c, &xcb_randr_id);
    // xcb waits for the extensions' answers without a bound; once a later
    // request is answered they are in, and every lookup below returns at once.
    if (auto answered = px::sync(c, std::chrono::steady_clock::now() + kReplyTimeout); !answered)
        return fail("cannot query the X extensions: {}", answered.error().message);
    if (const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c, &xcb_shm_id); shm && shm->present)
        loop->shm_event_base_ = shm->first_event;
    loop->detectable_repeat_ = enable_detectable_repeat(c);
    loop->channel_ = daemon::EventChannel::create();
    // Catches a connection that broke during the steps above whose failure is tolerated, such as
    // the XKB request.
    if (const int err = xcb_connection_has_error(c)) return fail("{}", px::connection_error_text(err));
    return loop;
}

X11EventLoop::~X11EventLoop() {
    // Other threads may still hold the channel through proxy(), so it outlives the loop and has to
    // be told that nobody reads it any more.
    if (channel_) channel_->close();
}

// State tied to the previous window is dropped: a key held when it closed would otherwise count as
// already down, and its next press would be swallowed as auto-repeat.
void X11EventLoop::set_window(xcb_window_t window) noexcept {
    window_ = window;
    keys_down_.reset();
    redraw_now_ = redraw_deferred_ = false;
    redraw_due_.reset();
}

X11EventLoop::Event X11EventLoop::next_event() {
    if (!pending_.empty()) {
        Event e = std::move(pending_.front());
        pending_.pop_front();
        return e;
    }
    return Event(xcb_poll_for_event(conn_.get()));
}

bool X11EventLoop::wait_for_map(xcb_window_t window, Clock::time_point deadline) {
    xcb_connection_t* c = conn_.get();
    // The map request may still sit in xcb's output buffer, and the server cannot answer what it
    // has not received.
    xcb_flush(c);
    for (;;) {
        while (Event e{xcb_poll_for_event(c)}) {
            // The mask removes the top bit, which marks events sent by another client. The test
            // must run before the event is moved into pending_.
            const bool mapped = (e->response_type & 0x7F) == XCB_MAP_NOTIFY &&
                                reinterpret_cast<const xcb_map_notify_event_t*>(e.get())->window == window;
            pending_.push_back(std::move(e));
            if (mapped) return true;
        }
        // A null from the poll means either no event or a dead connection; this tells them apart
        // before waiting again.
        if (xcb_connection_has_error(c) != 0) return false;
        if (!px::wait_readable(c, deadline)) return false;
    }
}

std::vector<Monitor> X11EventLoop::monitors() {
    std::vector<Monitor> out;
    xcb_connection_t* c = conn_.get();
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_randr_id);
    if (ext == nullptr || !ext->present) return out;
    const auto deadline = Clock::now() + kReplyTimeout;
    auto ver =
        px::wait_for_reply<xcb_randr_query_version_reply_t>(c, xcb_randr_query_version(c, 1, 5), deadline);
    // GetMonitors exists from RandR 1.5 on: 1.4 gives an empty list, while 1.5 and 2.0 pass.
    if (!ver || ((*ver)->major_version == 1 && (*ver)->minor_version < 5)) return out;
    auto r = px::wait_for_reply<xcb_randr_get_monitors_reply_t>(
        c, xcb_randr_get_monitors(c, screen_->root, 1), deadline);
    if (!r) return out;
    for (auto m = xcb_randr_get_monitors_monitors_iterator(r->get()); m.rem > 0;
         xcb_randr_monitor_info_next(&m)) {
        Monitor mon;
        mon.x = m.data->x;
        mon.y = m.data->y;
        mon.width = m.data->width;
        mon.height = m.data->height;
        // The name shares the deadline of the requests before it, so many monitors do not multiply
        // the wait. If it fails, the monitor is still listed, with an empty name.
        auto name =
            px::wait_for_reply<xcb_get_atom_name_reply_t>(c, xcb_get_atom_name(c, m.data->name), deadline);
        if (name)
            mon.name.assign(xcb_get_atom_name_name(name->get()),
                            static_cast<size_t>(std::max(0, xcb_get_atom_name_name_length(name->get()))));
        out.push_back(std::move(mon));
    }
    return out;
}

void X11EventLoop::dispatch(X11Handler& handler, const xcb_generic_event_t& ev) {
    const uint8_t type = ev.response_type & 0x7F;
    // Extension event numbers are assigned at run time, so this cannot be a case of the switch.
    // XCB_SHM_COMPLETION is 0, and without the test for a zero base an X error, whose type is also
    // 0, would pass for a completion.
    if (shm_event_base_ != 0 && type == shm_event_base_ + XCB_SHM_COMPLETION) {
        if (window_ != 0) handler.window_event(*this, we::Presented{});
        return;
    }
    if (window_ == 0) return;
    switch (type) {
        case XCB_EXPOSE:
            handler.window_event(*this, we::Exposed{});
            break;
        case XCB_CONFIGURE_NOTIFY: {
            const auto& e = reinterpret_cast<const xcb_configure_notify_event_t&>(ev);
            // Moving a window also brings this event, so Resized can repeat the size the handler
            // already knows.
            if (e.window == window_) handler.window_event(*this, we::Resized{e.width, e.height});
            break;
        }
        case XCB_MOTION_NOTIFY: {
            const auto& e = reinterpret_cast<const xcb_motion_notify_event_t&>(ev);
            handler.window_event(*this, we::CursorMoved{double(e.event_x), double(e.event_y)});
            break;
        }
        case XCB_BUTTON_PRESS:
        case XCB_BUTTON_RELEASE: {
            const auto& e = reinterpret_cast<const xcb_button_press_event_t&>(ev);
            const bool pressed = type == XCB_BUTTON_PRESS;
            // X reports each wheel step as a press and release of buttons 4 to 7.
            if (e.detail >= 4 && e.detail <= 7) {
                // The press alone counts, so one wheel notch gives one event: button 4 yields 1,
                // button 5 yields -1, and 6 and 7 yield 0.
                if (!pressed) break;
                const double dy = e.detail == 4 ? 1.0 : e.detail == 5 ? -1.0 : 0.0;
                handler.window_event(*this, we::MouseWheel{dy});
                break;
            }
            const we::Button b = e.detail == 1   ? we::Button::Left
                                 : e.detail == 2 ? we::Button::Middle
                                 : e.detail == 3 ? we::Button::Right
                                                 : we::Button::Other;
            handler.window_event(*this, we::MouseInput{b, pressed});
            break;
        }
        case XCB_KEY_PRESS:
        case XCB_KEY_RELEASE: {
            const auto& e = reinterpret_cast<const xcb_key_press_event_t&>(ev);
            const bool pressed = type == XCB_KEY_PRESS;
            // Auto-repeat arrives as further presses of a key that is already down.
            if (pressed && keys_down_.test(e.detail)) break;
            keys_down_.set(e.detail, pressed);
            handler.device_event(*this, KeyEvent{e.detail, pressed});
            break;
        }
        case XCB_CLIENT_MESSAGE: {
            const auto& e = reinterpret_cast<const xcb_client_message_event_t&>(ev);
            // The format is checked first because data32 is meaningful only for 32-bit messages.
            if (e.type == atoms_.wm_protocols && e.format == 32 &&
                e.data.data32[0] == atoms_.wm_delete_window)
                handler.window_event(*this, we::CloseRequested{});
            break;
        }
        default:
            break;
    }
}

void X11EventLoop::request_redraw() noexcept {
    if (deferring_)
        redraw_deferred_ = true;
    else
        redraw_now_ = true;
}

void X11EventLoop::sleep_until_due() {
    xcb_connection_t* c = conn_.get();
    int timeout_ms = -1;
    std::optional<Clock::time_point> until = wake_at_;
    if (redraw_deferred_ && redraw_due_ && (!until || *redraw_due_ < *until)) until = redraw_due_;
    if (until) {
        // Rounded up: with 0.4 ms left, poll waits 1 ms, where rounding down to 0 would spin until
        // the time is reached. A time already past gives 0, and no time at all leaves -1, which
        // waits without limit.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
        timeout_ms = num::clamp_cast<int>(std::max<int64_t>(left, 0));
    }
    std::array<pollfd, 2> fds{pollfd{xcb_get_file_descriptor(c), POLLIN, 0},
                              pollfd{channel_->fd(), POLLIN, 0}};
    const int rc = ::poll(fds.data(), fds.size(), timeout_ms);
    (void)rc;  // woken by data, by the time-out or by a signal: the loop looks at everything again
}

Result<> X11EventLoop::run(X11Handler& handler) {
    xcb_connection_t* c = conn_.get();
    handler.resumed(*this);
    while (!exit_) {
        for (auto& e : channel_->drain()) {
            handler.user_event(*this, std::move(e));
            if (exit_) break;
        }
        if (exit_) break;
        while (Event e = next_event()) {
            dispatch(handler, *e);
            if (exit_) break;
        }
        if (exit_) break;
        if (const int err = xcb_connection_has_error(c))
            return fail("the X connection was lost: {}", px::connection_error_text(err));
        const bool due = redraw_deferred_ && (!redraw_due_ || Clock::now() >= *redraw_due_);
        if (redraw_now_ || due) {
            // Cleared before the callback, so a redraw requested while painting is kept as a new
            // one and not wiped afterwards.
            redraw_now_ = redraw_deferred_ = false;
            redraw_due_.reset();
            deferring_ = true;
            if (window_ != 0) handler.window_event(*this, we::RedrawRequested{});
            deferring_ = false;
        }
        if (exit_) break;
        // A wake-up time lasts for one pass; the handler sets it again in about_to_wait or sleeps
        // until an event or a deferred redraw.
        wake_at_.reset();
        deferring_ = true;
        handler.about_to_wait(*this);
        deferring_ = false;
        // A redraw that waits keeps its first due time: early wake-ups must not push it back.
        if (redraw_deferred_ && !redraw_due_) redraw_due_ = wake_at_ ? *wake_at_ : Clock::now();
        if (exit_) break;
        xcb_flush(c);
        // Events that arrived while the handler waited for replies are already read.
        if (!pending_.empty()) continue;
        // Looks only at what xcb has already read. Such an event no longer makes the socket
        // readable, so poll could sleep while it waits here.
        if (Event e{xcb_poll_for_queued_event(c)}) {
            pending_.push_back(std::move(e));
            continue;
        }
        sleep_until_due();
    }
    // Sends requests made just before the exit, such as closing the window, which would otherwise
    // stay in the buffer.
    xcb_flush(c);
    return {};
}

}  // namespace zolt::connectors::x11
