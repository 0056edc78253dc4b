// Reading configuration texts: defaults, leniencies, and the exact messages
// users see when a value is wrong.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/config/config.hpp"

namespace zolt::core::config {
namespace {

// Parses a text that has to be valid. On failure the test is marked as failed with the parser's
// report, and an empty Config is returned, so the caller's own comparisons still run without
// touching a missing value.
Config read_ok(std::string_view text) {
    auto r = Config::from_toml_str(text);
    EXPECT_TRUE(r.has_value()) << text << "\n" << (r ? "" : r.error().message);
    return r ? *r : Config{};
}

// The counterpart for texts that have to be rejected. If the text is accepted after all, the empty
// string makes the caller's comparison with a message fail too.
std::string read_error(std::string_view text) {
    auto r = Config::from_toml_str(text);
    EXPECT_FALSE(r.has_value()) << text;
    return r ? std::string() : r.error().message;
}

// The last line of a report is the message itself.
std::string message_of(const std::string& report) {
    // Trailing newlines go first, or the last line would be empty: "a\nb\n" gives "b". Without any
    // newline rfind returns npos, and npos + 1 wraps to 0, so the whole text is returned.
    std::string s = report;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s.substr(s.rfind('\n') + 1);
}

// Without a newline find returns npos, and substr then yields the whole report.
std::string first_line(const std::string& report) { return report.substr(0, report.find('\n')); }

// Spells out every value that the built-in template must produce. The sections are compared as
// aggregates, so the numbers follow the declaration order of the fields, and reordering fields of
// the same type would change their meaning here without a compile error.
TEST(ConfigDefaults, TemplateGivesDocumentedValues) {
    const Config& d = DEFAULT_INSTANCE();
    EXPECT_EQ(d.magnifier, (MagnifierConfig{15, 1, 141, 100, 0, 10, true}));
    EXPECT_EQ(d.colors, (ColorsConfig{0x3D367E, 0xFF3B3B, 0x070021, 0x8DFF9A, 0x000000}));
    EXPECT_EQ(d.hud, (HudConfig{true, 12, 35, 80, 0.1F, 0.7F}));
    EXPECT_EQ(d.font, (FontConfig{"JetBrainsMono Nerd Font", 48.0F, 0.2F, "  ", "  "}));
    EXPECT_EQ(d.physics, (PhysicsConfig{14, 0.55F, 300.0, 25.0, 2.0, "fireflies"}));
    EXPECT_EQ(d.pick, (PickConfig{true, true, true}));
    // The last value is the menu command. nullopt means that none was set, which is not the same
    // as an empty list; DefaultsAndChoices and MenuCommandFromText depend on the difference.
    EXPECT_EQ(d.system, (SystemConfig{TrayIcon::FullColor, CursorStyle::Crosshair, 60, "Alt+Shift+X", 50,
                                      std::nullopt}));
    EXPECT_EQ(d.history.size, 100U);
    EXPECT_EQ(d.history.show, 10U);
    EXPECT_TRUE(d.history.reverse_order);
    EXPECT_EQ(d.history.colors, default_history_colors());

    const TemplatesConfig& t = d.templates;
    EXPECT_EQ(t.selected, "html");
    EXPECT_EQ(t.float_precision, 20U);
    EXPECT_EQ(t.deck_separator, "{nl}");
    // Ten keys for twelve formats: "delphi" and "vb" can be copied but are not among the keys.
    EXPECT_EQ(t.keys, (std::vector<std::string>{"html", "hex", "rgb", "float", "hsl", "hsv", "cmyk", "oklch",
                                                "oklab", "long"}));
    struct Format {
        const char* key;
        const char* copy;
        const char* show;  // nullptr: none
        const char* label;
    };
    // The rows stand in the order of the template, because the loop below pairs them with the copy
    // entries by position. Three formats have no show text, which leaves the nine show entries
    // checked further down.
    const Format formats[] = {
        {"html", "#{R}{G}{B}", "#{R}{G}{B}", "HTML"},
        {"hex", "0x{R}{G}{B}", "0x{R}{G}{B}", "Hex"},
        {"rgb", "{rd}, {gd}, {bd}", "{rd}, {gd}, {bd}", "RGB"},
        {"float", "{rf}, {gf}, {bf}", "{rf}{nl}{gf}{nl}{bf}", "RGB Float"},
        {"hsl", "hsl({h}, {s}%, {l}%)", "{h}, {s}%, {l}%", "HSL"},
        {"hsv", "hsv({h}, {s}%, {v}%)", "{h}, {s}%, {v}%", "HSV"},
        {"cmyk", "cmyk({c}%, {m}%, {y}%, {k}%)", "{c}%, {m}%, {y}%, {k}%", "CMYK"},
        {"oklch", "oklch({olp}% {oc} {ohn})", "{olp}% {oc} {ohn}", "OKLCH"},
        {"oklab", "oklab({olp}% {oa} {ob})", "{olp}% {oa} {ob}", "OKLab"},
        {"delphi", "$00{B}{G}{R}", nullptr, "Delphi"},
        {"vb", "&H00{B}{G}{R}&", nullptr, "VB Hex"},
        {"long", "{long}", nullptr, "Long"},
    };
    // Fatal, since the loop steps through the twelve rows once per copy entry and would run past
    // the end of the array if there were more.
    ASSERT_EQ(t.copy.entries.size(), 12U);
    ASSERT_EQ(t.meta.size(), 12U);
    EXPECT_EQ(t.show.entries.size(), 9U);
    // The line spacing is written in the same section as the show texts but is kept apart from
    // them, so it does not count as one of the nine entries.
    EXPECT_EQ(t.show.line_spacing, 1.5F);
    std::size_t i = 0;
    for (const auto& [key, text] : t.copy.entries) {
        const Format& f = formats[i++];
        SCOPED_TRACE(f.key);
        EXPECT_EQ(key, f.key);
        EXPECT_EQ(text, f.copy);
        const std::string* show = t.show.entries.find(key);
        if (f.show == nullptr) {
            EXPECT_EQ(show, nullptr);
        } else {
            ASSERT_NE(show, nullptr);
            EXPECT_EQ(*show, f.show);
        }
        ASSERT_NE(t.meta.find(key), nullptr);
        // The built-in labels come without a precision of their own.
        EXPECT_EQ(*t.meta.find(key), (FormatMeta{f.label, std::nullopt}));
    }
    EXPECT_EQ(default_config_toml().size(), 12053U);
}

TEST(ConfigDefaults, BuiltOnceFromManyThreads) {
    // Every thread must see the one instance, built once without deadlock.
    std::vector<const Config*> seen(8);
    {
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            threads.emplace_back([&seen, i] { seen[i] = &DEFAULT_INSTANCE(); });
        }
    }
    // The threads were joined at the end of the block above, so the slots are complete. Addresses
    // are compared, not values: two equal instances would still be a failure.
    for (const Config* c : seen) EXPECT_EQ(c, &DEFAULT_INSTANCE());
}

TEST(ConfigRead, EmptyOrCommentOnlyTextEqualsDefaults) {
    EXPECT_EQ(read_ok(""), DEFAULT_INSTANCE());
    EXPECT_EQ(read_ok("# just a note\n\n# another\n"), DEFAULT_INSTANCE());
}

// Defaults are filled in key by key: a section that is present but incomplete keeps the template
// value for each key it leaves out, and sections that are absent are taken over whole.
TEST(ConfigRead, MissingKeysTakeTemplateValues) {
    Config c = read_ok("[magnifier]\naperture = 21\n");
    EXPECT_EQ(c.magnifier, (MagnifierConfig{21, 1, 141, 100, 0, 10, true}));
    Config expected = DEFAULT_INSTANCE().clone();
    expected.magnifier.aperture = 21;
    EXPECT_EQ(c, expected);
}

TEST(ConfigRead, UnknownAndCaseMismatchedKeysAreSkipped) {
    // Values that would fail for a known key are not even looked at.
    EXPECT_EQ(read_ok("[magnifier]\nzoom = \"three\"\nAperture = 21\n[extra]\nx = [1, \"a\"]\n"),
              DEFAULT_INSTANCE());
    // An unknown key inside a known section is skipped as well, so a file with keys that this
    // reader does not know still loads.
    EXPECT_EQ(read_ok("[system]\nwelcome_balloon = false\n"), DEFAULT_INSTANCE());
    // Reading the template's own text must give the defaults again. A key in the template that the
    // reader rejects or reads differently would show up here.
    EXPECT_EQ(read_ok(default_config_toml()), DEFAULT_INSTANCE());
}

// Three ways to write the same table in TOML. The reader must work on the parsed value and not
// depend on a section header.
TEST(ConfigRead, TableInlineAndDottedFormsAreEqual) {
    Config header = read_ok("[magnifier]\naperture = 21\n");
    EXPECT_EQ(read_ok("magnifier = { aperture = 21 }\n"), header);
    EXPECT_EQ(read_ok("magnifier.aperture = 21\n"), header);
}

// A section may be an array whose elements fill the fields in declaration order. [21, 3] sets the
// first two and leaves the other five at their defaults, and an empty array changes nothing. The
// order of the fields is therefore part of the file format.
TEST(ConfigRead, PositionalSections) {
    Config c = read_ok("magnifier = [21, 3]\n");
    EXPECT_EQ(c.magnifier, (MagnifierConfig{21, 3, 141, 100, 0, 10, true}));
    EXPECT_EQ(read_ok("magnifier = []\n").magnifier, DEFAULT_INSTANCE().magnifier);
    // Seven elements for six fields: the surplus is ignored.
    Config h = read_ok("hud = [false, 1, 2, 3, 0.5, 0.25, \"extra\"]\n");
    EXPECT_EQ(h.hud, (HudConfig{false, 1, 2, 3, 0.5F, 0.25F}));
}

TEST(ConfigRead, ValueConversions) {
    // A whole number is accepted for a floating point field. The reverse does not hold: the next
    // test has 21.0 rejected for an integer field.
    EXPECT_EQ(read_ok("[font]\nsize = 48\n").font.size, 48.0F);
    EXPECT_EQ(read_ok("[magnifier]\noffset_x = -40\n").magnifier.offset_x, -40);
    // Values are read one by one and not checked against each other: an aim size of 40 with an
    // aperture of 14 is kept as written.
    EXPECT_EQ(read_ok("[magnifier]\naperture = 14\naim_size = 40\n").magnifier,
              (MagnifierConfig{14, 40, 141, 100, 0, 10, true}));
    EXPECT_EQ(read_ok("[font]\nfamily = '''Mono'''\n").font.family, "Mono");
}

// "invalid type" means the wrong kind of value, even for 21.0, which is a whole number. "invalid
// value" means an integer that does not fit the field: 4294967296 is one more than the largest
// u32, and 2147483648 one more than the largest i32. Users see these texts, so they are compared
// in full.
TEST(ConfigRead, TypeAndRangeMessages) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"[magnifier]\naperture = 21.0\n", "invalid type: floating point `21.0`, expected u32"},
        {"[magnifier]\naperture = -1\n", "invalid value: integer `-1`, expected u32"},
        {"[magnifier]\naperture = 4294967296\n", "invalid value: integer `4294967296`, expected u32"},
        {"[magnifier]\noffset_x = 2147483648\n", "invalid value: integer `2147483648`, expected i32"},
        {"[magnifier]\nshow_aim = \"yes\"\n", "invalid type: string \"yes\", expected a boolean"},
        {"[font]\nfamily = 3\n", "invalid type: integer `3`, expected a string"},
        {"[font]\nsize = true\n", "invalid type: boolean `true`, expected f32"},
        {"[physics]\nstiffness = \"stiff\"\n", "invalid type: string \"stiff\", expected f64"},
        {"[physics]\nblink_effect = [1]\n", "invalid type: sequence, expected a string"},
        {"[hud]\nshow = { a = 1 }\n", "invalid type: map, expected a boolean"},
        {"hud = true\n", "invalid type: boolean `true`, expected struct HudConfig"},
        {"magnifier = 3\n", "invalid type: integer `3`, expected struct MagnifierConfig"},
        {"colors = \"x\"\n", "invalid type: string \"x\", expected struct ColorsConfig"},
        {"font = 1.5\n", "invalid type: floating point `1.5`, expected struct FontConfig"},
        {"physics = false\n", "invalid type: boolean `false`, expected struct PhysicsConfig"},
        {"templates = 1\n", "invalid type: integer `1`, expected struct TemplatesConfig"},
        {"history = 1\n", "invalid type: integer `1`, expected struct HistoryConfig"},
        {"pick = 1\n", "invalid type: integer `1`, expected struct PickConfig"},
        {"system = 1\n", "invalid type: integer `1`, expected struct SystemConfig"},
        {"[colors]\nframe = 3947902\n", "invalid type: integer `3947902`, expected a string"},
        {"[history]\nsize = -1\n", "invalid value: integer `-1`, expected usize"},
        {"[history]\ncolors = \"#FFFFFF\"\n", "invalid type: string \"#FFFFFF\", expected a sequence"},
        {"[history]\ncolors = [\"#FFFFFF\", 1]\n", "invalid type: integer `1`, expected a string"},
        {"[pick]\nenabled = \"no\"\n", "invalid type: string \"no\", expected a boolean"},
        {"[system]\nauto_cancel = -5\n", "invalid value: integer `-5`, expected u64"},
        {"[system]\npoll_interval_ms = 1.5\n", "invalid type: floating point `1.5`, expected u64"},
        {"[system]\nmenu_command = [\"rofi\", 2]\n", "invalid type: integer `2`, expected a string"},
        {"[system]\nmenu_command = \"rofi\"\n", "invalid type: string \"rofi\", expected a sequence"},
        {"[system]\ntray_icon = \"Color\"\n",
         "unknown variant `Color`, expected one of `color`, `mono`, `mono-white`, `mono-black`, `none`"},
        {"[system]\ncursor = \"arrow\"\n",
         "unknown variant `arrow`, expected one of `crosshair`, `default`, `none`"},
        {"[system]\ncursor = 1\n", "wanted string or table"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Only the last line is compared, so the rows need no position.
        // ReportPointsAtTheOffendingValue covers the line and column.
        EXPECT_EQ(message_of(read_error(c.text)), c.message);
    }
}

