#pragma once
// The daemon's one event type, and the opener that hands files and web
// addresses to the desktop's default handler.
//
// Everything that happens away from the daemon loop's thread and must change
// the daemon's state becomes a `UserEvent` and travels to the loop through an
// `EventSender` (event_sender.hpp). The loop gives each one to
// `ColorService::handle_user_event` first and acts on what comes back.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zolt::daemon {

struct UserEvent {
    // Open the overlay; the point is where a tray click happened.
    struct LaunchOverlay {
        std::optional<std::pair<int32_t, int32_t>> point;
    };
    struct OpenConfig {};
    struct ToggleHud {};
    // Copy a history color ("#RRGGBB") as if it had just been picked.
    struct CopyColor {
        std::string color;
    };
    // Make a format key `templates.selected`.
    struct SelectTemplate {
        std::string key;
    };
    struct ShowAbout {};
    struct OpenHomepage {};
    struct Quit {};
    // A save that ran off the loop has ended (the color service takes in what it wrote).
    struct SaveDone {};

    // The alternatives stand in kind order (0 to 8).
    using Kind = std::variant<LaunchOverlay, OpenConfig, ToggleHud, CopyColor, SelectTemplate, ShowAbout,
                              OpenHomepage, Quit, SaveDone>;
    Kind kind;

    template <class T>
    [[nodiscard]] bool is() const noexcept {
        return std::holds_alternative<T>(kind);
    }
    template <class T>
    [[nodiscard]] const T* get() const noexcept {
        return std::get_if<T>(&kind);
    }
};

// Tries the desktop's openers one after another until one exits with status 0.
// Silent either way. Returns at once: the openers are waited for on a thread
// of their own (at most OPENER_WAIT each), as the daemon loop calls this.
void open_target(std::string_view target);

namespace opener {

// How long the loop waits for one opener. Openers normally hand the target
// to a desktop service and exit at once; some (xdg-open without a desktop
// service) run the handler in the foreground instead. One still running when
// the wait ends is taken as having opened the target: it is left running
// (it may be the user's editor) and reaped in the background, and no further
// opener is tried.
inline constexpr std::chrono::milliseconds OPENER_WAIT{3000};

// The environment variable that carries the target to the WSL open script.
inline constexpr std::string_view WSL_TARGET_VAR = "ZOLT_OPEN_TARGET";

// One opener: its argv, and environment entries ("NAME=value") that replace
// or extend the daemon's own for this child.
struct Command {
    std::vector<std::string> argv;
    std::vector<std::string> env;

    friend bool operator==(const Command&, const Command&) = default;
};

// What the WSL entry needs from the environment.
struct WslContext {
    std::string distro;  // WSL_DISTRO_NAME, empty when unset
    std::string wslenv;  // WSLENV, empty when unset
};

// A target starting with '-' gets "./" in front so no opener reads it as an option.
[[nodiscard]] std::string option_safe(std::string_view target);

// The target as Windows sees it: /mnt/<drive>/... becomes "<DRIVE>:\...",
// another absolute path the share "\\wsl$\<distro>\..." (when the distro is
// known); anything else is unchanged.
[[nodiscard]] std::string windows_form(std::string_view target, std::string_view distro);

// WSL is recognised from the kernel release (without its last character)
// or, when that says nothing, the kernel version text, outside Docker.
[[nodiscard]] bool looks_like_wsl(std::string_view osrelease, std::string_view version, bool in_docker);

// The opener list for a target, in order; the WSL entry only with a context.
[[nodiscard]] std::vector<Command> commands_for(std::string_view target,
                                                const std::optional<WslContext>& wsl);

// Runs the commands in order until one exits with status 0 or is still
// running after `wait`; returns its index, or nothing when all failed.
std::optional<std::size_t> run_commands(const std::vector<Command>& commands, std::chrono::milliseconds wait);

}  // namespace opener

// Opens the product's homepage (build_info::HOMEPAGE) through open_target.
void open_homepage();

}  // namespace zolt::daemon
