#pragma once
// What the clipboard handle asks of a back end (Wayland data-control, X11
// selection owner), and the messages every failure is reported with.
// Everything here runs on the handle's serving thread, except opening.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace zolt::core::clipboard::detail {

inline constexpr std::string_view UNSUPPORTED =
    "The selected clipboard is not supported with the current system configuration.";
inline constexpr std::string_view OCCUPIED =
    "The native clipboard is not accessible due to being held by another party.";
inline constexpr std::string_view CONVERSION_FAILURE =
    "The image or the text that was about the be transferred to/from the clipboard could not be "
    "converted to the appropriate format.";

// "Unknown error while interacting with the clipboard: {}" with `description`.
[[nodiscard]] Error unknown_error(std::string_view description);

// Where a back end reports that another client has taken a text over (read
// it or replaced it). Texts are counted: `generation` names the text.
class TakeOver {
  public:
    void taken(std::uint64_t generation);
    // Waits until the text `generation` (or a later one) was taken over or
    // `deadline` passes.
    void wait(std::uint64_t generation, std::chrono::steady_clock::time_point deadline);

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t taken_ = 0;
};

class Backend {
  public:
    virtual ~Backend() = default;

    // Puts `text` on the clipboard in place of the previous one; returns
    // once the display server has it. Bounded.
    [[nodiscard]] virtual Result<void> set(std::string text, std::uint64_t generation) = 0;

    // Waits until the display server sends something or `wake_fd` becomes
    // readable, and handles what arrived. Fails when the connection is gone.
    [[nodiscard]] virtual Result<void> serve_once(int wake_fd) = 0;
};

// Builds a back end of type B and connects it (B::connect() -> Result<void>).
template <class B>
[[nodiscard]] Result<std::unique_ptr<Backend>> connect_backend(TakeOver& take_over) {
    auto backend = std::make_unique<B>(take_over);
    if (auto r = backend->connect(); !r) return std::unexpected(std::move(r.error()));
    return backend;
}

// Each fails with UNSUPPORTED when the session has no such clipboard, or
// with an unknown_error.
[[nodiscard]] Result<std::unique_ptr<Backend>> open_wayland(TakeOver& take_over);
[[nodiscard]] Result<std::unique_ptr<Backend>> open_x11(TakeOver& take_over);

}  // namespace zolt::core::clipboard::detail
