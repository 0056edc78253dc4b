#include "platform/x11/xcb.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <xcb/xcb_cursor.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cerrno>

#include "platform/dynlib.hpp"

namespace zolt::platform::x11 {

std::string connection_error_text(int code) {
    switch (code) {
        case XCB_CONN_ERROR:
            return "connection broken (socket, pipe or stream error)";
        case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
            return "extension not supported";
        case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
            return "out of memory";
        case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
            return "request length exceeded";
        case XCB_CONN_CLOSED_PARSE_ERR:
            return "cannot parse the display name";
        case XCB_CONN_CLOSED_INVALID_SCREEN:
            return "no such screen on the display";
        case XCB_CONN_CLOSED_FDPASSING_FAILED:
            return "file descriptor passing failed";
        default:
            return fmt::format("connection error {}", code);
    }
}

std::string protocol_error_text(const xcb_generic_error_t& e) {
    static constexpr const char* kNames[] = {
        "Success",     "BadRequest",  "BadValue",    "BadWindow",   "BadPixmap", "BadAtom",
        "BadCursor",   "BadFont",     "BadMatch",    "BadDrawable", "BadAccess", "BadAlloc",
        "BadColormap", "BadGContext", "BadIDChoice", "BadName",     "BadLength", "BadImplementation"};
    const char* name = e.error_code < std::size(kNames) ? kNames[e.error_code] : "X error";
    return fmt::format("{} (error {}, major opcode {})", name, e.error_code, e.major_code);
}

bool wait_readable(xcb_connection_t* c, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) return false;
        pollfd pfd{xcb_get_file_descriptor(c), POLLIN, 0};
        const int rc = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
        if (rc > 0) return true;
        if (rc == 0) return false;
        if (errno != EINTR) return true;  // let the caller's next read see the failure
    }
}

Result<Reply<void>> wait_for_reply(xcb_connection_t* c, unsigned int sequence,
                                   std::chrono::steady_clock::time_point deadline) {
    xcb_flush(c);
    for (;;) {
        void* reply = nullptr;
        xcb_generic_error_t* error = nullptr;
        if (xcb_poll_for_reply(c, sequence, &reply, &error) != 0) {
            Reply<void> owned(reply);
            Reply<xcb_generic_error_t> owned_error(error);
            if (owned_error) return fail("{}", protocol_error_text(*owned_error));
            if (!owned) return fail("no reply from the X server");
            return owned;
        }
        if (const int code = xcb_connection_has_error(c)) return fail("{}", connection_error_text(code));
        if (!wait_readable(c, deadline)) return fail("the X server did not answer in time");
    }
}

Result<> sync(xcb_connection_t* c, std::chrono::steady_clock::time_point deadline) {
    auto r = wait_for_reply(c, xcb_get_input_focus(c).sequence, deadline);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

Result<> check_request(xcb_connection_t* c, xcb_void_cookie_t cookie,
                       std::chrono::steady_clock::time_point deadline) {
    // Once a later request has been answered, xcb knows this one's outcome and
    // xcb_request_check returns without waiting.
    if (auto s = sync(c, deadline); !s) return s;
    if (Reply<xcb_generic_error_t> e{xcb_request_check(c, cookie)})
        return fail("{}", protocol_error_text(*e));
    return {};
}

namespace {

#define ZOLT_XCB_CURSOR_FUNCTIONS(X) \
    X(xcb_cursor_context_new)        \
    X(xcb_cursor_load_cursor)        \
    X(xcb_cursor_context_free)

ZOLT_DYNLIB_TABLE(XcbCursor, "libxcb-cursor.so.0", ZOLT_XCB_CURSOR_FUNCTIONS)

const Result<XcbCursor>& xcb_cursor() { return dynlib::table<XcbCursor>(dynlib::Missing::Report); }

}  // namespace

Result<xcb_cursor_t> load_theme_cursor(xcb_connection_t* c, xcb_screen_t& screen, const char* name) {
    const Result<XcbCursor>& loaded = xcb_cursor();
    if (!loaded) return std::unexpected(loaded.error());
    xcb_cursor_context_t* ctx = nullptr;
    if (loaded->xcb_cursor_context_new(c, &screen, &ctx) < 0) return fail("cannot read the cursor theme");
    const xcb_cursor_t cursor = loaded->xcb_cursor_load_cursor(ctx, name);
    loaded->xcb_cursor_context_free(ctx);
    if (cursor == XCB_CURSOR_NONE) return fail("the cursor theme has no {} cursor", name);
    return cursor;
}

}  // namespace zolt::platform::x11
