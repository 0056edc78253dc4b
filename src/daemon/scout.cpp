/*
 * Turns a hot-key text into a key symbol and modifier bits, grabs that combination on the X root
 * window and queues its presses and releases. Scout::create parses the text and starts a thread in
 * Impl::serve, which connects, grabs, publishes the outcome and stays in run() until a failure or
 * the wake descriptor ends it. Two things cross threads, each under its own mutex: the outcome
 * that registered() waits for and the event queue that poll_hotkey_event() takes from. The hot
 * key, its text and the wake descriptor are set before the thread starts, so they are read without
 * a lock.
 */
#include "daemon/scout.hpp"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <poll.h>
#include <xcb/xcb.h>
// xkb.h names a field `explicit`, a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/config/config.hpp"
#include "core/terminal.hpp"
#include "platform/fd.hpp"
#include "platform/unicode.hpp"
#include "platform/x11/xcb.hpp"

namespace zolt::daemon::scout {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long registration waits for the X server's answers.
constexpr auto REPLY_BOUND = 2000ms;

struct Name {
    std::string_view name;
    uint32_t keysym;
};

// Every key name accepted, W3C key code values and the short forms.
constexpr auto KEY_NAMES = std::to_array<Name>({
    {"Backquote", XK_grave},
    {"`", XK_grave},
    {"Backslash", XK_backslash},
    {"\\", XK_backslash},
    {"BracketLeft", XK_bracketleft},
    {"[", XK_bracketleft},
    {"BracketRight", XK_bracketright},
    {"]", XK_bracketright},
    {"Comma", XK_comma},
    {",", XK_comma},
    {"Equal", XK_equal},
    {"=", XK_equal},
    {"Minus", XK_minus},
    {"-", XK_minus},
    {"Period", XK_period},
    {".", XK_period},
    {"Quote", XK_apostrophe},
    {"'", XK_apostrophe},
    {"Semicolon", XK_semicolon},
    {";", XK_semicolon},
    {"Slash", XK_slash},
    {"/", XK_slash},
    {"IntlBackslash", XK_less},
    {"ArrowUp", XK_Up},
    {"Up", XK_Up},
    {"ArrowDown", XK_Down},
    {"Down", XK_Down},
    {"ArrowLeft", XK_Left},
    {"Left", XK_Left},
    {"ArrowRight", XK_Right},
    {"Right", XK_Right},
    {"Space", XK_space},
    {"Tab", XK_Tab},
    {"Enter", XK_Return},
    {"Return", XK_Return},
    {"Escape", XK_Escape},
    {"Esc", XK_Escape},
    {"Backspace", XK_BackSpace},
    {"Delete", XK_Delete},
    {"Home", XK_Home},
    {"End", XK_End},
    {"PageUp", XK_Prior},
    {"PageDown", XK_Next},
    {"Insert", XK_Insert},
    {"PrintScreen", XK_Print},
    {"ScrollLock", XK_Scroll_Lock},
    {"Pause", XK_Pause},
    {"CapsLock", XK_Caps_Lock},
    {"NumLock", XK_Num_Lock},
    {"ContextMenu", XK_Menu},
    {"NumpadAdd", XK_KP_Add},
    {"NumAdd", XK_KP_Add},
    {"NumpadSubtract", XK_KP_Subtract},
    {"NumSubtract", XK_KP_Subtract},
    {"NumpadMultiply", XK_KP_Multiply},
    {"NumMultiply", XK_KP_Multiply},
    {"NumpadDivide", XK_KP_Divide},
    {"NumDivide", XK_KP_Divide},
    {"NumpadDecimal", XK_KP_Decimal},
    {"NumDecimal", XK_KP_Decimal},
    {"NumpadEnter", XK_KP_Enter},
    {"NumEnter", XK_KP_Enter},
    {"NumpadEqual", XK_KP_Equal},
    {"NumEqual", XK_KP_Equal},
    {"AudioVolumeUp", XF86XK_AudioRaiseVolume},
    {"VolumeUp", XF86XK_AudioRaiseVolume},
    {"AudioVolumeDown", XF86XK_AudioLowerVolume},
    {"VolumeDown", XF86XK_AudioLowerVolume},
    {"AudioVolumeMute", XF86XK_AudioMute},
    {"VolumeMute", XF86XK_AudioMute},
    {"MediaPlayPause", XF86XK_AudioPlay},
    {"MediaPlay", XF86XK_AudioPlay},
    {"MediaPause", XF86XK_AudioPause},
    {"MediaStop", XF86XK_AudioStop},
    {"MediaTrackNext", XF86XK_AudioNext},
    {"MediaTrackPrevious", XF86XK_AudioPrev},
    {"MediaTrackPrev", XF86XK_AudioPrev},
});

// A lone CMD means SUPER, while the combined forms such as CMDORCTRL mean CONTROL. Case does not
// matter, as same_text folds both sides.
constexpr auto MODIFIER_NAMES = std::to_array<std::pair<std::string_view, Modifier>>({
    {"ALT", ALT},
    {"OPTION", ALT},
    {"CTRL", CONTROL},
    {"CONTROL", CONTROL},
    {"CMDORCTRL", CONTROL},
    {"CMDORCONTROL", CONTROL},
    {"COMMANDORCTRL", CONTROL},
    {"COMMANDORCONTROL", CONTROL},
    {"SUPER", SUPER},
    {"CMD", SUPER},
    {"COMMAND", SUPER},
    {"SHIFT", SHIFT},
});

// The size test comes first because this std::equal takes no end for b and would read past a
// shorter one. The casts matter too: toupper is undefined for a negative char.
bool same_text(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) ==
                      std::toupper(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

std::optional<Modifier> modifier_named(std::string_view token) {
    for (const auto& [name, bit] : MODIFIER_NAMES)
        if (same_text(token, name)) return bit;
    return std::nullopt;
}

// Tries single characters, then the prefixed forms, then KEY_NAMES. Letters map to the lower-case
// symbol, so "a", "A" and "KeyA" give XK_a alike; Shift has to be named as a modifier.
std::optional<uint32_t> key_named(std::string_view token) {
    auto letter = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    auto lower = [](char c) { return static_cast<uint32_t>(std::tolower(static_cast<unsigned char>(c))); };
    // Reads a one- or two-digit number that makes up the whole rest of the token. With prefix "F",
    // "F12" gives 12, while "F", "F05", "F123" and "F1x" give nothing.
    auto number_after = [&](std::string_view prefix, int lo, int hi) -> std::optional<int> {
        if (token.size() <= prefix.size() || !same_text(token.substr(0, prefix.size()), prefix))
            return std::nullopt;
        const auto rest = token.substr(prefix.size());
        if (rest.size() > 2 || !std::all_of(rest.begin(), rest.end(), digit) ||
            (rest.size() == 2 && rest[0] == '0'))
            return std::nullopt;
        const int n = rest.size() == 1 ? rest[0] - '0' : (rest[0] - '0') * 10 + (rest[1] - '0');
        if (n < lo || n > hi) return std::nullopt;
        return n;
    };
    if (token.size() == 1 && letter(token[0])) return XK_a + (lower(token[0]) - 'a');
    if (token.size() == 1 && digit(token[0])) return XK_0 + static_cast<uint32_t>(token[0] - '0');
    if (token.size() == 4 && same_text(token.substr(0, 3), "Key") && letter(token[3]))
        return XK_a + (lower(token[3]) - 'a');
    if (auto n = number_after("Digit", 0, 9)) return XK_0 + static_cast<uint32_t>(*n);
    if (auto n = number_after("Numpad", 0, 9)) return XK_KP_0 + static_cast<uint32_t>(*n);
    if (auto n = number_after("Num", 0, 9)) return XK_KP_0 + static_cast<uint32_t>(*n);
    if (auto n = number_after("F", 1, 24)) return XK_F1 + static_cast<uint32_t>(*n - 1);
    for (const auto& [name, keysym] : KEY_NAMES)
        if (same_text(token, name)) return keysym;
    return std::nullopt;
}

// The process-wide queue the loops poll.
struct Queue {
    std::mutex mutex;
    std::deque<HotKeyEvent> events;
};
Queue& queue() {
    static Queue q;
    return q;
}
void push_event(HotKeyEvent e) {
    std::lock_guard lock(queue().mutex);
    queue().events.push_back(e);
}

// The modifier mask (Mod1..Mod5) that holds NumLock, or 0.
uint16_t numlock_mask(xcb_connection_t* c, const std::vector<xcb_keycode_t>& numlock_codes) {
    auto reply = platform::x11::wait_for_reply<xcb_get_modifier_mapping_reply_t>(
        c, xcb_get_modifier_mapping(c), Clock::now() + REPLY_BOUND);
    if (!reply) return XCB_MOD_MASK_2;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply->get());
    const int per = (*reply)->keycodes_per_modifier;
    // The reply is a table of eight rows, Shift, Lock, Control and Mod1 to Mod5, with `per` key
    // codes each. With two per row, a NumLock code at index 9 is in row 4, which returns 1 << 4,
    // the Mod2 mask.
    for (int mod = 0; mod < 8; ++mod)
        for (int i = 0; i < per; ++i)
            if (std::find(numlock_codes.begin(), numlock_codes.end(), codes[mod * per + i]) !=
                numlock_codes.end())
                return static_cast<uint16_t>(1U << mod);
    // The result is Mod2 here as well, not 0, when NumLock has no key code or sits in no row.
    return XCB_MOD_MASK_2;
}

// Every key code whose symbols include each keysym asked for.
Result<std::vector<std::vector<xcb_keycode_t>>> keycodes_for(xcb_connection_t* c,
                                                             const std::vector<uint32_t>& keysyms) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    const int first = setup->min_keycode;
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto reply = platform::x11::wait_for_reply<xcb_get_keyboard_mapping_reply_t>(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<uint8_t>(count)),
        Clock::now() + REPLY_BOUND);
    if (!reply) return std::unexpected(std::move(reply.error()));
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply->get());
    const int per = (*reply)->keysyms_per_keycode;
    // out[s] belongs to keysyms[s] and stays empty when no key produces that symbol; grab() relies
    // on this pairing.
    std::vector<std::vector<xcb_keycode_t>> out(keysyms.size());
    // Each key code has `per` symbol columns for its groups and shift levels, and a match in
    // whichever column counts. A key that lists a symbol twice is added once.
    for (int k = 0; k < count; ++k)
        for (int i = 0; i < per; ++i)
            for (size_t s = 0; s < keysyms.size(); ++s)
                if (syms[k * per + i] == keysyms[s]) {
                    auto code = static_cast<xcb_keycode_t>(first + k);
                    if (std::find(out[s].begin(), out[s].end(), code) == out[s].end()) out[s].push_back(code);
                }
    return out;
}

