// Writing the configuration back: the user's comments, spacing, key order and
// unknown keys survive; only values change.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/config/config.hpp"
#include "core/config/config_detail.hpp"
#include "core/config/config_test_support.hpp"

namespace zolt::core::config {
namespace {
namespace fs = std::filesystem;
using test::Home;
using test::read_file;
using test::StderrCapture;
using test::write_file;

Config load_quiet() {
    StderrCapture quiet;
    return Config::load_impl(true);
}

void save_quiet(Config c) {
    StderrCapture quiet;
    c.save();
}

std::string replace_once(std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(ConfigSave, FreshTemplateSavesBackUnchanged) {
    Home home;
    Config c = load_quiet();
    StderrCapture err;
    c.save();
    EXPECT_EQ(err.lines(), (std::vector<std::string>{
                               "[    Config] Saved history: \"" + home.history_file().string() + "\"",
                               "[    Config] Saved changes: \"" + home.config_file().string() + "\""}));
    const std::string expected = std::string(default_config_toml());
    EXPECT_EQ(read_file(home.config_file()), expected);
    // And that layout is stable.
    save_quiet(load_quiet());
    EXPECT_EQ(read_file(home.config_file()), expected);
    EXPECT_EQ(read_file(home.history_file()), detail::history_text(default_history_colors()));
}

TEST(ConfigSave, ChangedValuesKeepTheirLine) {
    Home home;
    std::string text(default_config_toml());
    text = replace_once(text, "damping       = 25.0 ", "damping       = 25.125");
    write_file(home.config_file(), text);

    Config c = load_quiet();
    c.font.size = 52.0F;
    c.magnifier.aperture = 21;
    c.hud.show = false;
    c.templates.selected = "hsl";
    c.system.tray_icon = TrayIcon::MonoWhite;
    save_quiet(c);

    std::string expected = std::string(default_config_toml());
    expected =
        replace_once(expected, "size          = 48.0   # base size", "size          = 52.0   # base size");
    expected = replace_once(expected, "aperture       = 15     #", "aperture       = 21     #");
    expected = replace_once(expected, "show                = true\n", "show                = false\n");
    expected = replace_once(expected, "selected        = \"html\"", "selected        = \"hsl\"");
    expected = replace_once(expected, "tray_icon = \"color\"", "tray_icon = \"mono-white\"");
    // A float of the file that did not change keeps its text.
    expected = replace_once(expected, "damping       = 25.0 ", "damping       = 25.125");
    EXPECT_EQ(read_file(home.config_file()), expected);
}

TEST(ConfigSave, MissingPiecesAreAdded) {
    Home home;
    write_file(home.config_file(),
               "# top comment\n[magnifier]\naperture = 15\naim_size = 1\nsize = 141\noffset_x = 100\n"
               "jump_threshold = 10\nshow_aim = true\n");
    save_quiet(load_quiet());
    const std::string saved = read_file(home.config_file());
    EXPECT_EQ(saved.substr(0, saved.find('\n')),
              "colors = { frame = \"#3D367E\", aim = \"#FF3B3B\", background = "
              "\"#070021\", foreground = \"#8DFF9A\", grid = \"#000000\" }");
    EXPECT_NE(saved.find("\nhistory = { size = 100, show = 10, reverse_order = true }\n"), std::string::npos);
    EXPECT_NE(
        saved.find("# top comment\n[magnifier]\naperture = 15\naim_size = 1\nsize = 141\noffset_x = 100\n"
                   "jump_threshold = 10\nshow_aim = true\noffset_y = 0\n"),
        std::string::npos)
        << saved;
}

TEST(ConfigSave, UndefinedSelectionIsKept) {
    Home home;
    write_file(home.config_file(), "[templates]\nselected = \"nope\"\n");
    Config c = load_quiet();
    EXPECT_EQ(c.templates.selected, "nope");
    save_quiet(c);
    EXPECT_EQ(load_quiet().templates.selected, "nope");
    EXPECT_NE(read_file(home.config_file()).find("[templates]\nselected = \"nope\"\n"), std::string::npos);
}

TEST(ConfigSave, DeletedBuiltInFormatComesBack) {
    Home home;
    std::string text = replace_once(std::string(default_config_toml()), "vb     = \"&H00{B}{G}{R}&\"\n", "");
    write_file(home.config_file(), text);
    save_quiet(load_quiet());
    std::string expected = text;
    expected =
        replace_once(expected, "long   = \"{long}\"\n", "long   = \"{long}\"\nvb = \"&H00{B}{G}{R}&\"\n");
    EXPECT_EQ(read_file(home.config_file()), expected);
}

TEST(ConfigSave, MenuCommandOnDiskWins) {
    Home home;
    Config loaded = load_quiet();  // the template: no menu_command
    ASSERT_FALSE(loaded.system.menu_command);

    // Added by hand while the daemon runs: written back as it stands.
    std::string text = read_file(home.config_file());
    text = replace_once(text, "auto_cancel = 60\n",
                        "auto_cancel = 60\nmenu_command = [\"fuzzel\", \"--dmenu\"]\n");
    write_file(home.config_file(), text);
    save_quiet(loaded);
    EXPECT_NE(read_file(home.config_file()).find("menu_command = [\"fuzzel\", \"--dmenu\"]\n"),
              std::string::npos);

    // Removed by hand: stays absent even though the daemon's copy has one.
    Config with_command = load_quiet();
    ASSERT_EQ(with_command.system.menu_command, (std::vector<std::string>{"fuzzel", "--dmenu"}));
    write_file(home.config_file(), default_config_toml());
    save_quiet(with_command);
    EXPECT_FALSE(load_quiet().system.menu_command);
    EXPECT_EQ(read_file(home.config_file()).find("\nmenu_command"), std::string::npos);
}

TEST(ConfigSave, NoFileGivesNineLines) {
    Home home;
    Config c = DEFAULT_INSTANCE().clone();
    c.system.menu_command = std::vector<std::string>{"rofi"};  // the missing file holds none
    save_quiet(c);
    EXPECT_EQ(
        read_file(home.config_file()),
        "magnifier = { aperture = 15, aim_size = 1, size = 141, offset_x = 100, offset_y = 0, jump_threshold "
        "= "
        "10, show_aim = true }\n"
        "colors = { frame = \"#3D367E\", aim = \"#FF3B3B\", background = \"#070021\", foreground = "
        "\"#8DFF9A\", "
        "grid = \"#000000\" }\n"
        "hud = { show = true, heavy_glitch_chance = 12, light_glitch_chance = 35, chromatic_chance = 80, "
        "scanlines_intensity = 0.1, opacity = 0.7 }\n"
        "font = { family = \"JetBrainsMono Nerd Font\", size = 48.0, dim_zeros = 0.2, "
        "padding_left = \"  \", padding_right = \"  \" }\n"
        "physics = { blur_radius = 14, glass_opacity = 0.55, stiffness = 300.0, damping = 25.0, "
        "pop_effect = 2.0, blink_effect = \"fireflies\" }\n"
        "templates = { selected = \"html\", float_precision = 20, deck_separator = \"{nl}\", keys = "
        "[\"html\", "
        "\"hex\", \"rgb\", \"float\", \"hsl\", \"hsv\", \"cmyk\", \"oklch\", \"oklab\", \"long\"], copy = { "
        "html = "
        "\"#{R}{G}{B}\", hex = \"0x{R}{G}{B}\", rgb = \"{rd}, {gd}, {bd}\", float = \"{rf}, {gf}, {bf}\", "
        "hsl = "
        "\"hsl({h}, {s}%, {l}%)\", hsv = \"hsv({h}, {s}%, {v}%)\", cmyk = \"cmyk({c}%, {m}%, {y}%, {k}%)\", "
        "oklch "
        "= \"oklch({olp}% {oc} {ohn})\", oklab = \"oklab({olp}% {oa} {ob})\", delphi = \"$00{B}{G}{R}\", vb "
        "= "
        "\"&H00{B}{G}{R}&\", long = \"{long}\" }, show = { line_spacing = 1.5, html = \"#{R}{G}{B}\", hex = "
        "\"0x{R}{G}{B}\", rgb = \"{rd}, {gd}, {bd}\", float = \"{rf}{nl}{gf}{nl}{bf}\", hsl = \"{h}, {s}%, "
        "{l}%\", "
        "hsv = \"{h}, {s}%, {v}%\", cmyk = \"{c}%, {m}%, {y}%, {k}%\", oklch = \"{olp}% {oc} {ohn}\", oklab "
        "= "
        "\"{olp}% {oa} {ob}\" }, meta = { html = { label = \"HTML\" }, hex = { label = \"Hex\" }, rgb = { "
        "label = "
        "\"RGB\" }, float = { label = \"RGB Float\" }, hsl = { label = \"HSL\" }, hsv = { label = \"HSV\" }, "
        "cmyk = "
        "{ label = \"CMYK\" }, oklch = { label = \"OKLCH\" }, oklab = { label = \"OKLab\" }, delphi = { "
        "label = "
        "\"Delphi\" }, vb = { label = \"VB Hex\" }, long = { label = \"Long\" } } }\n"
        "history = { size = 100, show = 10, reverse_order = true }\n"
        "pick = { enabled = true, clipboard = true, write_history = true }\n"
        "system = { tray_icon = \"color\", cursor = \"crosshair\", auto_cancel = 60, hotkey = "
        "\"Alt+Shift+X\", "
        "poll_interval_ms = 50 }\n");
    Config back = load_quiet();
    back.system.menu_command = c.system.menu_command;
    EXPECT_EQ(back, c);
}

TEST(ConfigSave, UserLayoutSurvives) {
    Home home;
    write_file(home.config_file(), R"X(# my settings
magnifier.aperture   =21   # wide
magnifier.size = 99
hud = { show = false,  opacity = 0.5 }   # inline
[font]
   size    =   40     # indented
   family = 'Mono'
[templates]
keys = []  # none
[templates.copy]
css = "rgb({rd} {gd} {bd})"
[templates.meta]
css = { label = "CSS" }
[system]
hotkey = "Ctrl+K" # mine
menu_command = ["rofi",   "-dmenu"]   # launcher
[unknown]
x = 1
)X");
    Config c = load_quiet();
    c.magnifier.aperture = 23;
    c.font.size = 41;
    c.hud.opacity = 0.25F;
    c.templates.selected = "css";
    save_quiet(c);
    EXPECT_EQ(
        read_file(home.config_file()),
        "# my settings\n"
        "magnifier.aperture   =23   # wide\n"
        "magnifier.size = 99\n"
        "magnifier.aim_size = 1\n"
        "magnifier.offset_x = 100\n"
        "magnifier.offset_y = 0\n"
        "magnifier.jump_threshold = 10\n"
        "magnifier.show_aim = true\n"
        "hud = { show = false,  opacity = 0.25, heavy_glitch_chance = 12, light_glitch_chance = 35, "
        "chromatic_chance = 80, scanlines_intensity = 0.1 }   # inline\n"
        "colors = { frame = \"#3D367E\", aim = \"#FF3B3B\", background = \"#070021\", foreground = "
        "\"#8DFF9A\", grid = \"#000000\" }\n"
        "physics = { blur_radius = 14, glass_opacity = 0.55, stiffness = 300.0, damping = 25.0, "
        "pop_effect = 2.0, blink_effect = \"fireflies\" }\n"
        "history = { size = 100, show = 10, reverse_order = true }\n"
        "pick = { enabled = true, clipboard = true, write_history = true }\n"
        "[font]\n"
        "   size    =   41.0     # indented\n"
        "   family = 'Mono'\n"
        "   dim_zeros = 0.2\n"
        "   padding_left = \"  \"\n"
        "   padding_right = \"  \"\n"
        "[templates]\n"
        "keys = []  # none\n"
        "selected = \"css\"\n"
        "float_precision = 20\n"
        "deck_separator = \"{nl}\"\n"
        "show = { line_spacing = 1.5, html = \"#{R}{G}{B}\", hex = \"0x{R}{G}{B}\", rgb = \"{rd}, {gd}, "
        "{bd}\", float = \"{rf}{nl}{gf}{nl}{bf}\", hsl = \"{h}, {s}%, {l}%\", hsv = \"{h}, {s}%, {v}%\", "
        "cmyk = \"{c}%, {m}%, {y}%, {k}%\", oklch = \"{olp}% {oc} {ohn}\", oklab = \"{olp}% {oa} {ob}\" }\n"
        "[templates.copy]\n"
        "css = \"rgb({rd} {gd} {bd})\"\n"
        "html = \"#{R}{G}{B}\"\n"
        "hex = \"0x{R}{G}{B}\"\n"
        "rgb = \"{rd}, {gd}, {bd}\"\n"
        "float = \"{rf}, {gf}, {bf}\"\n"
        "hsl = \"hsl({h}, {s}%, {l}%)\"\n"
        "hsv = \"hsv({h}, {s}%, {v}%)\"\n"
        "cmyk = \"cmyk({c}%, {m}%, {y}%, {k}%)\"\n"
        "oklch = \"oklch({olp}% {oc} {ohn})\"\n"
        "oklab = \"oklab({olp}% {oa} {ob})\"\n"
        "delphi = \"$00{B}{G}{R}\"\n"
        "vb = \"&H00{B}{G}{R}&\"\n"
        "long = \"{long}\"\n"
        "[templates.meta]\n"
        "css = { label = \"CSS\" }\n"
        "html = { label = \"HTML\" }\n"
        "hex = { label = \"Hex\" }\n"
        "rgb = { label = \"RGB\" }\n"
        "float = { label = \"RGB Float\" }\n"
        "hsl = { label = \"HSL\" }\n"
        "hsv = { label = \"HSV\" }\n"
        "cmyk = { label = \"CMYK\" }\n"
        "oklch = { label = \"OKLCH\" }\n"
        "oklab = { label = \"OKLab\" }\n"
        "delphi = { label = \"Delphi\" }\n"
        "vb = { label = \"VB Hex\" }\n"
        "long = { label = \"Long\" }\n"
        "[system]\n"
        "hotkey = \"Ctrl+K\" # mine\n"
        "menu_command = [\"rofi\",   \"-dmenu\"]   # launcher\n"
        "tray_icon = \"color\"\n"
        "cursor = \"crosshair\"\n"
        "auto_cancel = 60\n"
        "poll_interval_ms = 50\n"
        "[unknown]\n"
        "x = 1\n");
    Config back = load_quiet();
    EXPECT_EQ(back, c);
}

TEST(ConfigSave, BrokenFileIsRebuiltOnTheTemplate) {
    Home home;
    write_file(home.config_file(), "[magnifier\n");
    Config c = load_quiet();  // repairs it already; break it again
    write_file(home.config_file(), "[[[\n");
    c.magnifier.size = 201;
    StderrCapture err;
    c.save();
    auto lines = err.lines();
    ASSERT_GE(lines.size(), 2U);
    const fs::path dir = home.config_file().parent_path();
    EXPECT_EQ(lines[0],
              "[    Config] Broken config moved to \"" + (dir / "config_broken_02.toml").string() + "\"");
    EXPECT_EQ(lines[1], "[   Warning] Repairing corrupted config using template foundation...");
    EXPECT_EQ(read_file(dir / "config_broken_01.toml"), "[magnifier\n");
    EXPECT_EQ(read_file(dir / "config_broken_02.toml"), "[[[\n");
    std::string expected = std::string(default_config_toml());
    expected = replace_once(expected, "size           = 141    #", "size           = 201    #");
    EXPECT_EQ(read_file(home.config_file()), expected);
}

TEST(ConfigSave, NothingIsWrittenForValuesTomlCannotHold) {
    Home home;
    Config c = load_quiet();
    const std::string before = read_file(home.config_file());
    c.system.auto_cancel = std::numeric_limits<uint64_t>::max();
    c.history.colors = {"#000000"};
    StderrCapture err;
    c.save();
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(read_file(home.config_file()), before);
    EXPECT_FALSE(fs::exists(home.history_file()));
}

TEST(ConfigSave, UnreadableFileIsNotWritten) {
    Home home;
    const std::string latin1 = "# caf\xe9\n";
    write_file(home.config_file(), latin1);
    Config c = DEFAULT_INSTANCE().clone();
    StderrCapture err;
    c.save();
    auto lines = err.lines();
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0], "[     Error] Error reading \"" + home.config_file().string() +
                            "\": stream did not contain valid UTF-8");
    EXPECT_EQ(lines[1].rfind("[    Config] Saved history: ", 0), 0U);
    EXPECT_EQ(read_file(home.config_file()), latin1);
}

TEST(ConfigSave, ResultThatDoesNotReadBackIsNotWritten) {
    // The old in-file history list stays when history.toml cannot be written;
    // edited into a wrong type meanwhile, the merged text would not load.
    Home home;
    const std::string text = "[history]\ncolors = 5\n";
    write_file(home.config_file(), text);
    write_file(home.dir.path() / "state", "not a folder");
    StderrCapture err;
    DEFAULT_INSTANCE().clone().save();
    auto lines = err.lines();
    ASSERT_GE(lines.size(), 3U);
    EXPECT_EQ(lines[0].rfind("[     Error] Error creating history directory", 0), 0U);
    EXPECT_EQ(lines[1],
              "[     Error] save() produced unparseable TOML — skipping write to prevent corruption");
    EXPECT_EQ(lines[2], "[     Error] --- broken output ---");
    EXPECT_EQ(lines.back(), "--- end ---");
    EXPECT_EQ(read_file(home.config_file()), text);
}

TEST(ConfigSave, UnchangedValuesKeepTheirText) {
    Home home;
    const std::string text =
        "[hud]\nopacity = 0.70   # as I like it\nscanlines_intensity = 1e-1\n"
        "[physics]\ndamping = 25.125\nstiffness = 3e2\n"
        "[font]\nsize = 48   # an integer is fine\n"
        "[templates]\nkeys = [\"hex\",   # mine first\n  \"html\"]  # two\nfloat_precision = 1000\n"
        "[templates.meta]\nfloat = { precision = 4000 }\n";
    write_file(home.config_file(), text);
    save_quiet(load_quiet());
    const std::string saved = read_file(home.config_file());
    for (const char* line :
         {"\nopacity = 0.70   # as I like it\nscanlines_intensity = 1e-1\n",
          "\ndamping = 25.125\nstiffness = 3e2\n", "\nsize = 48   # an integer is fine\n",
          "\nkeys = [\"hex\",   # mine first\n  \"html\"]  # two\nfloat_precision = 1000\n",
          "precision = 4000 }"}) {
        EXPECT_NE(saved.find(line), std::string::npos) << line << "\n" << saved;
    }
}

TEST(ConfigSave, ChangedFloatsAreWrittenInTheirShortestForm) {
    Home home;
    write_file(home.config_file(),
               "[hud]\nopacity = 0.5\nscanlines_intensity = 0.1\n[physics]\ndamping = 25.0\n"
               "[font]\nsize = 48.0 # size\n");
    Config c = load_quiet();
    c.hud.opacity = 0.7F;
    c.hud.scanlines_intensity = 0.123456F;
    c.physics.damping = 25.125;
    c.font.size = 1e-7F;
    save_quiet(c);
    const std::string saved = read_file(home.config_file());
    EXPECT_NE(saved.find("[hud]\nopacity = 0.7\nscanlines_intensity = 0.123456\n"), std::string::npos)
        << saved;
    EXPECT_NE(saved.find("[physics]\ndamping = 25.125\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("[font]\nsize = 1e-07 # size\n"), std::string::npos) << saved;
    Config back = load_quiet();
    EXPECT_EQ(back.hud.opacity, 0.7F);
    EXPECT_EQ(back.hud.scanlines_intensity, 0.123456F);
    EXPECT_EQ(back.font.size, 1e-7F);
}

}  // namespace
}  // namespace zolt::core::config