TEST(ConfigRead, ReportPointsAtTheOffendingValue) {
    // A valid [magnifier] does not save the file: the whole text is rejected
    // and the report quotes the line of the bad value.
    std::string report = read_error("[magnifier]\naperture = 21\n\n[physics]\nstiffness =   \"stiff\"\n");
    // The key takes nine characters, then come a space, the equals sign and three more spaces, 14
    // in all, so the value starts at column 15. The seven carets checked below cover "stiff" with
    // its two quotes.
    EXPECT_EQ(first_line(report), "TOML parse error at line 5, column 15");
    EXPECT_NE(report.find("stiffness =   \"stiff\""), std::string::npos) << report;
    EXPECT_NE(report.find("^^^^^^^"), std::string::npos) << report;

    // Columns count characters, not bytes.
    report = read_error("[font]\nfamily = \"é\"\nsize = \"ü\"\n");
    EXPECT_EQ(first_line(report), "TOML parse error at line 3, column 8");

    // Syntax errors, duplicate keys and tables come from the parser.
    EXPECT_EQ(first_line(read_error("[colors]\n[colors]\n")).rfind("TOML parse error at line 2", 0), 0U);
    EXPECT_EQ(first_line(read_error("[magnifier]\naperture = 1\naperture = 2\n"))
                  .rfind("TOML parse error at line 3", 0),
              0U);
    EXPECT_EQ(first_line(read_error("[magnifier\n")).rfind("TOML parse error at line 1", 0), 0U);
}