// Alt is taken as Mod1 and Super as Mod4. CONTROL | ALT (3) becomes Control | Mod1 (4 | 8 = 12).
uint16_t x_modifiers(uint8_t modifiers) {
    uint16_t mask = 0;
    if (modifiers & ALT) mask |= XCB_MOD_MASK_1;
    if (modifiers & CONTROL) mask |= XCB_MOD_MASK_CONTROL;
    if (modifiers & SUPER) mask |= XCB_MOD_MASK_4;
    if (modifiers & SHIFT) mask |= XCB_MOD_MASK_SHIFT;
    return mask;
}

}  // namespace

// Splits at each "+", then reads the tokens left to right: modifiers until the first key, after
// which a further token is an error. "Ctrl+Shift+K" passes, "K+Ctrl" does not.
Result<HotKey> parse_hotkey(std::string_view text) {
    std::vector<std::string_view> tokens;
    // Each pass adds a token, even an empty one, so "Ctrl+" yields "Ctrl" and "" and fails below.
    // A "+" is always a separator and cannot name a key itself.
    for (size_t start = 0;;) {
        const size_t plus = text.find('+', start);
        tokens.push_back(
            text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    HotKey key;
    std::optional<uint32_t> keysym;
    for (auto token : tokens) {
        // A lone token keeps its blanks, so " F5" is refused as an unknown key.
        if (tokens.size() > 1) token = trim(token);
        if (token.empty()) return fail("empty token in hot key");
        if (!keysym) {
            if (auto mod = modifier_named(token)) {
                key.modifiers |= *mod;
                continue;
            }
            keysym = key_named(token);
            if (!keysym) return fail("unknown key name {}", platform::debug_quote(token));
            continue;
        }
        return fail("unexpected token {} after the key", platform::debug_quote(token));
    }
    if (!keysym) return fail("no key in hot key");
    key.keysym = *keysym;
    // The modifiers fill the low eight bits and the key symbol the bits above, so different
    // combinations get different ids. "Ctrl+A" has symbol 0x61 and modifier 2, giving 0x6102.
    key.id = (uint64_t{key.keysym} << 8) | key.modifiers;
    return key;
}

// Lives on the heap at a fixed address, because the event thread keeps a raw pointer to it while
// the Scout itself may be moved.
struct Scout::Impl {
    HotKey hotkey;
    std::string text;  // as given, or the built-in text after a fallback
    platform::x11::Connection conn;
    platform::UniqueFd wake;
    std::vector<xcb_keycode_t> keycodes;
    // The registration's outcome, once the event thread knows it.
    std::mutex outcome_mutex;
    std::condition_variable outcome_cv;
    std::optional<bool> outcome;
    std::jthread thread;

    // The thread uses the other members, so it is joined before they are destroyed. The stop
    // request comes before the wake-up: it reaches connect() and tells serve() to stay silent,
    // while the descriptor ends the poll in run(), which does not look at the stop token.
    ~Impl() {
        if (thread.joinable()) {
            thread.request_stop();
            platform::wake(wake.get());
            thread.join();
        }
    }

    void set_outcome(bool registered) {
        std::lock_guard lock(outcome_mutex);
        outcome = registered;
        outcome_cv.notify_all();
    }

    // The event thread: connects, grabs and says so, then watches the keys.
    // The X server's answers are waited for here, never on the loop thread.
    void serve(std::stop_token stop) {
        Result<void> grabbed = connect(stop);
        if (grabbed) grabbed = grab();
        if (!grabbed) {
            // A daemon that ends before the server answered has nothing to say about it.
            if (!stop.stop_requested())
                core::terminal::log_error(
                    "Global Hotkey registration failed (Normal on Wayland). Details: {}",
                    grabbed.error().message);
            // A failure has to be published as well, or registered() would wait without end.
            set_outcome(false);
            return;
        }
        detectable_auto_repeat();
        core::terminal::log_step("Scout", "Global Hotkey registered: {}", platform::escape_controls(text));
        set_outcome(true);
        run();
    }

    Result<void> connect(std::stop_token stop) {
        auto display = platform::x11::connect_display(platform::x11::CONNECT_BOUND, std::move(stop));
        if (!display) return std::unexpected(std::move(display.error()));
        conn = std::move(display->conn);
        return {};
    }

    // Grabs the key with every Lock/NumLock variant. All or nothing.
    Result<void> grab() {
        xcb_connection_t* c = conn.get();
        auto codes = keycodes_for(c, {hotkey.keysym, XK_Num_Lock});
        if (!codes) return std::unexpected(std::move(codes.error()));
        keycodes = (*codes)[0];
        if (keycodes.empty()) return fail("no key code produces key symbol 0x{:x}", hotkey.keysym);
        const uint16_t numlock = numlock_mask(c, (*codes)[1]);
        const uint16_t base = x_modifiers(hotkey.modifiers);
        xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;

        // X matches a passive grab's modifiers exactly, so each lock state needs a grab of its
        // own. For Control (4) with NumLock on Mod2 (16) the masks are 4, 6, 20 and 22.
        std::vector<xcb_void_cookie_t> cookies;
        for (xcb_keycode_t code : keycodes)
            for (uint16_t extra : {uint16_t{0}, uint16_t{XCB_MOD_MASK_LOCK}, numlock,
                                   static_cast<uint16_t>(XCB_MOD_MASK_LOCK | numlock)})
                cookies.push_back(xcb_grab_key_checked(c, 1, root, static_cast<uint16_t>(base | extra), code,
                                                       XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        // Once a later request has its reply, every error of the grabs above
        // has arrived, so the checks below never wait on the server.
        auto fence = platform::x11::wait_for_reply<xcb_get_input_focus_reply_t>(c, xcb_get_input_focus(c),
                                                                                Clock::now() + REPLY_BOUND);
        if (!fence) return std::unexpected(std::move(fence.error()));
        std::optional<std::string> refused;
        // The loop goes on after a refusal so that each cookie is checked; only the first error's
        // text is kept.
        for (auto cookie : cookies) {
            platform::x11::Reply<xcb_generic_error_t> error(xcb_request_check(c, cookie));
            if (error && !refused) refused = platform::x11::protocol_error_text(*error);
        }
        if (refused) {
            // Some variants may have been granted before another was refused. The any-modifier
            // mask releases whatever this client holds on the key code, without tracking which
            // grabs succeeded.
            for (xcb_keycode_t code : keycodes) xcb_ungrab_key(c, code, root, XCB_MOD_MASK_ANY);
            // Nothing waits for a reply after this, so the buffered requests must be pushed out.
            xcb_flush(c);
            return fail("FailedToRegister({})", platform::debug_quote(*refused));
        }
        return {};
    }

    // Holding the keys gives repeated presses and no release in between.
    void detectable_auto_repeat() {
        xcb_connection_t* c = conn.get();
        auto use = platform::x11::wait_for_reply<xcb_xkb_use_extension_reply_t>(
            c, xcb_xkb_use_extension(c, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION),
            Clock::now() + REPLY_BOUND);
        // Optional: without it the grab still works, but a held key may arrive as release and
        // press pairs, which run() reports as separate presses.
        if (!use || !(*use)->supported) return;
        // Passed as both the mask of flags to change and their value, so just this one is switched
        // on.
        constexpr uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
        (void)platform::x11::wait_for_reply<xcb_xkb_per_client_flags_reply_t>(
            c, xcb_xkb_per_client_flags(c, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0),
            Clock::now() + REPLY_BOUND);
    }

    void run() {
        xcb_connection_t* c = conn.get();
        // Filters repeats: press, press, press, release queues one Pressed and one Released.
        bool down = false;
        for (;;) {
            // Events are drained before each poll because xcb may already have read them into its
            // own queue, where the descriptor no longer shows them as readable. Polling first
            // could leave a key press unnoticed until the next one.
            while (xcb_generic_event_t* raw = xcb_poll_for_event(c)) {
                platform::x11::Reply<xcb_generic_event_t> event(raw);
                // The top bit marks events that came through SendEvent; clearing it leaves the
                // plain event type.
                const uint8_t type = event->response_type & 0x7F;
                if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) continue;
                const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(raw);
                if (std::find(keycodes.begin(), keycodes.end(), key->detail) == keycodes.end()) continue;
                if (type == XCB_KEY_PRESS) {
                    if (down) continue;  // auto-repeat
                    down = true;
                    push_event({HotKeyState::Pressed, hotkey.id});
                } else {
                    down = false;
                    push_event({HotKeyState::Released, hotkey.id});
                }
            }
            // An empty result from xcb_poll_for_event also stands for a broken connection, so this
            // tells the two apart.
            if (xcb_connection_has_error(c)) return;
            std::array<pollfd, 2> fds{pollfd{xcb_get_file_descriptor(c), POLLIN, 0},
                                      pollfd{wake.get(), POLLIN, 0}};
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
            if (fds[1].revents) return;
        }
    }
};

Scout::Scout(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, as unique_ptr needs in order to destroy it. A moved-from
// Scout has no Impl.
Scout::Scout(Scout&&) noexcept = default;
Scout& Scout::operator=(Scout&&) noexcept = default;
Scout::~Scout() = default;

bool Scout::registered() const {
    if (!impl_) return false;
    std::unique_lock lock(impl_->outcome_mutex);
    impl_->outcome_cv.wait(lock, [&] { return impl_->outcome.has_value(); });
    return *impl_->outcome;
}

// Needs a Scout that has not been moved from. No lock is taken, since the hot key is not written
// after the thread starts.
const HotKey& Scout::hotkey() const noexcept { return impl_->hotkey; }

// Each step runs only if the ones before it succeeded, and `ready` carries the first failure to
// one place at the end. Past the DISPLAY check such failures still return a Scout, one whose
// registered() is false.
Result<Scout> Scout::create(std::string_view hotkey) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display)
        return fail(
            "no X display (DISPLAY unset) — global hotkey unavailable; use the signal / shortcut binding");

    auto impl = std::make_unique<Impl>();
    impl->text = std::string(hotkey);
    auto parsed = parse_hotkey(impl->text);
    if (!parsed) {
        const std::string fallback = core::config::DEFAULT_INSTANCE().system.hotkey;
        core::terminal::log_warn("Failed to parse hotkey '{}'. Falling back to '{}'",
                                 platform::escape_controls(impl->text), platform::escape_controls(fallback));
        impl->text = fallback;
        parsed = parse_hotkey(impl->text);
    }
    Result<void> ready = parsed ? Result<void>{} : std::unexpected(parsed.error());
    if (parsed) impl->hotkey = *parsed;
    if (ready) {
        // The thread starts only once this exists: without it the destructor could not end run().
        if (auto wake = platform::make_wake_fd())
            impl->wake = std::move(*wake);
        else
            ready = fail("cannot create the event thread's wake-up: {}", wake.error().message);
    }
    if (ready) {
        try {
            impl->thread =
                std::jthread([p = impl.get()](std::stop_token stop) { p->serve(std::move(stop)); });
        } catch (const std::system_error& e) {
            ready = fail("cannot start the event thread: {}", e.what());
        }
    }
    if (!ready) {
        core::terminal::log_error("Global Hotkey registration failed (Normal on Wayland). Details: {}",
                                  ready.error().message);
        // No thread will publish an outcome on this path, so it is done here for registered().
        impl->set_outcome(false);
    }
    return Scout(std::move(impl));
}

// One lock covers the empty check, the read and the removal, so two pollers cannot take the same
// event.
std::optional<HotKeyEvent> poll_hotkey_event() {
    std::lock_guard lock(queue().mutex);
    if (queue().events.empty()) return std::nullopt;
    HotKeyEvent e = queue().events.front();
    queue().events.pop_front();
    return e;
}

}  // namespace zolt::daemon::scout
