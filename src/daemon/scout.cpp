#include "daemon/scout.hpp"

#include <cstdlib>

namespace zolt::daemon::scout {

struct Scout::Impl {};

Scout::Scout(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Scout::Scout(Scout&&) noexcept = default;
Scout& Scout::operator=(Scout&&) noexcept = default;
Scout::~Scout() = default;

// Placeholder until the hot key is built: no key is grabbed.
Result<Scout> Scout::create(std::string_view hotkey) {
    (void)hotkey;
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return fail("DISPLAY is not set");
    return Scout(std::make_unique<Impl>());
}

std::optional<HotKeyEvent> poll_hotkey_event() { return std::nullopt; }

}  // namespace zolt::daemon::scout