TEST(ConfigRead, ColorTexts) {
    struct Case {
        const char* text;
        uint32_t value;
    };
    // Leading # signs are dropped, one plus sign is allowed, and the rest is read as one
    // hexadecimal number. "#fff" is thus 0x000FFF and not white, eight digits are all kept, and
    // extra leading zeros do no harm.
    const Case good[] = {
        {"#fff", 0x000FFF},    {"3D367E", 0x3D367E},      {"##3D367E", 0x3D367E}, {"+3D367E", 0x3D367E},
        {"#3d367e", 0x3D367E}, {"#3D367E80", 0x3D367E80}, {"#000000000001", 1},   {"#FFFFFFFF", 0xFFFFFFFF},
    };
    for (const Case& c : good) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_ok(std::string("[colors]\nframe = \"") + c.text + "\"\n").colors.frame, c.value);
    }
    struct Bad {
        const char* text;
        const char* message;
    };
    // After the # signs are dropped, "#" has nothing left and counts as empty, while a lone "+" is
    // a digit error. "#1FFFFFFFF" has nine digits and needs 33 bits, one more than the 32-bit
    // value holds.
    const Bad bad[] = {
        {"#", "cannot parse integer from empty string"},
        {"", "cannot parse integer from empty string"},
        {"#GG0000", "invalid digit found in string"},
        {"# 3D367E", "invalid digit found in string"},
        {"0x3D367E", "invalid digit found in string"},
        {"-3D367E", "invalid digit found in string"},
        {"+", "invalid digit found in string"},
        {"#1FFFFFFFF", "number too large to fit in target type"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.text);
        std::string report = read_error(std::string("[colors]\naim = \"") + b.text + "\"\n");
        EXPECT_EQ(message_of(report), b.message);
        // In the line written above, the quote after "aim = " is the seventh character. The report
        // points at the start of the value, even when the bad digit comes later.
        EXPECT_EQ(first_line(report), "TOML parse error at line 2, column 7");
    }
}

