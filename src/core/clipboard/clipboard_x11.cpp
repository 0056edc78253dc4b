// The X11 back end: owner of the CLIPBOARD selection through an unmapped
// window on a connection of its own.

#include <fmt/format.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/clipboard/clipboard_backend.hpp"
#include "platform/unicode.hpp"
#include "platform/x11/xcb.hpp"

namespace zolt::core::clipboard::detail {
namespace {

namespace px = platform::x11;
using Clock = std::chrono::steady_clock;

// How long the X server may take to answer one request.
constexpr std::chrono::seconds REPLY_TIMEOUT{2};

// ChangeProperty's fixed part, which the data shares the request size with.
constexpr std::size_t CHANGE_PROPERTY_HEADER = 24;

// Indexes both ATOM_NAMES and atoms_, so a new entry needs its name at the same position, ahead of
// ATOM_COUNT. STRING has no entry because X predefines it as XCB_ATOM_STRING.
enum AtomIndex : std::size_t { CLIPBOARD, TARGETS, UTF8_STRING, TEXT, TEXT_PLAIN_UTF8, STAMP, ATOM_COUNT };
constexpr std::array<const char*, ATOM_COUNT> ATOM_NAMES = {
    "CLIPBOARD", "TARGETS", "UTF8_STRING", "TEXT", "text/plain;charset=utf-8", "_ZOLT_SELECTION_STAMP"};

// Server times are milliseconds that wrap around every 49.7 days.
bool earlier(xcb_timestamp_t a, xcb_timestamp_t b) { return static_cast<int32_t>(a - b) < 0; }

// Takes the selection in `set` and hands the text out afterwards, as other clients' requests
// arrive as events. Every event goes through `handle_queued`, whether `serve_once` or
// `server_time` fetched it, so a reader can be answered in the middle of a `set`.
class X11Backend final : public Backend {
  public:
    explicit X11Backend(TakeOver& take_over) : take_over_(take_over) {}

    Result<void> connect() {
        auto display = px::connect_display();
        if (!display)
            return std::unexpected(
                unknown_error(fmt::format("cannot connect to the X display: {}", display.error().message)));
        conn_ = std::move(display->conn);
        xcb_screen_t* screen = display->screen;

        window_ = xcb_generate_id(conn_.get());
        // Without this mask the server would send no PropertyNotify for our window, and
        // `server_time` would run into its timeout.
        const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(conn_.get(), XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);

        // All requests go out before the first reply is awaited, so six names cost about one round
        // trip instead of six.
        std::array<xcb_intern_atom_cookie_t, ATOM_COUNT> cookies{};
        for (std::size_t i = 0; i < ATOM_COUNT; ++i)
            cookies[i] = xcb_intern_atom(conn_.get(), 0, static_cast<uint16_t>(std::strlen(ATOM_NAMES[i])),
                                         ATOM_NAMES[i]);
        // One deadline covers all the replies; the waits do not add up per atom.
        const auto deadline = Clock::now() + REPLY_TIMEOUT;
        for (std::size_t i = 0; i < ATOM_COUNT; ++i) {
            auto reply = px::wait_for_reply<xcb_intern_atom_reply_t>(conn_.get(), cookies[i], deadline);
            if (!reply)
                return std::unexpected(
                    unknown_error(fmt::format("cannot intern {}: {}", ATOM_NAMES[i], reply.error().message)));
            atoms_[i] = (*reply)->atom;
        }
        // Requests without the BIG-REQUESTS extension, which a reply never needs for short texts.
        max_property_bytes_ =
            std::size_t{xcb_get_setup(conn_.get())->maximum_request_length} * 4 - CHANGE_PROPERTY_HEADER;
        return {};
    }

