/*
 * Sets up the picker's configuration, fonts, clipboard and session bus, turns picked colors into
 * text for the terminal, the history and the clipboard, and carries out the menu and save events
 * that need no connector. A daemon pick starts with reload_config and ends in finalize_overlay,
 * which passes the colors to copy_color and then asks the saver to write. The live `config` is the
 * state they all work on, and results of saves flow back into it through the saver's apply. The
 * menu state sits apart behind its own lock, so a change made from the menu is written to both
 * before the layout signal goes out.
 */
#include "daemon/color_service.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <future>
#include <memory>
#include <system_error>

#include "core/formats.hpp"
#include "core/terminal.hpp"
#include "daemon/dbus_menu.hpp"
#include "platform/fs.hpp"
#include "platform/unicode.hpp"
#include "probe_output.hpp"

namespace zolt::daemon::color_service {

using core::terminal::log_error;
using core::terminal::log_info;
using core::terminal::log_plain;
using core::terminal::log_step;
using core::terminal::log_success;

namespace {

// Moves the bytes into one read-only buffer with shared ownership, so `font` and `hud_font` can
// point at the same data without a second copy.
core::text::FontBytes share(std::vector<uint8_t> bytes) {
    return std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
}

// A failed read gives nullopt, while an empty file gives an empty vector. find_hud_font goes on to
// the next place for the first and stops at the second.
std::optional<std::vector<uint8_t>> read_bytes(const std::filesystem::path& path) {
    auto text = platform::read_file(path);
    if (!text) return std::nullopt;
    return std::vector<uint8_t>(text->begin(), text->end());
}

// Linux keeps /proc/self/exe as a link to the running binary, so the result depends neither on the
// working directory nor on how the program was called. The error_code form turns a failed lookup
// into nullopt instead of an exception.
std::optional<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe;
}

// "(x, y)" labels right-aligned per axis, so the labels of one pick line up.
std::vector<std::string> position_labels(const std::vector<PickedPosition>& positions) {
    // The widest x and the widest y, in printed characters with any minus sign counted. For (5,
    // 120) and (1040, 7) they are 4 and 3, which gives "(   5, 120)" and "(1040,   7)".
    size_t wx = 0, wy = 0;
    for (const auto& [x, y] : positions) {
        wx = std::max(wx, fmt::formatted_size("{}", x));
        wy = std::max(wy, fmt::formatted_size("{}", y));
    }
    std::vector<std::string> labels;
    labels.reserve(positions.size());
    for (const auto& [x, y] : positions) labels.push_back(fmt::format("({:>{}}, {:>{}})", x, wx, y, wy));
    return labels;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // Stepping over the inserted text keeps a `to` that contains `from` from being replaced again.
    // `from` must not be empty, as an empty needle matches at every position and the loop would
    // not end.
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

std::optional<std::vector<uint8_t>> find_hud_font(const platform::FontDatabase& database,
                                                  const std::optional<std::filesystem::path>& exe) {
    // A value that is not valid UTF-8 is passed over as if the variable were unset.
    if (const char* dir = std::getenv("ZOLT_FONT_DIR"); dir && platform::is_utf8(dir)) {
        auto path = std::filesystem::path(dir) / HUD_FONT_FILE;
        if (auto bytes = read_bytes(path)) {
            log_step("Font", "HUD font from ZOLT_FONT_DIR: {}", path.string());
            return bytes;
        }
    }
    if (exe && exe->has_parent_path()) {
        // For /usr/bin/zolt this tries /usr/bin/fonts first, then /usr/bin/../share/zolt/fonts,
        // which is /usr/share/zolt/fonts.
        const auto d = exe->parent_path();
        for (const auto& path :
             {d / "fonts" / HUD_FONT_FILE, d / ".." / "share" / "zolt" / "fonts" / HUD_FONT_FILE}) {
            if (auto bytes = read_bytes(path)) {
                log_step("Font", "HUD font: {}", path.string());
                return bytes;
            }
        }
    }
    if (auto file = database.family_file("JetBrains Mono")) {
        if (auto bytes = read_bytes(*file)) {
            log_step("Font", "HUD font: JetBrains Mono from system fonts");
            return bytes;
        }
    }
    return std::nullopt;
}

namespace {

// The font database and the two fonts the picker draws with.
struct LoadedFonts {
    platform::FontDatabase database;
    core::text::FontBytes font;
    // Shares the buffer of `font` when no usable HUD font was found.
    core::text::FontBytes hud_font;
};

// The code-text font needs the configured family; the database and the HUD
// font do not, so they load while the configuration is still being read.
LoadedFonts load_fonts(std::shared_future<std::string> family) {
    // Optional so that the database can be built inside the timed block and still outlive it.
    std::optional<platform::FontDatabase> database;
    {
        Perf perf;
        database.emplace();
        perf.log("System fonts loaded into DB");
    }
    LoadedFonts fonts{std::move(*database), nullptr, nullptr};
    auto hud = find_hud_font(fonts.database, executable_path());
    // family.get() blocks until create() has read the configuration, so the work that does not
    // need the family stands above it.
    fonts.font = share(core::text::find_best_font(fonts.database, family.get()));
    // An empty HUD font file counts as not found here, and the code-text font takes its place.
    fonts.hud_font = hud && !hud->empty() ? share(std::move(*hud)) : fonts.font;
    return fonts;
}

}  // namespace

// Everything is gathered in locals first, because the constructor needs the font database and that
// arrives only with the worker's result.
ColorService ColorService::create() {
    // Reading the font configuration and the font files takes longer than
    // anything else here; it runs on a worker while the configuration is read
    // and the clipboard and the session bus open. The worker's result is
    // declared first, so that it is waited for last: a promise broken by an
    // exception wakes the worker before this waits.
    std::future<LoadedFonts> loading;
    std::promise<std::string> family;
    // Shared, so that the deferred attempt below can still be given it after a failed first
    // attempt; a plain future would have been moved away.
    const std::shared_future<std::string> family_known = family.get_future().share();
    try {
        loading = std::async(std::launch::async, load_fonts, family_known);
    } catch (const std::system_error&) {
        // When no thread can be started, the loading runs on this thread inside loading.get(), by
        // which time the family is already known.
        loading = std::async(std::launch::deferred, load_fonts, family_known);
    }
    auto config = core::config::Config::load_impl(false);
    // Has to come before loading.get(): the loader waits for this value, so the two would
    // otherwise block each other for good.
    family.set_value(config.font.family);
    dbus_menu::DBusMenu::sync_state(config);
    std::optional<core::clipboard::Clipboard> clipboard;
    // A failure here is not final, as copy_color tries to open the clipboard again when it needs
    // one.
    if (auto c = core::clipboard::Clipboard::open()) clipboard.emplace(std::move(*c));
    std::optional<platform::dbus::Connection> dbus;
    if (auto bus = platform::dbus::Connection::open_session())
        dbus.emplace(std::move(*bus));
    else if (bus.error().code == ETIMEDOUT)  // no bus at all is common; a silent one is not
        core::terminal::log_warn("{}; going on without the session bus", bus.error().message);
    LoadedFonts fonts = loading.get();
    ColorService s(std::move(fonts.database));
    s.config = std::move(config);
    s.clipboard = std::move(clipboard);
    s.dbus = std::move(dbus);
    s.font = std::move(fonts.font);
    // reload_config compares against this to skip the font search while the family stays the same.
    s.font_family_loaded = s.config.font.family;
    s.hud_font = std::move(fonts.hud_font);
    return s;
}

void ColorService::save_off_the_loop(EventSender sender) {
    // The callback only sends an event. The configuration itself is updated later, when
    // handle_user_event receives SaveDone and calls apply.
    saver_->start([sender = std::move(sender)] { sender.send(UserEvent{UserEvent::SaveDone{}}); });
}

void ColorService::finish_saves() {
    saver_->finish(QUIT_SAVE_BOUND, config);
    const auto& left = config.history.pushed;
    if (!left.empty())
        core::terminal::log_warn("{} color(s) not saved to the history: {}", left.size(),
                                 fmt::join(left, ", "));
}

// The order matters: results of finished saves are applied first, then the colors still unsaved
// are moved out, and only then is the whole configuration replaced.
Perf ColorService::reload_config() {
    Perf perf;
    perf.log("Hotkey/Event detected");
    (void)saver_->apply(config);
    // Colors whose save failed (the history lock was not let go) are added
    // again to the list just read, so that the next save keeps them.
    std::vector<std::string> unsaved = std::move(config.history.pushed);
    config = core::config::Config::load_impl(true);
    for (auto& color : unsaved) config.push_history(std::move(color));
    log_info("Configuration hot-reloaded");
    dbus_menu::DBusMenu::notify_layout_update(config);
    perf.log("Config loaded");
    if (config.font.family != font_family_loaded) {
        log_step("Font", "Config font changed to '{}'. Re-hunting...", config.font.family);
        // Only `font` changes. If `hud_font` shared the old buffer, its own reference keeps that
        // buffer alive.
        font = share(core::text::find_best_font(font_db, config.font.family));
        font_family_loaded = config.font.family;
        perf.log("New font loaded from cache");
    }
    return perf;
}

// Only the settings compared below are taken from the overlay's configuration; the live history
// and all other settings stay as they are.
void ColorService::finalize_overlay(const core::config::Config& overlay_config,
                                    const std::vector<PickedColor>& colors,
                                    const std::vector<PickedPosition>& positions) {
    auto& live = config;
    // Has to be worked out before the assignments below, which make both sides equal.
    const bool changed = live.magnifier.aperture != overlay_config.magnifier.aperture ||
                         live.magnifier.aim_size != overlay_config.magnifier.aim_size ||
                         live.magnifier.size != overlay_config.magnifier.size ||
                         live.hud.show != overlay_config.hud.show ||
                         live.templates.selected != overlay_config.templates.selected ||
                         // != is true when either side is NaN, as a changed setting should be.
                         live.font.size != overlay_config.font.size;
    live.magnifier.aperture = overlay_config.magnifier.aperture;
    live.magnifier.aim_size = overlay_config.magnifier.aim_size;
    live.magnifier.size = overlay_config.magnifier.size;
    live.font.size = overlay_config.font.size;
    live.hud.show = overlay_config.hud.show;
    live.templates.selected = overlay_config.templates.selected;

    if (!colors.empty()) {
        // Runs after the selected template was copied over, so that it formats with the overlay's
        // choice, and before the save, so that the colors it pushes are part of it.
        copy_color(colors, positions);
    } else {
        log_info("Selection cancelled.");
    }

    // A cancelled pick gets here too, so settings changed in the overlay are kept even when no
    // color was picked.
    if (changed)
        saver_->save(saver::What::Everything, live, "Configuration and history updated");
    else
        saver_->save(saver::What::History, live, "History updated");
    dbus_menu::DBusMenu::notify_layout_update(live);
}

// Adds to the history in memory only; finalize_overlay and the CopyColor event ask for the save
// afterwards.
void ColorService::copy_color(const std::vector<PickedColor>& colors,
                              const std::vector<PickedPosition>& positions) {
    const auto& templates = config.templates;
    const std::string name(templates.resolved_selected_key());
    const std::string* text = templates.copy.entries.find(name);
    // A selected name without an entry compiles as an empty template instead of failing.
    const auto compiled = core::formats::Template::compile(text ? *text : std::string_view{});
    core::formats::RenderOptions options{.precision = std::nullopt,
                                         .float_precision = templates.float_precision};
    // A template's own precision overrides both settings: with float_precision 4 and a template
    // precision of 2, both become 2. Without one, `precision` stays unset and float_precision
    // stays 4.
    if (const auto* meta = templates.meta.find(name); meta && meta->precision) {
        options.precision = meta->precision;
        options.float_precision = *meta->precision;
    }
    // Copies from the menu pass no positions and print without labels. Requiring equal counts also
    // keeps labels[i] in range below.
    const auto labels =
        positions.size() == colors.size() ? position_labels(positions) : std::vector<std::string>{};

    std::vector<std::string> texts;
    texts.reserve(colors.size());
    for (size_t i = 0; i < colors.size(); ++i) {
        const auto [r, g, b, a] = colors[i];
        const std::string hex = probe::hex_text(r, g, b);
        std::string copy = compiled.render_with(core::formats::Color{r, g, b}, options);
        if (labels.empty())
            log_plain("{} \x1b[1m{}\x1b[22m → \x1b[36m{}\x1b[0m", probe::swatch(r, g, b), hex, copy);
        else
            log_plain("\x1b[90m{}\x1b[0m {} \x1b[1m{}\x1b[22m → \x1b[36m{}\x1b[0m", labels[i],
                      probe::swatch(r, g, b), hex, copy);
        texts.push_back(std::move(copy));
        // The history gets the hex text whatever the template produced, and also when the
        // clipboard is switched off.
        if (config.pick.write_history) config.push_history(hex);
    }

    if (!config.pick.clipboard) {
        log_info("Clipboard write skipped (pick.clipboard = false)");
        return;
    }
    // A separator of ",{nl}" joins A and B as "A,", a line break, then "B".
    const std::string separator = replace_all(templates.deck_separator, "{nl}", "\n");
    std::string joined;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) joined += separator;
        joined += texts[i];
    }
    if (!clipboard) {
        auto opened = core::clipboard::Clipboard::open();
        if (!opened) {
            // No data-control and no X selection (GNOME without Xwayland):
            // the one-shot road, whose wl-copy keeps serving the text.
            if (auto set = core::clipboard::set_text(joined)) {
                log_step("Clipboard", "Copied {} color(s) through wl-copy", colors.size());
            } else {
                log_error("Clipboard not available.");
                log_info("   {}", set.error().message);
            }
            // `clipboard` is still empty here, so the next copy tries to open it again.
            return;
        }
        // Kept for later copies, which then skip the opening.
        clipboard.emplace(std::move(*opened));
    }
    if (auto set = clipboard->set_text(joined)) {
        log_step("Clipboard", "Copied {} color(s)", colors.size());
    } else {
        log_error("Failed to copy to clipboard: {}", set.error().message);
    }
}