// Reading alone keeps just what the user wrote, here two copy formats, and merge_defaults then
// adds the built-in ones. A save or comparison made between the two steps sees the shorter list.
TEST(ConfigTemplates, UserFormatsAreLaidOverBuiltIns) {
    Config c = read_ok(
        "[templates]\nselected = \"css\"\n[templates.copy]\ncss = \"rgb({rd} {gd} {bd})\"\n"
        "html = \"{R}{G}{B}\"\n[templates.meta]\nhtml = { precision = 2 }\nodd = [\"Odd\", 1]\nnone = []\n");
    EXPECT_EQ(c.templates.copy.entries.size(), 2U);  // merged only by the loader
    c.templates.merge_defaults();
    const TemplatesConfig& t = c.templates;
    EXPECT_EQ(t.selected, "css");
    // Twelve built-in formats plus "css". "html" exists in both and is not counted twice: it keeps
    // the first, built-in place but carries the user's text, and formats without a built-in
    // counterpart follow at the end.
    ASSERT_EQ(t.copy.entries.size(), 13U);
    EXPECT_EQ(t.copy.entries.front().first, "html");
    EXPECT_EQ(t.copy.entries.front().second, "{R}{G}{B}");
    EXPECT_EQ((t.copy.entries.end() - 1)->first, "css");
    EXPECT_EQ(t.keys, default_keys());
    EXPECT_EQ(t.label("css"), "Css");
    // The user's entry replaces the built-in one as a whole. It gives only a precision, so the
    // label "HTML" is lost, and label() builds "Html" from the key instead.
    EXPECT_EQ(*t.meta.find("html"), (FormatMeta{std::nullopt, 2}));
    EXPECT_EQ(t.label("html"), "Html");
    // Entries may also be written as arrays, with the label first and the precision second. The
    // empty array that follows leaves both unset.
    EXPECT_EQ(*t.meta.find("odd"), (FormatMeta{"Odd", 1}));
    EXPECT_EQ(*t.meta.find("none"), (FormatMeta{}));
    EXPECT_EQ(t.meta.find("hex")->label, "Hex");
    // The menu follows keys, not the copy section. "css" is defined and even selected, but it is
    // not listed because the text did not add it to keys.
    for (const auto& entry : t.menu_entries()) EXPECT_NE(entry.first, "css");
}

