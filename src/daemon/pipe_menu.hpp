#pragma once
// The launcher menu: recent colors, formats and commands offered through an
// outside menu program of the dmenu kind (rofi, wofi, fuzzel, or
// system.menu_command); the chosen line becomes a UserEvent sent to the loop.
//
// At most one launcher runs at a time, on a thread of its own, so a menu left
// open never holds a worker of the async run time or the daemon loop; the
// next may start as soon as the menu program has exited. The program runs in
// a process group of its own, which is ended with it: what a wrapper script
// started goes too. A menu left open longer than MENU_TIMEOUT is closed;
// close_menu() closes one at once (SIGTERM, then SIGKILL for a program that
// ignores it). An answer longer than MAX_ANSWER is no answer.
//
// Swatch icons live in SWATCH_DIR, used only when it is a real folder of this
// user; a history text that cannot safely become a file name gets no icon,
// and a text that would split a menu line is shown escaped.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/dbus_menu.hpp"
#include "daemon/event_sender.hpp"
#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace zolt::daemon::pipe_menu {

inline constexpr std::string_view SWATCH_DIR = "/tmp/zolt-colors";
// The longest a menu may stay open before it is closed without a choice.
inline constexpr std::chrono::milliseconds MENU_TIMEOUT{120'000};
// The longest answer read from a menu program; a longer one is no answer.
inline constexpr size_t MAX_ANSWER = 64 * 1024;
// How long a menu program gets to end after SIGTERM before it is killed.
inline constexpr std::chrono::milliseconds MENU_GRACE{500};

// The action of one menu line.
struct MenuAction {
    enum class Kind { CopyColor, SelectTemplate, ToggleHud, EditConfig, About, Homepage, Quit };
    Kind kind;
    std::string payload;  // the color text or the format key

    [[nodiscard]] UserEvent to_event() const;
};

struct MenuEntry {
    MenuAction action;
    std::string label;                     // shown and matched
    std::optional<std::string> icon_line;  // label, NUL, "icon", 0x1F, swatch path
};

struct LauncherSpec {
    std::string program;
    std::vector<std::string> args;
    bool icons = false;
    bool custom = false;
};

// Spawns the launcher task and returns at once; does nothing but log when a
// launcher menu is already open.
void show_menu(EventSender sender);

// Closes an open launcher menu (no choice is sent) and waits for its thread,
// at most about MENU_GRACE. For the daemon's quit; harmless when none is open.
void close_menu();

// A 16x16 PNG swatch of a "#RRGGBB" color text. Never fails.
std::vector<uint8_t> generate_color_png(std::string_view color);

// The swatch folder, created 0700 when missing, opened only when it is a real
// folder (not a link) owned by this user.
[[nodiscard]] std::optional<platform::UniqueFd> open_swatch_dir(const std::filesystem::path& dir);

// The swatch file of a history text in the opened folder `dirfd` (named
// `dir`): an existing file is reused, a missing one written under a temporary
// name and renamed. Nothing for a text that cannot be a file name or a file
// that cannot be written.
[[nodiscard]] std::optional<std::filesystem::path> ensure_swatch(int dirfd, const std::filesystem::path& dir,
                                                                 std::string_view color);

// The menu lines for a snapshot; icons only with an opened swatch folder.
[[nodiscard]] std::vector<MenuEntry> build_entries(const dbus_menu::MenuSnapshot& snapshot, int dirfd,
                                                   const std::filesystem::path& dir);

// The launcher's standard input: lines joined by "\n", none after the last.
[[nodiscard]] std::string menu_input(const std::vector<MenuEntry>& entries, bool icons);

// The line a launcher's output chose (by index or exact label), or nothing.
[[nodiscard]] std::optional<size_t> parse_answer(std::string_view output,
                                                 const std::vector<MenuEntry>& entries);

// The programs to try: the custom command when `on_disk` (the configuration
// file's text, nothing when unreadable) or else `loaded` names one, otherwise
// the built-in rofi, wofi, fuzzel. The error is the line to log.
[[nodiscard]] Result<std::vector<LauncherSpec>> launcher_candidates(
    const std::optional<std::string>& on_disk, const std::optional<std::vector<std::string>>& loaded);

// One whole launcher task for a snapshot: swatches, lines, candidates, the
// program and its answer. Logs its own problems; `cancel_fd` (or -1) closes
// the menu when readable. Returns the event to send, if any.
[[nodiscard]] std::optional<UserEvent> run_menu(const dbus_menu::MenuSnapshot& snapshot,
                                                const std::filesystem::path& swatch_dir,
                                                const std::filesystem::path& config_path,
                                                std::chrono::milliseconds timeout, int cancel_fd);

}  // namespace zolt::daemon::pipe_menu
