#pragma once
// `Scout`: the global hot key, grabbed on an X connection of its own and
// watched from its own event thread. Presses and releases of every registered
// hot key land, in order, on one process-wide queue that the daemon loops poll
// without blocking.

#include <memory>
#include <optional>
#include <string_view>

#include "platform/error.hpp"

namespace zolt::daemon::scout {

enum class HotKeyState { Pressed, Released };

struct HotKeyEvent {
    HotKeyState state;
};

class Scout {
  public:
    // Fails only when DISPLAY is unset or empty. A hot key the X server
    // refuses is logged and the Scout runs on without it.
    static Result<Scout> create(std::string_view hotkey);

    Scout(Scout&&) noexcept;
    Scout& operator=(Scout&&) noexcept;
    ~Scout();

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