TEST(ConfigTemplates, ShowSectionAndSpacing) {
    Config c = read_ok("[templates.show]\nline_spacing = 2\n");
    // A [templates.show] section written by the user starts with no texts of its own, even if it
    // sets only the spacing. The built-in show texts apply when the section is missing, as the
    // last check has it.
    EXPECT_TRUE(c.templates.show.entries.empty());
    EXPECT_EQ(c.templates.show.line_spacing, 2.0F);
    EXPECT_EQ(read_ok("[templates.show]\nhtml = \"#{R}\"\n").templates.show.line_spacing, 1.5F);
    EXPECT_EQ(read_ok("[history]\n").templates, DEFAULT_INSTANCE().templates);
}

// A message names the struct for sections with fixed fields and "a map" for meta, whose keys are
// free. The copy section does not accept the positional form that [templates] itself allows.
TEST(ConfigTemplates, WrongShapesFail) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"[templates]\nselected = 1\n", "invalid type: integer `1`, expected a string"},
        {"[templates]\nkeys = \"html\"\n", "invalid type: string \"html\", expected a sequence"},
        {"[templates]\nfloat_precision = -1\n", "invalid value: integer `-1`, expected usize"},
        {"[templates]\ncopy = [\"a\"]\n", "invalid type: sequence, expected struct CopyTemplatesConfig"},
        {"[templates]\nshow = 1\n", "invalid type: integer `1`, expected struct ShowTemplatesConfig"},
        {"[templates]\nmeta = 1\n", "invalid type: integer `1`, expected a map"},
        {"[templates.copy]\nhtml = 5\n", "invalid type: integer `5`, expected a string"},
        {"[templates.show]\nline_spacing = \"x\"\n", "invalid type: string \"x\", expected f32"},
        {"[templates.meta]\nhtml = \"HTML\"\n", "invalid type: string \"HTML\", expected struct FormatMeta"},
        {"[templates.meta]\nhtml = { precision = -2 }\n", "invalid value: integer `-2`, expected usize"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(message_of(read_error(c.text)), c.message);
    }
    // Unknown keys in the section or in a meta entry are ignored.
    read_ok("[templates]\nfoo = 1\n[templates.meta]\nhtml = { label = \"H\", colour = 3 }\n");
}

