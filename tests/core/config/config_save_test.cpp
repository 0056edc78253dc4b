// Writing the configuration back: the user's comments, spacing, key order and
// unknown keys survive; only values change.

#include <fmt/format.h>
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

// The capture lives until the return, so messages printed while loading stay out of the test
// output. On an empty home the load also writes the template to disk, which is why tests can read
// the config file right after calling this.
Config load_quiet() {
    StderrCapture quiet;
    return Config::load_impl(true);
}

// Takes its argument by value, so whatever save() does to its object leaves the caller's variable
// alone. Tests rely on that when they later compare a reloaded Config with the one they passed in.
void save_quiet(Config c) {
    StderrCapture quiet;
    c.save();
}

// Changes the first match only, so a pattern must be long enough to hit the intended line first. A
// missing pattern is reported as a non-fatal failure and the text comes back unchanged, so a
// reworded template shows up here as well as in the final comparison.
std::string replace_once(std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Loading from an empty home creates the config file; saving the same values must then reproduce
// the template byte for byte.
TEST(ConfigSave, FreshTemplateSavesBackUnchanged) {
    Home home;
    Config c = load_quiet();
    // Declared after the load, so it holds only what save() prints. The exact comparison below
    // depends on that.
    StderrCapture err;
    c.save();
    // The order counts: the history file is reported first, the config file second, and nothing
    // else may be printed.
    EXPECT_EQ(err.lines(), (std::vector<std::string>{
                               "[    Config] Saved history: \"" + home.history_file().string() + "\"",
                               "[    Config] Saved changes: \"" + home.config_file().string() + "\""}));
    const std::string expected = std::string(default_config_toml());
    EXPECT_EQ(read_file(home.config_file()), expected);
    // And that layout is stable.
    save_quiet(load_quiet());
    // A second load and save must change nothing either, which catches edits that would pile up
    // with each save.
    EXPECT_EQ(read_file(home.config_file()), expected);
    EXPECT_EQ(read_file(home.history_file()), detail::history_text(default_history_colors()));
}

// The file differs from the template in one value before loading, and five other values change in
// memory afterwards. The expected text is the template with just those six spots replaced, so any
// other touched byte fails the test.
TEST(ConfigSave, ChangedValuesKeepTheirLine) {
    Home home;
    std::string text(default_config_toml());
    // The pattern includes the space after 25.0, so the longer number takes over that column.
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
    // The pattern runs into the trailing comment, so the gap between value and comment is checked
    // too: 48.0 and 52.0 are equally wide and the comment must not move.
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

// What a save adds for a section the user's file lacks: the template's keys in
// the template's order, one per line, under the section's own header.
const std::string kPick = "[pick]\nenabled = true\nclipboard = true\nwrite_history = true\n";
// Only the size varies, because it is the one magnifier value the callers change: 141 is the
// default, 221 the resized one.
std::string magnifier_section(int size) {
    return fmt::format(
        "[magnifier]\naperture = 15\naim_size = 1\nsize = {}\noffset_x = 100\noffset_y = 0\n"
        "jump_threshold = 10\nshow_aim = true\n",
        size);
}
const std::string kColors =
    "[colors]\nframe = \"#3D367E\"\naim = \"#FF3B3B\"\ngrid = \"#000000\"\nforeground = \"#8DFF9A\"\n"
    "background = \"#070021\"\n";
const std::string kHud =
    "[hud]\nshow = true\nopacity = 0.7\nheavy_glitch_chance = 12\nlight_glitch_chance = 35\n"
    "chromatic_chance = 80\nscanlines_intensity = 0.1\n";
const std::string kFont =
    "[font]\nfamily = \"JetBrainsMono Nerd Font\"\nsize = 48.0\ndim_zeros = 0.2\npadding_left = \"  \"\n"
    "padding_right = \"  \"\n";
const std::string kPhysics =
    "[physics]\nblur_radius = 14\nglass_opacity = 0.55\nstiffness = 300.0\ndamping = 25.0\n"
    "pop_effect = 2.0\nblink_effect = \"fireflies\"\n";
// The doubled braces are fmt escapes and come out as {nl}; the plain string constants below need
// no such doubling. The key list names ten formats, leaving out delphi and vb although both are
// defined in the copy table.
std::string templates_section(std::string_view selected) {
    return fmt::format(
        "[templates]\nselected = \"{}\"\nfloat_precision = 20\ndeck_separator = \"{{nl}}\"\n"
        "keys = [\"html\", \"hex\", \"rgb\", \"float\", \"hsl\", \"hsv\", \"cmyk\", \"oklch\", \"oklab\", "
        "\"long\"]\n",
        selected);
}
// Kept apart from its header so that a test can also append these lines to a [templates.copy]
// table the user already started.
const std::string kCopyKeys =
    "html = \"#{R}{G}{B}\"\nhex = \"0x{R}{G}{B}\"\nrgb = \"{rd}, {gd}, {bd}\"\nfloat = \"{rf}, {gf}, {bf}\"\n"
    "hsl = \"hsl({h}, {s}%, {l}%)\"\nhsv = \"hsv({h}, {s}%, {v}%)\"\n"
    "cmyk = \"cmyk({c}%, {m}%, {y}%, {k}%)\"\noklch = \"oklch({olp}% {oc} {ohn})\"\n"
    "oklab = \"oklab({olp}% {oa} {ob})\"\ndelphi = \"$00{B}{G}{R}\"\nvb = \"&H00{B}{G}{R}&\"\n"
    "long = \"{long}\"\n";
const std::string kCopy = "[templates.copy]\n" + kCopyKeys;
// Not a copy of the table above: hsl, for example, is shown without its hsl(...) wrapper, float is
// split over lines with {nl}, and delphi, vb and long have no entry here.
const std::string kShow =
    "[templates.show]\nline_spacing = 1.5\nhtml = \"#{R}{G}{B}\"\nhex = \"0x{R}{G}{B}\"\n"
    "rgb = \"{rd}, {gd}, {bd}\"\nfloat = \"{rf}{nl}{gf}{nl}{bf}\"\nhsl = \"{h}, {s}%, {l}%\"\n"
    "hsv = \"{h}, {s}%, {v}%\"\ncmyk = \"{c}%, {m}%, {y}%, {k}%\"\noklch = \"{olp}% {oc} {ohn}\"\n"
    "oklab = \"{olp}% {oa} {ob}\"\n";
const std::string kMeta =
    "[templates.meta]\nhtml = { label = \"HTML\" }\nhex = { label = \"Hex\" }\nrgb = { label = \"RGB\" }\n"
    "float = { label = \"RGB Float\" }\nhsl = { label = \"HSL\" }\nhsv = { label = \"HSV\" }\n"
    "cmyk = { label = \"CMYK\" }\noklch = { label = \"OKLCH\" }\noklab = { label = \"OKLab\" }\n"
    "delphi = { label = \"Delphi\" }\nvb = { label = \"VB Hex\" }\nlong = { label = \"Long\" }\n";
// There is no colors key, since a save puts the history colors into their own file.
const std::string kHistory = "[history]\nsize = 100\nshow = 10\nreverse_order = true\n";
// There is no menu_command either: the key is optional and a save does not add it by itself.
const std::string kSystem =
    "[system]\ntray_icon = \"color\"\ncursor = \"crosshair\"\nauto_cancel = 60\nhotkey = \"Alt+Shift+X\"\n"
    "poll_interval_ms = 50\n";

// Sections one after the other, a blank line between them.
std::string sections(std::initializer_list<std::string> parts) {
    // Each part already ends in a newline, so one more between two parts makes exactly one blank
    // line: "a\n" and "b\n" become "a\n\nb\n". Nothing is put before the first part.
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "\n") + p;
    return out;
}

// The expected text is the whole file, not an excerpt, so wrongly placed or repeated sections are
// caught as well.
struct PartialFile {
    const char* name;
    std::string user;      // what the user wrote by hand
    std::string expected;  // the file after the overlay picked the 2nd format and a magnifier of 221
};

TEST(ConfigSave, PartialHandWrittenFilesStayReadable) {
    // The rules behind the expected texts: keys missing from a section the user has go right after
    // that section's last key, before any blank line or comment leading to the next section.
    // Sections the user lacks follow at the end in template order. In the second case the user
    // wrote size and show_aim, so aperture, aim_size, the offsets and jump_threshold are added
    // before the blank line above "# my accent". In the last case [templates.copy] stands before
    // its parent [templates], which TOML allows.
    const std::vector<PartialFile> cases = {
        {"one section only", "[magnifier]\nsize = 201\n",
         sections({"[magnifier]\nsize = 221\naperture = 15\naim_size = 1\noffset_x = 100\noffset_y = 0\n"
                   "jump_threshold = 10\nshow_aim = true\n",
                   kPick, kColors, kHud, kFont, kPhysics, templates_section("hex"), kCopy, kShow, kMeta,
                   kHistory, kSystem})},
        {"comments first",
         "# zolt, set up by hand\n# (the rest stays at its defaults)\n\n"
         "[magnifier]      # the big one\nsize = 201       # physical pixels\nshow_aim = false\n\n"
         "# my accent\n[colors]\naim = \"#00FF00\"  # green\n",
         sections({"# zolt, set up by hand\n# (the rest stays at its defaults)\n\n"
                   "[magnifier]      # the big one\nsize = 221       # physical pixels\nshow_aim = false\n"
                   "aperture = 15\naim_size = 1\noffset_x = 100\noffset_y = 0\njump_threshold = 10\n\n"
                   "# my accent\n[colors]\naim = \"#00FF00\"  # green\nframe = \"#3D367E\"\n"
                   "grid = \"#000000\"\nforeground = \"#8DFF9A\"\nbackground = \"#070021\"\n",
                   kPick, kHud, kFont, kPhysics, templates_section("hex"), kCopy, kShow, kMeta, kHistory,
                   kSystem})},
        {"keys in odd order",
         "[templates]\nkeys = [\"rgb\", \"hsl\", \"html\"]\nselected = \"html\"\n"
         "[magnifier]\nshow_aim = true\nsize = 201\naperture = 9\n",
         sections({"[templates]\nkeys = [\"rgb\", \"hsl\", \"html\"]\nselected = \"hsl\"\n"
                   "float_precision = 20\ndeck_separator = \"{nl}\"\n"
                   "[magnifier]\nshow_aim = true\nsize = 221\naperture = 9\naim_size = 1\noffset_x = 100\n"
                   "offset_y = 0\njump_threshold = 10\n",
                   kPick, kColors, kHud, kFont, kPhysics, kCopy, kShow, kMeta, kHistory, kSystem})},
        {"a table array",
         "[magnifier]\nsize = 201\n\n[[swatch]]\nname = \"sky\"\ncolor = \"#87CEEB\"\n\n"
         "[[swatch]]\nname = \"sea\"   # deep\n",
         sections({"[magnifier]\nsize = 221\naperture = 15\naim_size = 1\noffset_x = 100\noffset_y = 0\n"
                   "jump_threshold = 10\nshow_aim = true\n\n[[swatch]]\nname = \"sky\"\n"
                   "color = \"#87CEEB\"\n\n[[swatch]]\nname = \"sea\"   # deep\n",
                   kPick, kColors, kHud, kFont, kPhysics, templates_section("hex"), kCopy, kShow, kMeta,
                   kHistory, kSystem})},
        {"a nested table only", "# my formats\n[templates.copy]\ncss = \"rgb({rd} {gd} {bd})\"\n",
         sections({"# my formats\n[templates.copy]\ncss = \"rgb({rd} {gd} {bd})\"\n" + kCopyKeys, kPick,
                   magnifier_section(221), kColors, kHud, kFont, kPhysics, templates_section("hex"), kShow,
                   kMeta, kHistory, kSystem})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built inside the loop so that no case starts with the files the previous one saved.
        Home home;
        write_file(home.config_file(), c.user);
        Config loaded = load_quiet();
        // What the overlay changes: the digit 2 selects the second format, the
        // magnifier was resized.
        loaded.templates.selected = loaded.templates.keys.at(1);
        // Must agree with the 221 in the expected texts. The format picked just above depends on
        // the user's own list: with the default keys entry 1 is hex, in the odd-order case it is
        // hsl.
        loaded.magnifier.size = 221;
        save_quiet(loaded);
        const std::string saved = read_file(home.config_file());
        EXPECT_EQ(saved, c.expected);
        Config back = load_quiet();
        // Compares every value, so the added defaults must read back as what was in memory, not
        // merely look right.
        EXPECT_EQ(back, loaded);
        // Saved again unchanged, the file stays as it is.
        save_quiet(back);
        // By now each key is present, so the second save has nothing to add and must not append a
        // section twice.
        EXPECT_EQ(read_file(home.config_file()), saved);
    }
}

// A selected name that no format defines is neither corrected on load nor replaced on save.
TEST(ConfigSave, UndefinedSelectionIsKept) {
    Home home;
    write_file(home.config_file(), "[templates]\nselected = \"nope\"\n");
    Config c = load_quiet();
    EXPECT_EQ(c.templates.selected, "nope");
    save_quiet(c);
    EXPECT_EQ(load_quiet().templates.selected, "nope");
    // Header and key are matched together, so the added keys must come after the user's line and
    // not between the two.
    EXPECT_NE(read_file(home.config_file()).find("[templates]\nselected = \"nope\"\n"), std::string::npos);
}

// Built-in formats are merged into the user's table on load, so removing one from the file does
// not disable it. The save writes it back.
TEST(ConfigSave, DeletedBuiltInFormatComesBack) {
    Home home;
    std::string text = replace_once(std::string(default_config_toml()), "vb     = \"&H00{B}{G}{R}&\"\n", "");
    write_file(home.config_file(), text);
    save_quiet(load_quiet());
    std::string expected = text;
    // The restored line lands after long, the last key of the table, and has single spaces around
    // the equals sign instead of the template's aligned columns.
    expected =
        replace_once(expected, "long   = \"{long}\"\n", "long   = \"{long}\"\nvb = \"&H00{B}{G}{R}&\"\n");
    EXPECT_EQ(read_file(home.config_file()), expected);
}

// For this key the file decides, not memory. A running daemon with an older copy must neither
// erase a command the user just added nor bring back one the user removed.
TEST(ConfigSave, MenuCommandOnDiskWins) {
    Home home;
    Config loaded = load_quiet();  // the template: no menu_command
    ASSERT_FALSE(loaded.system.menu_command);

    // Added by hand while the daemon runs: written back as it stands.
    std::string text = read_file(home.config_file());
    text = replace_once(text, "auto_cancel = 60\n",
                        "auto_cancel = 60\nmenu_command = [\"fuzzel\", \"--dmenu\"]\n");
    write_file(home.config_file(), text);
    // The Config saved here was loaded before the edit and holds no command, so the line can only
    // survive by being taken from the file.
    save_quiet(loaded);
    EXPECT_NE(read_file(home.config_file()).find("menu_command = [\"fuzzel\", \"--dmenu\"]\n"),
              std::string::npos);

    // Removed by hand: stays absent even though the daemon's copy has one.
    Config with_command = load_quiet();
    // Makes sure memory really holds a command; otherwise its absence after the next save would
    // prove nothing.
    ASSERT_EQ(with_command.system.menu_command, (std::vector<std::string>{"fuzzel", "--dmenu"}));
    write_file(home.config_file(), default_config_toml());
    save_quiet(with_command);
    EXPECT_FALSE(load_quiet().system.menu_command);
    // The leading newline ties the match to the start of a line, so a mention inside a comment
    // does not count.
    EXPECT_EQ(read_file(home.config_file()).find("\nmenu_command"), std::string::npos);
}

TEST(ConfigSave, NoFileGetsEverySectionUnderItsHeader) {
    Home home;
    // Starts from a clone of the defaults because loading would create the file this test needs to
    // be absent.
    Config c = DEFAULT_INSTANCE().clone();
    c.system.menu_command = std::vector<std::string>{"rofi"};  // the missing file holds none
    save_quiet(c);
    // With no file to edit, the result is built from bare sections, without the template's
    // comments or column alignment.
    EXPECT_EQ(read_file(home.config_file()),
              sections({kPick, magnifier_section(141), kColors, kHud, kFont, kPhysics,
                        templates_section("html"), kCopy, kShow, kMeta, kHistory, kSystem}));
    Config back = load_quiet();
    // The command was deliberately not saved, so it is copied over before comparing; every other
    // value has to match by itself.
    back.system.menu_command = c.system.menu_command;
    EXPECT_EQ(back, c);
}

// The input mixes the ways TOML can spell a table: dotted keys, an inline table, an indented
// section and plain headers. Added keys must follow the form already used for their table.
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
    // The file holds the integer 40. Because the value changes, it is rewritten as a float, 41.0,
    // while the wide spacing and the comment stay.
    c.font.size = 41;
    c.hud.opacity = 0.25F;
    // This format exists only in the user's own tables, and keys is empty, so the selection does
    // not have to appear in that list.
    c.templates.selected = "css";
    save_quiet(c);
    // New magnifier keys stay beside the dotted ones at the top: placed after a header they would
    // belong to that table instead. The hud keys go inside the braces and the font keys take over
    // the three-space indent. The empty keys list is not refilled, css stays ahead of the built-in
    // formats, and only the five sections missing in every form are appended at the end.
    EXPECT_EQ(read_file(home.config_file()),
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
              "x = 1\n\n" +
                  sections({kPick, kColors, kPhysics, kShow, kHistory}));
    Config back = load_quiet();
    // The file has its own menu_command here, so the whole Config can be compared without
    // adjusting anything.
    EXPECT_EQ(back, c);
}

// The file is broken twice: the load handles the first damage, and the save must notice the second
// by reading the file again.
TEST(ConfigSave, BrokenFileIsRebuiltOnTheTemplate) {
    Home home;
    write_file(home.config_file(), "[magnifier\n");
    Config c = load_quiet();  // repairs it already; break it again
    write_file(home.config_file(), "[[[\n");
    c.magnifier.size = 201;
    StderrCapture err;
    c.save();
    auto lines = err.lines();
    // Stops the test before the indexing below could run past the end. Further lines are allowed,
    // so only the first two are checked.
    ASSERT_GE(lines.size(), 2U);
    const fs::path dir = home.config_file().parent_path();
    // The number is 02 because the load above already used 01. Both damaged texts must be kept, so
    // neither may overwrite the other.
    EXPECT_EQ(lines[0],
              "[    Config] Broken config moved to \"" + (dir / "config_broken_02.toml").string() + "\"");
    EXPECT_EQ(lines[1], "[   Warning] Repairing corrupted config using template foundation...");
    EXPECT_EQ(read_file(dir / "config_broken_01.toml"), "[magnifier\n");
    EXPECT_EQ(read_file(dir / "config_broken_02.toml"), "[[[\n");
    std::string expected = std::string(default_config_toml());
    // The value in memory outlives the damage: the rebuilt file is the template with 201 in place
    // of 141, comments included.
    expected = replace_once(expected, "size           = 141    #", "size           = 201    #");
    EXPECT_EQ(read_file(home.config_file()), expected);
}

// One value that cannot be stored stops the entire save, history included, and does so without a
// message.
TEST(ConfigSave, NothingIsWrittenForValuesTomlCannotHold) {
    Home home;
    Config c = load_quiet();
    const std::string before = read_file(home.config_file());
    // This is 18446744073709551615, while TOML integers are signed 64-bit and end at
    // 9223372036854775807.
    c.system.auto_cancel = std::numeric_limits<uint64_t>::max();
    // Changed as well, so there would be new history to write; the missing history file then shows
    // that the check comes before both writes.
    c.history.colors = {"#000000"};
    StderrCapture err;
    c.save();
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(read_file(home.config_file()), before);
    EXPECT_FALSE(fs::exists(home.history_file()));
}

TEST(ConfigSave, UnreadableFileIsNotWritten) {
    Home home;
    // In UTF-8 the byte E9 opens a three-byte sequence, but a newline follows it, so the text is
    // invalid even though it sits in a comment.
    const std::string latin1 = "# caf\xe9\n";
    write_file(home.config_file(), latin1);
    // Cloned rather than loaded, so that save() is the first to read the bad file.
    Config c = DEFAULT_INSTANCE().clone();
    StderrCapture err;
    c.save();
    auto lines = err.lines();
    // Exactly two lines: the config is refused with an error, yet the history is still saved,
    // since it goes to a separate file.
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0], "[     Error] Error reading \"" + home.config_file().string() +
                            "\": stream did not contain valid UTF-8");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(lines[1].rfind("[    Config] Saved history: ", 0), 0U);
    EXPECT_EQ(read_file(home.config_file()), latin1);
}

