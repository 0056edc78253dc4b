/*
 * Defines set_text and capture_x11_root to return the error "stub" at once, and ignore_sigpipe to
 * change the signal's handling for the whole process.
 */
#include <csignal>

#include "connectors/x11/root_capture.hpp"
#include "core/clipboard.hpp"
#include "platform/spawn.hpp"
namespace zolt::core::clipboard {
Result<void> set_text(std::string_view) { return fail("stub"); }
}  // namespace zolt::core::clipboard
namespace zolt::platform {
// Writing to a closed pipe then fails with EPIPE instead of ending the process.
void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }
}  // namespace zolt::platform
namespace zolt::connectors::x11 {
Result<core::capture::RawCapture> capture_x11_root() { return fail("stub"); }
}  // namespace zolt::connectors::x11