TEST(ConfigTemplates, PrecisionsAreKeptAsWritten) {
    Config c = read_ok(
        "[templates]\nfloat_precision = 1000000000\n[templates.meta]\nfloat = { precision = 9999999999 }\n"
        "hex = { precision = 7 }\n");
    EXPECT_EQ(c.templates.float_precision, 1000000000U);
    // 9999999999 does not fit into 32 bits, so the precision needs a 64-bit type. No upper limit
    // is applied while reading.
    EXPECT_EQ(c.templates.meta.find("float")->precision, 9999999999U);
    EXPECT_EQ(c.templates.meta.find("hex")->precision, 7U);
    // In the positional form the selected format comes first and the float precision second.
    EXPECT_EQ(read_ok("templates = [\"hex\", 3]\n").templates.float_precision, 3U);
}

TEST(ConfigTemplates, MenuEntriesAndLabels) {
    TemplatesConfig t = DEFAULT_INSTANCE().templates.clone();
    t.keys = {"hex", "nope", "hex"};
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // The key without a format is dropped, while the repeated one is listed twice: the order and
    // repetition in keys are the user's choice.
    EXPECT_EQ(t.menu_entries(), (Pairs{{"hex", "Hex"}, {"hex", "Hex"}}));
    t.keys.clear();
    EXPECT_TRUE(t.menu_entries().empty());

    // An empty label is still a label: it is returned as it is and does not fall back to the key,
    // unlike a label that is not set.
    t.meta.insert_or_assign("blank", FormatMeta{"", std::nullopt});
    struct Case {
        const char* key;
        const char* label;
    };
    // Without a label the first character of the key is turned into upper case by Unicode rules,
    // so "ß" grows to "SS" and "é" becomes "É". "1st" has no upper case form and stays, and an
    // empty key gives an empty label.
    const Case cases[] = {{"", ""},       {"ß", "SS"},          {"blank", ""},  {"oklch", "OKLCH"},
                          {"css", "Css"}, {"éclair", "Éclair"}, {"1st", "1st"}, {"vb", "VB Hex"}};
    t.meta.erase("oklch");
    t.meta.insert_or_assign("oklch", FormatMeta{"OKLCH", std::nullopt});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(t.label(c.key), c.label);
    }
    t.meta.erase("oklch");
    // With its entry gone, "oklch" gets the label made from the key, where only the first letter
    // is raised.
    EXPECT_EQ(t.label("oklch"), "Oklch");
}