// nullopt means the event was dealt with; an event of another kind comes back unchanged for the
// caller. `copy` and `select` point into `event`, so it must stay in place while they are used.
std::optional<UserEvent> ColorService::handle_user_event(UserEvent event) {
    using dbus_menu::DBusMenu;
    using dbus_menu::MENU_STATE;
    if (event.is<UserEvent::OpenConfig>()) {
        const auto path = core::config::Config::get_config_path();
        log_info("Opening config in editor: {}", platform::debug_quote(path.string()));
        open_target(path.string());
    } else if (event.is<UserEvent::ToggleHud>()) {
        config.hud.show = !config.hud.show;
        saver_->save(saver::What::Everything, config, {});
        log_step("Menu", "HUD: {}", config.hud.show ? "on" : "off");
        {
            // The inner block releases the lock before the layout signal is sent.
            std::unique_lock lock(MENU_STATE().lock);
            MENU_STATE().state.hud_show = config.hud.show;
        }
        DBusMenu::emit_layout_signal();
    } else if (const auto* copy = event.get<UserEvent::CopyColor>()) {
        auto value = core::config::hex_color::parse(copy->color);
        // Text that does not parse as a color is dropped and still counts as handled.
        if (!value) return std::nullopt;
        const auto v = *value;
        // Each cast keeps the low eight bits, so 0x1A2B3C becomes 26, 43, 60, with 255 added as
        // the fourth channel.
        copy_color(
            {{static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v), 255}},
            {});
        // A color copied again from a menu moves to the front of the saved
        // history too, so the menus show it where the user expects it.
        if (config.pick.write_history) {
            saver_->save(saver::What::History, config, {});
            DBusMenu::notify_layout_update(config);
        }
    } else if (const auto* select = event.get<UserEvent::SelectTemplate>()) {
        // The key is escaped for the log line only; the configuration and the menu state get it as
        // it came.
        log_step("Menu", "Template selected: {}", platform::escape_controls(select->key));
        config.templates.selected = select->key;
        saver_->save(saver::What::Everything, config, {});
        {
            std::unique_lock lock(MENU_STATE().lock);
            MENU_STATE().state.selected_template = select->key;
        }
        DBusMenu::emit_layout_signal();
    } else if (event.is<UserEvent::OpenHomepage>()) {
        open_homepage();
    } else if (event.is<UserEvent::SaveDone>()) {
        // The menus are refreshed only when apply returns true.
        if (saver_->apply(config)) DBusMenu::notify_layout_update(config);
    } else {
        return event;
    }
    return std::nullopt;
}

}  // namespace zolt::daemon::color_service
