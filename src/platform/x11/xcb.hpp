#pragma once
// Owners for xcb connections and replies, and error texts for both.

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stop_token>
#include <string>

#include "platform/error.hpp"

namespace zolt::platform::x11 {

struct ConnectionDeleter {
    void operator()(xcb_connection_t* c) const noexcept { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionDeleter>;

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// The display DISPLAY names, for messages: its control characters escaped,
// "(DISPLAY unset)" without one.
[[nodiscard]] std::string display_name();

// How long a connection waits for the server's set-up, and then for its first answer.
inline constexpr std::chrono::milliseconds CONNECT_BOUND{5000};

// A connection to the display DISPLAY names, with the screen it names.
struct Display {
    Connection conn;
    xcb_screen_t* screen = nullptr;  // lives as long as the connection
    int screen_number = 0;
};

// Connects to the display DISPLAY names, with libxcb's own look-up of the
// socket and of the authorization, waiting no longer than `bound` for the
// server's set-up and then `bound` again for the answer to a first request.
// xcb's own connect waits for the set-up without a limit: a server that
// accepted the connection and went silent (a hung Xwayland) is reported with
// the display's name and the wait (code ETIMEDOUT); the connect still waiting
// then goes on in the background and is closed when it returns. A stop request
// ends the wait early (code ECANCELED). Other failures carry libxcb's reason
// with the display's name.
[[nodiscard]] Result<Display> connect_display(std::chrono::milliseconds bound = CONNECT_BOUND,
                                              std::stop_token stop = {});

// What xcb_connection_has_error's code means.
[[nodiscard]] std::string connection_error_text(int code);

// A protocol error reply as text ("BadMatch (error 8, major opcode 73)").
[[nodiscard]] std::string protocol_error_text(const xcb_generic_error_t& e);

// Waits for the reply to request `sequence` until `deadline` (xcb's own wait
// has no bound), flushing first. Events read meanwhile stay queued for
// xcb_poll_for_event. Fails with the protocol error, the connection's error
// or the time-out (code ETIMEDOUT) as text.
[[nodiscard]] Result<Reply<void>> wait_for_reply(xcb_connection_t* c, unsigned int sequence,
                                                 std::chrono::steady_clock::time_point deadline);

template <class R, class Cookie>
[[nodiscard]] Result<Reply<R>> wait_for_reply(xcb_connection_t* c, Cookie cookie,
                                              std::chrono::steady_clock::time_point deadline) {
    auto raw = wait_for_reply(c, cookie.sequence, deadline);
    if (!raw) return std::unexpected(std::move(raw.error()));
    return Reply<R>(static_cast<R*>(raw->release()));
}

// Waits until the server has carried out every request sent so far (one round
// trip), or fails once `deadline` passes.
[[nodiscard]] Result<> sync(xcb_connection_t* c, std::chrono::steady_clock::time_point deadline);

// The outcome of a checked request without a reply, waiting no longer than `deadline`.
[[nodiscard]] Result<> check_request(xcb_connection_t* c, xcb_void_cookie_t cookie,
                                     std::chrono::steady_clock::time_point deadline);

// Waits until the connection has data to read or `deadline` passes; false
// on time-out. Call xcb_poll_for_event until it gives nothing first.
bool wait_readable(xcb_connection_t* c, std::chrono::steady_clock::time_point deadline);

// The cursor theme's cursor `name` ("crosshair", "left_ptr") for `screen`,
// through xcb-cursor, which is opened on first use; fails when the theme has
// no such cursor or the library cannot be loaded.
[[nodiscard]] Result<xcb_cursor_t> load_theme_cursor(xcb_connection_t* c, xcb_screen_t& screen,
                                                     const char* name);

}  // namespace zolt::platform::x11