// Walks down the fallbacks one step at a time, each step removing what the one before relied on.
// The calls build on each other, so their order matters.
TEST(ConfigTemplates, SelectionIsResolvedButNeverCorrected) {
    TemplatesConfig t = DEFAULT_INSTANCE().templates.clone();
    t.selected = "missing";
    EXPECT_EQ(t.resolved_selected(), "html");
    t.keys = {"nope", "hsl"};
    // "nope" has no format and is passed over, so the first usable key wins. It wins over "html",
    // which still exists at this point.
    EXPECT_EQ(t.resolved_selected(), "hsl");
    t.keys.clear();
    t.copy.entries.erase("html");
    // With no keys left, the first remaining copy format is taken; that is "hex" once "html" is
    // erased.
    EXPECT_EQ(t.resolved_selected(), "hex");
    t.copy.entries.clear();
    // Even with no formats at all a name is returned, so callers have to expect that the key it
    // names may have no copy text.
    EXPECT_EQ(t.resolved_selected(), "html");
    EXPECT_EQ(t.selected, "missing");
}

TEST(ConfigPickSystem, DefaultsAndChoices) {
    EXPECT_EQ(read_ok("[system]\n").system, SystemConfig::defaults());
    EXPECT_EQ(read_ok("[system]\n").system, (SystemConfig{TrayIcon::FullColor, CursorStyle::Crosshair, 60,
                                                          "Alt+Shift+X", 50, std::nullopt}));
    EXPECT_EQ(read_ok("[magnifier]\n").pick, (PickConfig{true, true, true}));

    struct Case {
        const char* text;
        TrayIcon tray;
        CursorStyle cursor;
    };
    // A choice can be written as a string or as a table with the name as its single key and an
    // empty value, such as { none = {} }. The last two rows leave out the cursor, which then stays
    // at the crosshair.
    const Case cases[] = {
        {"tray_icon = \"mono\"\ncursor = \"default\"", TrayIcon::Mono, CursorStyle::Default},
        {"tray_icon = \"mono-white\"\ncursor = { none = {} }", TrayIcon::MonoWhite, CursorStyle::None},
        {"tray_icon = { mono-black = [] }", TrayIcon::MonoBlack, CursorStyle::Crosshair},
        {"tray_icon = \"none\"", TrayIcon::None, CursorStyle::Crosshair},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Config cfg = read_ok(std::string("[system]\n") + c.text + "\n");
        EXPECT_EQ(cfg.system.tray_icon, c.tray);
        EXPECT_EQ(cfg.system.cursor, c.cursor);
    }
    // The system array has seven elements for six fields, and the last is ignored. Spaces inside
    // command arguments are kept, since " b " is passed on as written.
    Config p =
        read_ok("pick = [false]\nsystem = [\"mono\", \"none\", 0, \"Ctrl+K\", 5, [\"a\", \" b \"], 1]\n");
    EXPECT_EQ(p.pick, (PickConfig{false, true, true}));
    EXPECT_EQ(p.system, (SystemConfig{TrayIcon::Mono, CursorStyle::None, 0, "Ctrl+K", 5,
                                      std::vector<std::string>{"a", " b "}}));
    // An empty list is a value that was set, so it must not turn into nullopt.
    EXPECT_EQ(read_ok("[system]\nmenu_command = []\n").system.menu_command, std::vector<std::string>{});
}