    // The new text is stored only once ownership is confirmed; a request handled while
    // `server_time` waits still gets the old text under its old generation. The two waits allow
    // REPLY_TIMEOUT each, 4 seconds together, against the 5 that Clipboard::set_text waits.
    Result<void> set(std::string text, std::uint64_t generation) override {
        auto stamp = server_time();
        if (!stamp) return std::unexpected(unknown_error(stamp.error().message));
        xcb_set_selection_owner(conn_.get(), window_, atoms_[CLIPBOARD], *stamp);
        // SetSelectionOwner has no reply, and the server ignores it without an error when the time
        // is older than the last change of owner. Asking for the owner is how we learn the
        // outcome.
        auto owner = px::wait_for_reply<xcb_get_selection_owner_reply_t>(
            conn_.get(), xcb_get_selection_owner(conn_.get(), atoms_[CLIPBOARD]),
            Clock::now() + REPLY_TIMEOUT);
        if (!owner) return std::unexpected(unknown_error(owner.error().message));
        if ((*owner)->owner != window_) {
            owning_ = false;
            return std::unexpected(Error(std::string(OCCUPIED)));
        }
        owning_ = true;
        owned_since_ = *stamp;
        // Converted before the move below empties `text`.
        latin1_ = platform::to_latin1(text);
        text_ = std::move(text);
        generation_ = generation;
        return {};
    }

    // Events may already sit in xcb's own queue, read from the socket while a reply was awaited.
    // `poll` cannot see those, so they are handled before it blocks; otherwise a reader could wait
    // until unrelated traffic arrived.
    Result<void> serve_once(int wake_fd) override {
        if (auto r = handle_queued(); !r) return r;
        xcb_flush(conn_.get());
        pollfd pfd[2] = {{xcb_get_file_descriptor(conn_.get()), POLLIN, 0}, {wake_fd, POLLIN, 0}};
        while (::poll(pfd, 2, -1) < 0 && errno == EINTR) {
        }
        // Which descriptor woke us does not matter: with nothing queued this returns at once. The
        // wake descriptor stays readable here, as the serving loop drains it.
        return handle_queued();
    }

  private:
    Result<void> handle_queued() {
        while (xcb_generic_event_t* raw = xcb_poll_for_event(conn_.get())) {
            px::Reply<xcb_generic_event_t> event(raw);
            handle(*event);
        }
        // xcb_poll_for_event returns null both for an empty queue and for a broken connection;
        // only this check tells them apart.
        if (const int code = xcb_connection_has_error(conn_.get()))
            return std::unexpected(Error(px::connection_error_text(code)));
        return {};
    }

    // A selection owner must name the time it took the selection: a
    // zero-length append to our own property returns the server's time in
    // the PropertyNotify it causes.
    Result<xcb_timestamp_t> server_time() {
        // Drops the stamp of the previous call, which the loop would otherwise return at once as
        // the current time.
        stamp_.reset();
        xcb_change_property(conn_.get(), XCB_PROP_MODE_APPEND, window_, atoms_[STAMP], XCB_ATOM_STRING, 8, 0,
                            nullptr);
        xcb_flush(conn_.get());
        const auto deadline = Clock::now() + REPLY_TIMEOUT;
        for (;;) {
            if (auto r = handle_queued(); !r) return std::unexpected(std::move(r.error()));
            if (stamp_) return *stamp_;
            if (!px::wait_readable(conn_.get(), deadline))
                return std::unexpected(Error("the X server did not answer in time"));
        }
    }

    void handle(const xcb_generic_event_t& event) {
        // The top bit marks events sent by another client through SendEvent: 0x9e and 0x1e are
        // both a SelectionRequest (30). Errors arrive here with type 0 and end in the default
        // case.
        switch (event.response_type & 0x7f) {
            case XCB_SELECTION_REQUEST:
                answer(reinterpret_cast<const xcb_selection_request_event_t&>(event));
                break;
            case XCB_SELECTION_CLEAR: {
                const auto& e = reinterpret_cast<const xcb_selection_clear_event_t&>(event);
                // Losing the selection counts as a take-over, so a caller waiting in
                // TakeOver::wait is released even if nobody read the text.
                if (e.owner == window_ && e.selection == atoms_[CLIPBOARD] && owning_) {
                    owning_ = false;
                    take_over_.taken(generation_);
                }
                break;
            }
            case XCB_PROPERTY_NOTIFY: {
                const auto& e = reinterpret_cast<const xcb_property_notify_event_t&>(event);
                if (e.window == window_ && e.atom == atoms_[STAMP]) stamp_ = e.time;
                break;
            }
            default:
                break;  // errors of requests nobody waits for, and events we did not ask for
        }
    }