TEST(ConfigSave, ResultThatDoesNotReadBackIsNotWritten) {
    // The old in-file history list stays when history.toml cannot be written;
    // edited into a wrong type meanwhile, the merged text would not load.
    Home home;
    // A number where a list of colors belongs: valid TOML, but not loadable as a Config.
    const std::string text = "[history]\ncolors = 5\n";
    write_file(home.config_file(), text);
    // A plain file takes the place of the folder the history needs, so creating that folder fails
    // and the save has to fall back on the list in the config file.
    write_file(home.dir.path() / "state", "not a folder");
    StderrCapture err;
    DEFAULT_INSTANCE().clone().save();
    auto lines = err.lines();
    // At least three, because the rejected text is printed between the two markers and its length
    // is not fixed here.
    ASSERT_GE(lines.size(), 3U);
    EXPECT_EQ(lines[0].rfind("[     Error] Error creating history directory", 0), 0U);
    EXPECT_EQ(lines[1],
              "[     Error] save() produced unparseable TOML — skipping write to prevent corruption");
    EXPECT_EQ(lines[2], "[     Error] --- broken output ---");
    EXPECT_EQ(lines.back(), "--- end ---");
    EXPECT_EQ(read_file(home.config_file()), text);
}

// Whether to rewrite a value is decided by comparing values, not text: 0.70, 1e-1 and 3e2 equal
// what is in memory and keep their spelling. So do the integer 48 for a float and a list broken
// over two lines with a comment inside.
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
    // Most patterns start with a newline so that the key has to begin its line. The last one
    // includes the closing brace instead, so nothing may be added after precision within that
    // inline table.
    for (const char* line :
         {"\nopacity = 0.70   # as I like it\nscanlines_intensity = 1e-1\n",
          "\ndamping = 25.125\nstiffness = 3e2\n", "\nsize = 48   # an integer is fine\n",
          "\nkeys = [\"hex\",   # mine first\n  \"html\"]  # two\nfloat_precision = 1000\n",
          "precision = 4000 }"}) {
        EXPECT_NE(saved.find(line), std::string::npos) << line << "\n" << saved;
    }
}

// Single-precision values must not show their widening to double: 0.7F is about 0.69999999 as a
// double, but the file has to say 0.7.
TEST(ConfigSave, ChangedFloatsAreWrittenInTheirShortestForm) {
    Home home;
    // Each starting value differs from the one set below, so all four are really rewritten rather
    // than kept as text.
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
    // The exponent form with two digits is valid TOML, and the comment behind the number stays in
    // place.
    EXPECT_NE(saved.find("[font]\nsize = 1e-07 # size\n"), std::string::npos) << saved;
    Config back = load_quiet();
    // Exact equality is intended: the shortest text must still read back as the very same float.
    EXPECT_EQ(back.hud.opacity, 0.7F);
    EXPECT_EQ(back.hud.scanlines_intensity, 0.123456F);
    EXPECT_EQ(back.font.size, 1e-7F);
}

}  // namespace
}  // namespace zolt::core::config