TEST(ConfigPickSystem, MenuCommandFromText) {
    using List = std::vector<std::string>;
    // The answer has two levels. An outer nullopt means that the command or the whole text could
    // not be read; an inner one means that the text holds no command. A plain std::nullopt in the
    // rows below sets the outer level, which is why the other case needs this constant.
    const MenuCommandAnswer absent = std::optional<List>();
    struct Case {
        const char* text;
        MenuCommandAnswer answer;
    };
    const Case cases[] = {
        {"", absent},
        {"[system]\nhotkey = \"A\"\n", absent},
        {"system = 3\n", absent},
        {"system = [1]\n", absent},
        {"[[system]]\nmenu_command = [\"a\"]\n", absent},
        {"[system]\nmenu_command = \"rofi\"\n", std::nullopt},
        {"[system]\nmenu_command = [\"rofi\", 1]\n", std::nullopt},
        {"[system]\nmenu_command = { a = 1 }\n", std::nullopt},
        {"[[system.menu_command]]\na = 1\n", std::nullopt},
        {"[system]\nmenu_command = []\n", List{}},
        {"[system]\nmenu_command = [\"  rofi \", \"-dmenu\"]\n", List{"  rofi ", "-dmenu"}},
        {"[system]\nmenu_command = [\"rofi\"]\n[magnifier\n", std::nullopt},
        {"[magnifier]\naperture = \"wide\"\n[system]\nmenu_command = [\"fuzzel\", \"-d\"]\n",
         List{"fuzzel", "-d"}},
        {"system = { menu_command = [\"wofi\"] }\n", List{"wofi"}},
        {"system.menu_command = ['wofi', \"--dmenu\"]\n", List{"wofi", "--dmenu"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // This reader looks only at the one key. A wrong type elsewhere, such as aperture =
        // "wide", does not matter to it, though from_toml_str would reject the whole text. A
        // syntax error still does, because then nothing can be parsed.
        EXPECT_EQ(Config::parse_menu_command_from_str(c.text), c.answer);
    }
}

// Changes the copy in each kind of container it holds, the format map, the lists and the optional
// command, and then checks that the source kept its old contents and sizes. DEFAULT_INSTANCE() is
// cloned throughout these tests, so a shared container would let one test alter the defaults of
// the next.
TEST(ConfigClone, CopiesShareNothing) {
    Config a = DEFAULT_INSTANCE().clone();
    a.system.menu_command = std::vector<std::string>{"rofi"};
    Config b = a.clone();
    b.templates.copy.entries.insert_or_assign("html", "changed");
    b.templates.keys.push_back("x");
    b.history.colors.clear();
    b.system.menu_command->push_back("-dmenu");
    EXPECT_EQ(a.templates.copy.entries.find("html")->compare("#{R}{G}{B}"), 0);
    EXPECT_EQ(a.templates.keys.size(), 10U);
    EXPECT_EQ(a.history.colors.size(), 7U);
    EXPECT_EQ(a.system.menu_command->size(), 1U);
}

}  // namespace
}  // namespace zolt::core::config
