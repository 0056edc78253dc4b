#pragma once
// The whole screen as one image: KWin's active screen when a bus connection is
// lent, otherwise (or when KWin fails) the desktop portal's Screenshot.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/capture/capture.hpp"
#include "core/capture/window.hpp"
#include "platform/dbus.hpp"
#include "platform/error.hpp"

namespace zolt::core::capture::portal {

// The newest XDG activation token the tray host gave the process.
class ActivationToken {
  public:
    void store(std::string token) noexcept;            // replaces any pending token
    std::optional<std::string> read() const noexcept;  // copy; stays pending
    std::optional<std::string> take() noexcept;        // leaves it empty
    // Once an operation fails while holding the lock, every later store drops
    // its token and read/take find none.
    [[nodiscard]] bool poisoned() const noexcept;

  private:
    template <class F>
    auto guarded(F&& f) const noexcept -> decltype(f());
    mutable std::mutex m_;
    mutable bool poisoned_ = false;
    std::optional<std::string> token_;
};

inline ActivationToken LAST_ACTIVATION_TOKEN;

// How long the portal may take to answer. A portal that may take the picture
// answers within a second; one that asks the user first (GNOME's "Allow
// Applications to Take Screenshots?", which it drops unanswered after about
// 25 s) is given the user's time. After `notice` the log says what is waited
// for, and the bound follows what the permission store holds for us.
struct PortalWait {
    std::chrono::milliseconds notice;
    std::chrono::milliseconds granted;    // screenshots allowed: no dialog to wait for
    std::chrono::milliseconds undecided;  // a dialog may be waiting for the user
};
inline constexpr PortalWait PORTAL_WAIT{std::chrono::seconds(2), std::chrono::seconds(10),
                                        std::chrono::seconds(30)};

// Blocks the calling thread, which must have entered the process's run time
// (platform::runtime::Runtime::enter) and must not be one of its workers.
// `bus` serves only the KWin attempts; the portal uses a connection of its own.
Result<RawCapture> capture_screen(platform::dbus::Connection* bus);
// The same, cut into the outputs' tiles as split_whole_screen cuts it; the
// portal's file is decoded straight into the tiles.
Result<PhysicalCanvas> capture_screen_tiles(platform::dbus::Connection* bus,
                                            const std::vector<OutputMeta>& outputs);

// For the probe: the same cut, decoded only as far as each group of points
// needs (see split_whole_screen_png_windows); one canvas per group.
Result<std::vector<WindowCanvas>> capture_screen_windows(platform::dbus::Connection* bus,
                                                         const std::vector<OutputMeta>& outputs,
                                                         const std::vector<std::vector<ProbePoint>>& groups,
                                                         int32_t radius);

// The file path a portal "uri" names: only file:// URIs (empty or "localhost"
// host), path percent-decoded, query and fragment dropped; a decoded NUL or a
// relative path is refused.
Result<std::string> file_uri_to_path(std::string_view uri);

namespace detail {
// The portal request alone, its answer awaited as `wait` says; the calling
// thread must have entered the run time. capture_screen uses PORTAL_WAIT.
Result<RawCapture> portal_capture(PortalWait wait);
}  // namespace detail

}  // namespace zolt::core::capture::portal
