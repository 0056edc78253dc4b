#pragma once
// The configuration model: nine plain sections read from config.toml, their
// defaults from the built-in template, loading with repair of a broken file,
// the color history kept in history.toml, and the comment-preserving save.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/ordered_map.hpp"
#include "platform/set_once.hpp"

namespace zolt::core::config {

// [magnifier]: the zoomed pixel grid that follows the pointer.
struct MagnifierConfig {
    uint32_t aperture = 0;  // source pixels across the grid (field of view)
    uint32_t aim_size = 0;  // averaging field in source pixels (1 = one pixel)
    uint32_t size = 0;      // size on screen in physical pixels
    int32_t offset_x = 0;
    int32_t offset_y = 0;
    int32_t jump_threshold = 0;  // color distance of the Ctrl+Arrow jumps
    bool show_aim = false;

    friend bool operator==(const MagnifierConfig&, const MagnifierConfig&) = default;
};

// [colors]: 0xRRGGBB words, written "#RRGGBB" in the file.
struct ColorsConfig {
    uint32_t frame = 0;
    uint32_t aim = 0;
    uint32_t background = 0;
    uint32_t foreground = 0;
    uint32_t grid = 0;

    friend bool operator==(const ColorsConfig&, const ColorsConfig&) = default;
};

// [hud]: the help panel.
struct HudConfig {
    bool show = false;
    uint32_t heavy_glitch_chance = 0;  // percent
    uint32_t light_glitch_chance = 0;  // percent
    uint32_t chromatic_chance = 0;     // percent
    float scanlines_intensity = 0.0F;
    float opacity = 0.0F;

    friend bool operator==(const HudConfig&, const HudConfig&) = default;
};

// [font]: the color code text in the magnifier.
struct FontConfig {
    std::string family;
    float size = 0.0F;
    float dim_zeros = 0.0F;  // opacity of the runs between the dim markers
    std::string padding_left;
    std::string padding_right;

    friend bool operator==(const FontConfig&, const FontConfig&) = default;
};

// [physics]: springs and frosted glass.
struct PhysicsConfig {
    int32_t blur_radius = 0;
    float glass_opacity = 0.0F;
    double stiffness = 0.0;
    double damping = 0.0;
    double pop_effect = 0.0;
    std::string blink_effect;  // "converge", "fireflies", anything else: none

    friend bool operator==(const PhysicsConfig&, const PhysicsConfig&) = default;
};

// One [templates.meta] entry.
struct FormatMeta {
    std::optional<std::string> label;
    std::optional<std::size_t> precision;

    friend bool operator==(const FormatMeta&, const FormatMeta&) = default;
};

// [templates.copy]: format key -> clipboard template. A format is defined
// exactly when it has an entry here.
struct CopyTemplatesConfig {
    OrderedMap<std::string> entries;

    friend bool operator==(const CopyTemplatesConfig&, const CopyTemplatesConfig&) = default;
};

// [templates.show]: display templates for the overlay, and their line spacing.
struct ShowTemplatesConfig {
    float line_spacing = 1.5F;
    OrderedMap<std::string> entries;

    friend bool operator==(const ShowTemplatesConfig&, const ShowTemplatesConfig&) = default;
};

// [templates]: the color formats.
struct TemplatesConfig {
    std::string selected;
    std::size_t float_precision = 0;
    std::string deck_separator;
    std::vector<std::string> keys;
    CopyTemplatesConfig copy;
    ShowTemplatesConfig show;
    OrderedMap<FormatMeta> meta;

    // Lays this section's copy and meta entries over the built-in ones: the
    // built-in formats first in their order (replaced in place where the user
    // gave the key), then the user's new formats in file order.
    void merge_defaults();

    // (key, label) for every key of `keys`, in order, that has a clipboard
    // template; a key listed twice gives two pairs.
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> menu_entries() const;

    // The name shown for a format: its meta label when present, else the key
    // with its first character upper-cased (full Unicode mapping).
    [[nodiscard]] std::string label(std::string_view key) const;

