#pragma once
// `Scout`: the global hot key, grabbed on an X connection of its own and
// watched from its own event thread. Presses and releases of every registered
// hot key land, in order, on one process-wide queue that the daemon loops poll
// without blocking.
//
// The key is grabbed together with its Lock and NumLock variants, so Caps Lock
// or NumLock being on does not disable it, and with detectable auto-repeat, so
// holding the keys gives one press and one release.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace zolt::daemon::scout {

enum class HotKeyState { Pressed, Released };

struct HotKeyEvent {
    HotKeyState state;
    uint64_t id = 0;  // the HotKey::id of the key that fired
};

// Modifier bits of a HotKey.
enum Modifier : uint8_t { ALT = 1, CONTROL = 2, SUPER = 4, SHIFT = 8 };

// A parsed hot-key text ("Modifier(s)+Key").
struct HotKey {
    uint8_t modifiers = 0;  // Modifier bits
    uint32_t keysym = 0;    // the X key symbol of the physical key
    uint64_t id = 0;        // derived from both

    friend bool operator==(const HotKey&, const HotKey&) = default;
};

// Tokens separated by "+", compared without regard to case; with more than
// one token blanks around each are ignored. Modifiers first, then exactly one
// key (W3C key code names such as "KeyA", "Digit1", "ArrowUp", "NumpadAdd",
// and the short forms "A", "1", "Up", "Esc", "Num1", "VolumeUp", punctuation
// symbols themselves). The error names what is wrong.
[[nodiscard]] Result<HotKey> parse_hotkey(std::string_view text);

class Scout {
  public:
    // Fails only when DISPLAY is unset or empty. Returns without waiting on
    // the X server: the event thread connects and grabs, and logs the
    // outcome. A hot key the X server refuses, or a server that does not
    // answer, is logged and the Scout runs on without it.
    static Result<Scout> create(std::string_view hotkey);

    Scout(Scout&&) noexcept;
    Scout& operator=(Scout&&) noexcept;
    ~Scout();

    // True when the X server accepted the grab. Waits for the event thread's
    // outcome, which its own bounds on the X server's answers limit.
    [[nodiscard]] bool registered() const;
    // The hot key in effect (the built-in one after a text that did not parse).
    [[nodiscard]] const HotKey& hotkey() const noexcept;

    struct Impl;

  private:
    explicit Scout(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Takes the next event off the process-wide queue, or nothing. Never blocks.
std::optional<HotKeyEvent> poll_hotkey_event();

}  // namespace zolt::daemon::scout

namespace zolt::daemon {
using scout::Scout;
}
