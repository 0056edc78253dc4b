/*
 * Puts time limits on waiting for an X server. Connecting runs xcb_connect on a detached thread
 * and waits for it through a shared record; replies are polled for between bounded waits on the
 * socket. sync makes a round trip out of that reply wait, and both connect_display and
 * check_request build on it. Time-outs carry ETIMEDOUT, which lets a caller tell them from other
 * failures. The remaining code turns error codes into text and loads a theme cursor through a
 * library opened at run time.
 */
#include "platform/x11/xcb.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <xcb/xcb_cursor.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/dynlib.hpp"
#include "platform/escape.hpp"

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
    // The table holds the core protocol's codes 0 to 17, so 8 gives BadMatch. Extensions number
    // their errors from 128, past its end, and get the general name.
    const char* name = e.error_code < std::size(kNames) ? kNames[e.error_code] : "X error";
    return fmt::format("{} (error {}, major opcode {})", name, e.error_code, e.major_code);
}

std::string display_name() {
    const char* name = std::getenv("DISPLAY");
    return name ? escape_controls(name) : std::string("(DISPLAY unset)");
}

namespace {

// xcb_connect on a thread of its own, so that its unbounded wait for the
// set-up can be left: whoever comes last, the waiter or the connect, is left
// to close the connection.
struct PendingConnect {
    // Guards all the fields below; both threads hold it while they decide who owns the connection.
    std::mutex mutex;
    std::condition_variable_any done_cv;
    bool done = false;
    // Set by a waiter that gave up: nobody will take `conn`, so the connecting thread must close
    // it.
    bool abandoned = false;
    xcb_connection_t* conn = nullptr;
    int screen_number = 0;
};

// The thread and the caller each hold a shared_ptr to the record, so it outlives whichever side
// finishes first.
Result<std::shared_ptr<PendingConnect>> start_connect() {
    auto pending = std::make_shared<PendingConnect>();
    try {
        std::thread([pending] {
            int screen = 0;
            // Runs without the lock, since it may block for as long as the server is silent and
            // the waiter must be able to give up meanwhile.
            xcb_connection_t* c = xcb_connect(nullptr, &screen);
            // The test of `abandoned` and the hand-over happen under one lock. Otherwise the
            // waiter could give up between them and the connection would have no owner.
            std::lock_guard lock(pending->mutex);
            if (pending->abandoned) {
                xcb_disconnect(c);
                return;
            }
            pending->conn = c;
            pending->screen_number = screen;
            pending->done = true;
            pending->done_cv.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        return fail("cannot start the X connection: {}", e.what());
    }
    return pending;
}

Error timed_out(std::string text) {
    Error e(std::move(text));
    e.code = ETIMEDOUT;
    return e;
}

// Waits for the set-up of a connect started by start_connect.
Result<Connection> wait_for_setup(PendingConnect& p, int& screen_number, std::chrono::milliseconds bound,
                                  std::stop_token stop) {
    std::unique_lock lock(p.mutex);
    // wait_for returns the predicate's last value, so a connect that finished just as the time ran
    // out still counts as a success. The lock is held again on return, which makes setting
    // `abandoned` exclusive with the thread's hand-over.
    if (!p.done_cv.wait_for(lock, stop, bound, [&] { return p.done; })) {
        p.abandoned = true;
        if (stop.stop_requested()) {
            Error e(fmt::format("the connection to the X display {} was given up", display_name()));
            e.code = ECANCELED;
            return std::unexpected(std::move(e));
        }
        return std::unexpected(timed_out(fmt::format(
            "the X display {} did not answer the connection within {} ms", display_name(), bound.count())));
    }
    screen_number = p.screen_number;
    return Connection(p.conn);
}

}  // namespace

Result<Display> connect_display(std::chrono::milliseconds bound, std::stop_token stop) {
    auto pending = start_connect();
    if (!pending) return std::unexpected(std::move(pending.error()));
    Display d;
    auto conn = wait_for_setup(**pending, d.screen_number, bound, stop);
    if (!conn) return std::unexpected(std::move(conn.error()));
    d.conn = std::move(*conn);
    // xcb_connect returns an object even when it failed, so failure has to be asked for and the
    // owner must disconnect it in either case.
    xcb_connection_t* c = d.conn.get();
    // libxcb's reason is the same whoever broke off (a server that closed the
    // connection, a socket that speaks no X, nothing listening): the user
    // needs the display's name to find which.
    if (const int code = xcb_connection_has_error(c))
        return fail("the connection to the X display {} failed: {}", display_name(),
                    connection_error_text(code));
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // Roots can only be reached by stepping. On a server with one screen, asking for screen 1
    // steps once, leaves rem at 0 and ends in the error below.
    for (int i = 0; i < d.screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem <= 0 || it.data == nullptr) return fail("screen {} not found on the display", d.screen_number);
    d.screen = it.data;
    // A server that sends its set-up and then reads no request is found here,
    // before any caller waits on it with a message of its own.
    if (auto answered = sync(c, std::chrono::steady_clock::now() + bound); !answered) {
        // A time-out is worded anew to say how far the server got; other errors pass through
        // unchanged.
        if (answered.error().code != ETIMEDOUT) return std::unexpected(std::move(answered.error()));
        return std::unexpected(timed_out(
            fmt::format("the X display {} sent its set-up but did not answer a request within {} ms",
                        display_name(), bound.count())));
    }
    return d;
}

bool wait_readable(xcb_connection_t* c, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // The cast truncates towards zero: 0.4 ms left becomes 0 and still gets a poll of 1 ms
        // through the + 1 below, instead of a busy loop of zero waits.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) return false;
        pollfd pfd{xcb_get_file_descriptor(c), POLLIN, 0};
        // The cap of 2^30 ms keeps a distant deadline within poll's int.
        const int rc = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
        // A hang-up or socket error also counts as readable here; the caller's next read finds it.
        if (rc > 0) return true;
        if (rc == 0) return false;
        if (errno != EINTR) return true;  // let the caller's next read see the failure
    }
}

Result<Reply<void>> wait_for_reply(xcb_connection_t* c, unsigned int sequence,
                                   std::chrono::steady_clock::time_point deadline) {
    // Requests sit in xcb's output buffer until flushed; waiting without this could be for an
    // answer to a request that was not sent.
    xcb_flush(c);
    for (;;) {
        void* reply = nullptr;
        xcb_generic_error_t* error = nullptr;
        // Asked before each wait, because the reply may already have been read into xcb's queue
        // along with other data, and then the socket need not become readable again. Zero means
        // not known yet.
        if (xcb_poll_for_reply(c, sequence, &reply, &error) != 0) {
            // Both pointers get an owner at once, so each of the returns below frees them.
            Reply<void> owned(reply);
            Reply<xcb_generic_error_t> owned_error(error);
            if (owned_error) return fail("{}", protocol_error_text(*owned_error));
            if (!owned) return fail("no reply from the X server");
            return owned;
        }
        if (const int code = xcb_connection_has_error(c)) return fail("{}", connection_error_text(code));
        if (!wait_readable(c, deadline))
            return std::unexpected(
                timed_out(fmt::format("the X display {} did not answer in time", display_name())));
    }
}

Result<> sync(xcb_connection_t* c, std::chrono::steady_clock::time_point deadline) {
    // The server handles a connection's requests in order, so the answer to this small query shows
    // that the earlier ones were carried out.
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

// The one list of functions taken from the library: a call through `loaded->` below needs its name
// here.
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
    // The context serves the look-up alone; freeing it before the test covers success and failure
    // alike.
    loaded->xcb_cursor_context_free(ctx);
    if (cursor == XCB_CURSOR_NONE) return fail("the cursor theme has no {} cursor", name);
    return cursor;
}

}  // namespace zolt::platform::x11