    // The format the daemon's copy, the overlay and the help panel use:
    // `selected` when it has a clipboard template, else the first such key of
    // `keys`, else the first key of `copy`, else "html". `selected` itself is
    // never corrected.
    [[nodiscard]] std::string resolved_selected() const;
    // The same key without a copy: a view of this section's own text (or of
    // the literal "html"), valid while the section is unchanged.
    [[nodiscard]] std::string_view resolved_selected_key() const noexcept;

    [[nodiscard]] TemplatesConfig clone() const { return *this; }

    friend bool operator==(const TemplatesConfig&, const TemplatesConfig&) = default;
};

// The default `templates.keys` (a fresh copy of the built-in list).
[[nodiscard]] std::vector<std::string> default_keys();

// [history]: settings of the color history; `colors` is the effective list in
// memory (newest first), taken from history.toml at every load.
struct HistoryConfig {
    std::size_t size = 0;
    std::size_t show = 0;
    bool reverse_order = false;
    std::vector<std::string> colors;
    // The colors push_history added since `colors` was loaded or saved, oldest
    // first: what a save replays on the file's list. Never written to a file.
    std::vector<std::string> pushed;

    // A copy of the built-in template's [history] with the built-in colors.
    [[nodiscard]] static HistoryConfig defaults();

    friend bool operator==(const HistoryConfig&, const HistoryConfig&) = default;
};

// The seven built-in history colors, newest first.
[[nodiscard]] std::vector<std::string> default_history_colors();

// [pick]: what a pick does.
struct PickConfig {
    bool enabled = true;
    bool clipboard = true;
    bool write_history = true;

    friend bool operator==(const PickConfig&, const PickConfig&) = default;
};

// system.tray_icon
enum class TrayIcon : uint8_t { FullColor, Mono, MonoWhite, MonoBlack, None };
// system.cursor
enum class CursorStyle : uint8_t { Crosshair, Default, None };

// The text of each choice in the file ("color", "mono", ...).
[[nodiscard]] std::string_view to_string(TrayIcon v);
[[nodiscard]] std::string_view to_string(CursorStyle v);

// [system]: desktop integration.
struct SystemConfig {
    TrayIcon tray_icon = TrayIcon::FullColor;
    CursorStyle cursor = CursorStyle::Crosshair;
    uint64_t auto_cancel = 0;  // seconds without input; 0 = never
    std::string hotkey;
    uint64_t poll_interval_ms = 0;
    std::optional<std::vector<std::string>> menu_command;  // program, then arguments

    // A copy of the built-in template's [system].
    [[nodiscard]] static SystemConfig defaults();

    friend bool operator==(const SystemConfig&, const SystemConfig&) = default;
};

// Answer of Config::parse_menu_command_from_str: nullopt = no usable answer
// (the text does not parse or the value is not a list of texts); a present but
// empty inner optional = the key is absent; otherwise the list itself.
using MenuCommandAnswer = std::optional<std::optional<std::vector<std::string>>>;

// The whole configuration: a plain value, copied freely.
struct Config {
    MagnifierConfig magnifier;
    ColorsConfig colors;
    HudConfig hud;
    FontConfig font;
    PhysicsConfig physics;
    TemplatesConfig templates;
    HistoryConfig history;
    PickConfig pick;
    SystemConfig system;

    // Reads a whole configuration text. Missing keys and sections take the
    // built-in template's values; unknown ones are skipped; the first value of
    // the wrong type or range fails the whole text. The error's message is the
    // reader's report ("TOML parse error at line L, column C", the quoted line,
    // the message). Touches no file and logs nothing.
    [[nodiscard]] static Result<Config> from_toml_str(std::string_view text);

    // The configuration file: the --config path when set, else
    // $XDG_CONFIG_HOME/zolt/config.toml, ~/.config/zolt/config.toml, or
    // /tmp/.config/zolt/config.toml.
    [[nodiscard]] static std::filesystem::path get_config_path();
    // $XDG_STATE_HOME/zolt/history.toml, ~/.local/state/zolt/history.toml, or
    // /tmp/.local/state/zolt/history.toml.
    [[nodiscard]] static std::filesystem::path get_history_path();

