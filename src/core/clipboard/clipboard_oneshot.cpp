// The one-shot clipboard write of the command-line modes.

#include <cstdlib>

#include "core/clipboard/clipboard.hpp"
#include "platform/spawn.hpp"
#include "platform/unicode.hpp"

namespace zolt::core::clipboard {
namespace {

// wl-copy forks a server of its own that outlives us; the process we start
// only reads the text and exits. Every failure here is silent: the caller
// falls back to the clipboard library.
bool copy_with_wl_copy(std::string_view text) {
    auto child = platform::Child::spawn({
        .argv = {"wl-copy"},
        .env = std::nullopt,
        .stdin_mode = platform::Stdio::Pipe,
        .stdout_mode = platform::Stdio::Null,
        .stderr_mode = platform::Stdio::Null,
    });
    if (!child) return false;
    auto done = child->communicate(text, WL_COPY_TIMEOUT);
    return done && done->status.success();
}

Result<void> library_fallback(std::string_view text) {
    auto board = Clipboard::open();
    if (!board) return std::unexpected(std::move(board.error()));
    return board->set_text(text, FALLBACK_WAIT);
}

}  // namespace

namespace detail {

Result<void> set_text(std::string_view text, const Fallback& fallback) {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    if (display != nullptr && platform::is_utf8(display) && copy_with_wl_copy(text)) return {};
    return fallback(text);
}

}  // namespace detail

Result<void> set_text(std::string_view text) { return detail::set_text(text, library_fallback); }

}  // namespace zolt::core::clipboard
