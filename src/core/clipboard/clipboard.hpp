#pragma once
// The desktop clipboard.
//
// `Clipboard` is a handle on the clipboard library (Wayland data-control, X11
// selection owner); the daemon keeps one for its whole life. `set_text` is the
// one-shot write of the command-line modes, whose process ends right after
// it: the text goes through `wl-copy`, which keeps serving it afterwards, and
// falls back to a `Clipboard` handle where that is not possible.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/error.hpp"

namespace zolt::core::clipboard {

// A handle serves its text from a thread of its own (Wayland data-control
// when the compositor offers it, else the X CLIPBOARD selection) until
// another client takes the selection or the handle is dropped; dropping it
// stops and joins that thread. One caller at a time.
class Clipboard {
  public:
    // Opens a handle for the current desktop session (the Wayland display
    // when there is one, else the X display). Fails with the library's message.
    [[nodiscard]] static Result<Clipboard> open();

    Clipboard(Clipboard&&) noexcept;
    Clipboard& operator=(Clipboard&&) noexcept;
    ~Clipboard();

    // Puts `text` (UTF-8) on the clipboard in place of the previous one; the
    // handle serves it while it lives.
    // With a non-zero `wait` the call also blocks until another client has
    // taken the text over or `wait` has passed, whichever comes first (the
    // one-shot fallback asks for 100 ms). Fails with the library's message.
    [[nodiscard]] Result<void> set_text(std::string_view text, std::chrono::milliseconds wait = {});

  private:
    struct Impl;
    explicit Clipboard(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// How long the one-shot fallback keeps serving its text.
inline constexpr std::chrono::milliseconds FALLBACK_WAIT{100};

// Puts `text` on the clipboard for a command-line run and returns once it is
// safe to end the process. Under Wayland (WAYLAND_DISPLAY set) `wl-copy`
// gets the text on its standard input; any failure of it leads silently to
// the clipboard library. Only the library's failure is returned. Blocks at
// most WL_COPY_TIMEOUT plus FALLBACK_WAIT.
[[nodiscard]] Result<void> set_text(std::string_view text);

// The longest wait for `wl-copy` to take the text and exit; it is killed then.
inline constexpr std::chrono::milliseconds WL_COPY_TIMEOUT{3000};

namespace detail {
// set_text with the fallback given (tests watch which road is taken).
using Fallback = std::function<Result<void>(std::string_view)>;
[[nodiscard]] Result<void> set_text(std::string_view text, const Fallback& fallback);
}  // namespace detail

}  // namespace zolt::core::clipboard
