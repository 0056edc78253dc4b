#pragma once
// The daemon's one event type, and the opener that hands files and web
// addresses to the desktop's default handler.
//
// Everything that happens away from the daemon loop's thread and must change
// the daemon's state becomes a `UserEvent` and travels to the loop through an
// `EventSender` (event_sender.hpp). The loop gives each one to
// `ColorService::handle_user_event` first and acts on what comes back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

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

    // The alternatives stand in kind order (0 to 7).
    using Kind = std::variant<LaunchOverlay, OpenConfig, ToggleHud, CopyColor, SelectTemplate, ShowAbout,
                              OpenHomepage, Quit>;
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
// Silent either way.
void open_target(std::string_view target);

// Opens the product's homepage (build_info::HOMEPAGE) through open_target.
void open_homepage();

}  // namespace zolt::daemon