    // Writes the text (or the list of targets) into the requestor's
    // property and tells it so; anything we cannot give is refused with
    // the property None.
    void answer(const xcb_selection_request_event_t& e) {
        // Obsolete clients leave the property None and mean the target's name.
        const xcb_atom_t property = e.property == XCB_NONE ? e.target : e.property;
        // A request dated before we took the selection was meant for the previous owner. With
        // owned_since_ at 1000, a time of 900 is refused and 1000 is accepted; XCB_CURRENT_TIME
        // carries no date and passes.
        const bool ours = owning_ && e.owner == window_ && e.selection == atoms_[CLIPBOARD] &&
                          (e.time == XCB_CURRENT_TIME || !earlier(e.time, owned_since_));
        bool answered = false;
        bool text_sent = false;
        if (ours && e.target == atoms_[TARGETS]) {
            // Listing the formats leaves `text_sent` false: a client that only asks what is on
            // offer has not taken the text over.
            const std::array<xcb_atom_t, 5> targets = {atoms_[TARGETS], atoms_[UTF8_STRING], XCB_ATOM_STRING,
                                                       atoms_[TEXT], atoms_[TEXT_PLAIN_UTF8]};
            xcb_change_property(conn_.get(), XCB_PROP_MODE_REPLACE, e.requestor, property, XCB_ATOM_ATOM, 32,
                                static_cast<uint32_t>(targets.size()), targets.data());
            answered = true;
        } else if (ours) {
            const std::string* data = nullptr;
            xcb_atom_t type = XCB_NONE;
            if (e.target == atoms_[UTF8_STRING] || e.target == atoms_[TEXT_PLAIN_UTF8]) {
                data = &text_;
                type = e.target;
            } else if (e.target == atoms_[TEXT]) {
                // TEXT lets the owner pick the encoding.
                data = &text_;
                // The property's type tells the requestor which encoding was picked.
                type = atoms_[UTF8_STRING];
            } else if (e.target == XCB_ATOM_STRING) {
                data = &latin1_;
                type = XCB_ATOM_STRING;
            }
            // Texts too long for one request would need the INCR transfer.
            if (data != nullptr && data->size() <= max_property_bytes_) {
                xcb_change_property(conn_.get(), XCB_PROP_MODE_REPLACE, e.requestor, property, type, 8,
                                    static_cast<uint32_t>(data->size()), data->data());
                answered = true;
                text_sent = true;
            }
        }

        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = e.time;
        notify.requestor = e.requestor;
        notify.selection = e.selection;
        notify.target = e.target;
        notify.property = answered ? property : XCB_NONE;
        // SendEvent always transmits 32 bytes, but the notify struct has 24; passing it directly
        // would read past its end. The zeroed buffer supplies the rest.
        std::array<char, 32> wire{};
        static_assert(sizeof notify <= wire.size());
        std::memcpy(wire.data(), &notify, sizeof notify);
        // Sent after the property is written, since the requestor reads the property as soon as
        // this event arrives.
        xcb_send_event(conn_.get(), 0, e.requestor, XCB_EVENT_MASK_NO_EVENT, wire.data());
        xcb_flush(conn_.get());
        // Reported only after the flush: the one-shot caller may end the process once it is woken,
        // and an answer still buffered would be lost.
        if (text_sent) take_over_.taken(generation_);
    }

    // Belongs to Clipboard::Impl, which declares it ahead of the back end and so destroys it
    // later.
    TakeOver& take_over_;
    px::Connection conn_;
    xcb_window_t window_ = XCB_NONE;
    std::array<xcb_atom_t, ATOM_COUNT> atoms_{};
    // Largest text that fits one ChangeProperty request. The setup gives the limit in 4-byte
    // units: 65535 units make 262140 bytes, less the 24-byte header 262116.
    std::size_t max_property_bytes_ = 0;
    std::optional<xcb_timestamp_t> stamp_;
    // True from a confirmed `set` until a SelectionClear or a failed ownership check; while false,
    // every request is refused.
    bool owning_ = false;
    xcb_timestamp_t owned_since_ = XCB_CURRENT_TIME;
    std::string text_;
    std::string latin1_;
    std::uint64_t generation_ = 0;
};

}  // namespace

// Connecting creates the window and the atoms but leaves the selection alone; the current
// clipboard content stays until the first `set`.
Result<std::unique_ptr<Backend>> open_x11(TakeOver& take_over) {
    return connect_backend<X11Backend>(take_over);
}

}  // namespace zolt::core::clipboard::detail
