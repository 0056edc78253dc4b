#include "core/clipboard.hpp"

namespace zolt::core::clipboard {

// Placeholder until the clipboard library lands: every open fails, so the
// one-shot write reports this message when wl-copy is not usable.
struct Clipboard::Impl {};

Clipboard::Clipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Clipboard::Clipboard(Clipboard&&) noexcept = default;
Clipboard& Clipboard::operator=(Clipboard&&) noexcept = default;
Clipboard::~Clipboard() = default;

Result<Clipboard> Clipboard::open() { return fail("clipboard library not available"); }

Result<void> Clipboard::set_text(std::string_view, std::chrono::milliseconds) {
    return fail("clipboard library not available");
}

}  // namespace zolt::core::clipboard