    // Loads the configuration file and the history; never fails. A missing file
    // is created from the template; a broken one is backed up and replaced by
    // it; an unreadable one is reported and left alone. `quietly` drops the
    // "Target confirmed" line and the undefined-selection warning.
    [[nodiscard]] static Config load_impl(bool quietly);
    // load_impl without the history file: history.colors are the ones the
    // configuration file holds (or the template's).
    [[nodiscard]] static Config load_settings(bool quietly);

    // Moves the file to "<kind>_broken_NN.toml" beside it (NN the first free of
    // 01..99), never replacing an existing backup. True when moved.
    static bool backup_broken_file(const std::filesystem::path& path, std::string_view kind);

    // Writes config.toml keeping the user's comments and layout (and the
    // menu_command found on disk), and history.toml (as save_history). Logs its
    // own problems.
    void save();

    // Writes history.toml: the file's list as it is when the save runs, with the
    // colors pushed since the load (history.pushed) added again in their order,
    // so that processes saving at the same time keep each other's colors; when
    // there is no usable file, history.colors itself. Afterwards history.colors
    // is the list written and history.pushed is empty. On failure returns the
    // error text to be logged and changes nothing.
    [[nodiscard]] std::expected<void, std::string> save_history();

    // The history list in history.toml, or `fallback` when the file is missing,
    // unreadable or broken (a broken file is moved to a backup). Never fails.
    [[nodiscard]] static std::vector<std::string> load_history_colors(const std::filesystem::path& path,
                                                                      std::vector<std::string> fallback);

    // Moves `color` to the front of history.colors (dropping earlier copies)
    // and cuts the list to history.size; remembers it for the next save. Saves
    // nothing.
    void push_history(std::string color);

    // A copy of this configuration saved the history: it wrote `written`,
    // which holds the first `saved_pushes` of this one's pushes. Those leave
    // history.pushed, and history.colors becomes `written` with the pushes
    // made since replayed on it, as a save of this configuration would leave it.
    void take_saved_history(std::size_t saved_pushes, std::vector<std::string> written);

    // Reads system.menu_command straight from a configuration text, ignoring
    // everything else in it.
    [[nodiscard]] static MenuCommandAnswer parse_menu_command_from_str(std::string_view text);

    [[nodiscard]] Config clone() const { return *this; }

    friend bool operator==(const Config&, const Config&) = default;
};

// While one lives on a thread, a wait of that thread for the save lock gives
// up as soon as `token` is stopped (the refusal says so): a daemon that quits
// does not sit out another writer's hold.
class SaveWaitStop {
  public:
    explicit SaveWaitStop(std::stop_token token);
    ~SaveWaitStop();
    SaveWaitStop(const SaveWaitStop&) = delete;
    SaveWaitStop& operator=(const SaveWaitStop&) = delete;

  private:
    std::stop_token token_;
    const std::stop_token* outer_;
};

// The configuration read from the built-in template, built on first use (from
// any thread) and never changed afterwards.
[[nodiscard]] const Config& DEFAULT_INSTANCE();

// The built-in template text, compiled into the program.
[[nodiscard]] std::string_view default_config_toml();

// Set once by start-up from --config: the configuration file path itself.
inline SetOnce<std::filesystem::path> CONFIG_OVERRIDE_PATH;

// Set once by start-up from --average of a one-shot pick; the overlay uses it
// in place of magnifier.aim_size.
inline SetOnce<uint32_t> PICK_AVERAGE_OVERRIDE;

namespace hex_color {
// Reads a color text: any number of leading '#', then an optional '+' and
// hexadecimal digits, taken as an unsigned 32-bit number without masking.
// The error is the whole message ("invalid digit found in string", ...).
[[nodiscard]] std::expected<uint32_t, std::string> parse(std::string_view text);
}  // namespace hex_color

}  // namespace zolt::core::config
