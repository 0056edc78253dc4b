#pragma once
// `ColorService`: the connector-independent heart of a running daemon (and of
// a one-shot --pick). It owns the live configuration, the system font database
// with the two fonts the picker draws with, the clipboard handle for daemon
// picks, and an optional blocking session-bus connection that the capture and
// the X11 window code borrow. It lives on the loop thread and is never shared:
// other threads reach it only through `UserEvent` values.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clipboard/clipboard.hpp"
#include "core/config/config.hpp"
#include "core/text.hpp"
#include "daemon/daemon.hpp"
#include "daemon/event_sender.hpp"
#include "daemon/saver.hpp"
#include "daemon/timer.hpp"
#include "platform/dbus.hpp"
#include "platform/fontdb.hpp"

namespace zolt::daemon::color_service {

// A picked color as the overlay hands it over: red, green, blue, 255.
using PickedColor = std::array<uint8_t, 4>;
// Its logical desktop position.
using PickedPosition = std::pair<int32_t, int32_t>;

// The file name of the HUD font.
inline constexpr std::string_view HUD_FONT_FILE = "JetBrainsMono-Regular.ttf";

// How long a quitting daemon gives a save still waiting for the history lock:
// short, as the user (or a new daemon taking over) waits for the quit.
inline constexpr std::chrono::milliseconds QUIT_SAVE_BOUND{500};

// Looks for the HUD font: under ZOLT_FONT_DIR, then beside the executable
// (`exe`; d/fonts and d/../share/zolt/fonts), then in the font database, and
// logs where it was found. The first file read ends the search, also when it
// is empty (an empty result). Nothing when no place had it.
[[nodiscard]] std::optional<std::vector<uint8_t>> find_hud_font(
    const platform::FontDatabase& database, const std::optional<std::filesystem::path>& exe);

class ColorService {
  public:
    // Never fails and never ends the process.
    static ColorService create();

    ColorService(ColorService&&) noexcept = default;
    ColorService& operator=(ColorService&&) noexcept = default;

    // Re-reads the configuration before an overlay launch (and re-hunts the
    // code-text font when font.family changed); the connector goes on logging
    // its launch steps with the returned logger.
    Perf reload_config();

    // From now on saves run off the caller's thread (they may wait for the
    // history lock); each one that ends sends SaveDone through `sender`.
    void save_off_the_loop(EventSender sender);

    // At the end of a daemon: gives the saves asked for QUIT_SAVE_BOUND to
    // finish, then says which colors were not saved.
    void finish_saves();

    // The end of a daemon pick: copies back the six settings the overlay can
    // change, copies the colors (clipboard, history, echo) and saves.
    void finalize_overlay(const core::config::Config& overlay_config, const std::vector<PickedColor>& colors,
                          const std::vector<PickedPosition>& positions);

    // Copies colors as a daemon pick does (clipboard, history, echo lines).
    void copy_color(const std::vector<PickedColor>& colors, const std::vector<PickedPosition>& positions);

    // Handles the events that need no connector; hands the others back.
    std::optional<UserEvent> handle_user_event(UserEvent event);

    std::optional<core::clipboard::Clipboard> clipboard;
    core::config::Config config;
    platform::FontDatabase font_db;
    std::string font_family_loaded;
    core::text::FontBytes font;
    core::text::FontBytes hud_font;
    std::optional<platform::dbus::Connection> dbus;

  private:
    explicit ColorService(platform::FontDatabase database)
        : font_db(std::move(database)), saver_(std::make_unique<Saver>()) {}
    std::unique_ptr<Saver> saver_;
};

}  // namespace zolt::daemon::color_service

namespace zolt::daemon {
using color_service::ColorService;
}
