// The color service: the HUD font search, the end of a daemon pick and the
// user events it handles itself, against a private home folder. The clipboard
// is read back by a real peer in tests/e2e/daemon_pick_test.cpp.

#include "daemon/color_service.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "build_info.hpp"
#include "core/config/config.hpp"
#include "daemon/daemon_test_support.hpp"
#include "daemon/dbus_menu.hpp"
#include "support/private_bus.hpp"
#include "support/require.hpp"
#include "support/stderr_capture.hpp"

namespace zolt::daemon {
namespace {

namespace fs = std::filesystem;
using core::config::Config;
using test::DaemonHome;
using test::slurp;
using test::spill;

// Counts overlapping matches too, since the search resumes one character after each hit: "aa"
// occurs twice in "aaa". The tests use it to show that a message was logged exactly once.
size_t count(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

// Gives each test its own home folder and helpers to build a service, catch its log and read back
// what it saved. The HUD font tests build on it as well.
class ColorServiceEvents : public ::testing::Test {
  protected:
    ColorService make() {
        // Swallows what the service logs while it is created, so that start-up messages do not mix
        // with the text a test examines.
        test::StderrCapture quiet;
        return ColorService::create();
    }
    // Runs `body` and returns what it logged.
    static std::string logged(const std::function<void()>& body) {
        // The log goes to stderr, so capturing that stream around `body` yields just the lines
        // written during the call.
        test::StderrCapture cap;
        body();
        return cap.stop();
    }
    // Parses the saved file afresh, so a test sees what a next start would load and not what the
    // service holds in memory. A file that does not parse is recorded as a failure and gives
    // default settings.
    Config on_disk() const {
        auto c = Config::from_toml_str(slurp(home.config_file()));
        EXPECT_TRUE(c) << (c ? "" : c.error().message);
        return c ? *c : Config{};
    }
    // Googletest builds a new fixture object for each test, so files written by one test are not
    // carried over to the next.
    DaemonHome home;
};

// ---- HUD font -----------------------------------------------------------------------------

class HudFont : public ColorServiceEvents {
  protected:
    // The configuration names one font folder inside the home, which is not created here, and
    // keeps the font cache in the home as well. Fonts installed on the machine therefore cannot
    // satisfy a search by accident.
    void SetUp() override {
        // A font database with no fonts at all, unless a test uses the system one.
        spill(home.root / "fonts.conf",
              "<?xml version=\"1.0\"?>\n<fontconfig>\n<dir>" + (home.root / "nofonts").string() +
                  "</dir>\n<cachedir>" + (home.root / "fccache").string() + "</cachedir>\n</fontconfig>\n");
        fontconfig.set((home.root / "fonts.conf").string());
    }
    // Returns the font bytes together with the log, because the bytes tell which file won and the
    // log tells which source was credited. An `exe` without a value leaves out the folders next to
    // the executable.
    std::pair<std::optional<std::vector<uint8_t>>, std::string> find(const std::optional<fs::path>& exe) {
        // Built anew for each search, after the test has set its environment variables.
        platform::FontDatabase db;
        std::optional<std::vector<uint8_t>> found;
        auto log = logged([&] { found = color_service::find_hud_font(db, exe); });
        return {found, log};
    }
    static std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
    // Only the path matters: the search derives font folders from it, and no program has to exist
    // there.
    fs::path exe() const { return home.root / "app/bin/zolt"; }
    // FONTCONFIG_FILE selects the font database and ZOLT_FONT_DIR the folder that is searched
    // first. Tests set or unset them before they call `find`.
    test::ScopedEnv fontconfig{"FONTCONFIG_FILE"};
    test::ScopedEnv font_dir{"ZOLT_FONT_DIR"};
};

TEST_F(HudFont, FontDirComesFirst) {
    // Each candidate file holds a different text in place of a real font, so the returned bytes
    // identify the place they came from.
    spill(home.root / "hud" / "JetBrainsMono-Regular.ttf", "dir-font");
    spill(home.root / "app/bin/fonts/JetBrainsMono-Regular.ttf", "exe-font");
    font_dir.set((home.root / "hud").string());
    auto [found, log] = find(exe());
    EXPECT_EQ(found, bytes("dir-font"));
    EXPECT_NE(
        log.find("HUD font from ZOLT_FONT_DIR: " + (home.root / "hud/JetBrainsMono-Regular.ttf").string()),
        std::string::npos)
        << log;
}

TEST_F(HudFont, MissesAreSilentAndTheExecutablesFoldersFollowInOrder) {
    // This folder does not exist. The search has to pass over it without a log line and go on to
    // the executable's folders.
    font_dir.set((home.root / "empty-dir").string());
    // The next path is reached through `app/bin/..`, and the system can only resolve that when
    // `app/bin` exists.
    fs::create_directories(home.root / "app/bin");
    spill(home.root / "app/share/zolt/fonts/JetBrainsMono-Regular.ttf", "share-font");
    auto [share, share_log] = find(exe());
    EXPECT_EQ(share, bytes("share-font"));
    EXPECT_EQ(share_log.find("ZOLT_FONT_DIR"), std::string::npos) << share_log;
    // The path is logged as it was put together, with the `..` left in.
    EXPECT_NE(share_log.find("HUD font: " +
                             (home.root / "app/bin/../share/zolt/fonts/JetBrainsMono-Regular.ttf").string()),
              std::string::npos)
        << share_log;

    // Both files exist now, and `bin/fonts` beside the executable must win over the shared folder.
    spill(home.root / "app/bin/fonts/JetBrainsMono-Regular.ttf", "exe-font");
    auto [beside, beside_log] = find(exe());
    EXPECT_EQ(beside, bytes("exe-font"));
    EXPECT_EQ(count(beside_log, "HUD font"), 1u) << beside_log;
}

TEST_F(HudFont, EmptyFontDirMeansTheCurrentFolder) {
    spill(home.root / "cwd/JetBrainsMono-Regular.ttf", "cwd-font");
    // Set but empty is not the same as unset: the file name is then looked up relative to the
    // current folder.
    font_dir.set("");
    const auto old = fs::current_path();
    // The current folder belongs to the whole process. It is put back right after the search,
    // before any check is made.
    fs::current_path(home.root / "cwd");
    auto [found, log] = find(std::nullopt);
    fs::current_path(old);
    EXPECT_EQ(found, bytes("cwd-font"));
    // With an empty folder the logged path is the bare file name.
    EXPECT_NE(log.find("HUD font from ZOLT_FONT_DIR: JetBrainsMono-Regular.ttf"), std::string::npos) << log;
}

TEST_F(HudFont, AnEmptyFileEndsTheSearchAndTheServiceSharesTheCodeFont) {
    // A file that exists but holds nothing still counts as found, so the good font beside the
    // executable is never reached.
    spill(home.root / "hud/JetBrainsMono-Regular.ttf", "");
    spill(home.root / "app/bin/fonts/JetBrainsMono-Regular.ttf", "exe-font");
    font_dir.set((home.root / "hud").string());
    auto [found, log] = find(exe());
    // An engaged result with no bytes differs from no result at all, so presence is checked first
    // and emptiness after it.
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->empty());
    EXPECT_EQ(count(log, "HUD font"), 1u) << log;

    // The service runs the same search with the same variables. Since the font file is empty, its
    // HUD font has to be the one it uses for code text.
    auto service = make();
    EXPECT_EQ(service.hud_font, service.font)
        << "an empty HUD font file must fall back to the code-text font";
}

TEST_F(HudFont, NothingAnywhereLogsNothing) {
    // No variable, no font file in the home and an empty font database: every source misses, and
    // the result is empty without a log line.
    font_dir.unset();
    auto [found, log] = find(exe());
    EXPECT_FALSE(found);
    EXPECT_EQ(log.find("HUD font"), std::string::npos) << log;
}

TEST_F(HudFont, TheSystemFontDatabaseServesTheInstalledFont) {
    // Goes back to the system's own configuration, which the other HUD font tests hide.
    fontconfig.unset();
    if (!fs::exists("/usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-Regular.ttf"))
        ZOLT_SKIP_WITHOUT_PACKAGE("fonts-jetbrains-mono", "the JetBrains Mono font");
    // No font file lies beside this executable path, so the search gets as far as the font
    // database.
    auto [found, log] = find(exe());
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, bytes(slurp("/usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-Regular.ttf")));
    EXPECT_NE(log.find("HUD font: JetBrains Mono from system fonts"), std::string::npos) << log;
}

TEST_F(ColorServiceEvents, TheSessionBusIsOptional) {
    // At this point the test has not started a bus of its own. The missing connection must not
    // keep the service from being created.
    EXPECT_FALSE(make().dbus) << "no bus: the service builds without one";
    test::PrivateBus bus;
    // An empty address means that the private bus did not start. The test ends here, as the check
    // below would otherwise fail for an unrelated reason.
    ASSERT_FALSE(bus.address().empty()) << bus.error();
    test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address());
    EXPECT_TRUE(make().dbus);
}

// ---- reload -------------------------------------------------------------------------------

TEST_F(ColorServiceEvents, ReloadFollowsTheFileAndReHuntsOnlyForANewFamily) {
    auto service = make();
    // Nothing in the file has changed. The reload is still reported, but the font search must not
    // run again.
    auto same = logged([&] { (void)service.reload_config(); });
    EXPECT_NE(same.find("Configuration hot-reloaded"), std::string::npos) << same;
    EXPECT_EQ(same.find("Re-hunting"), std::string::npos) << same;

    std::string text = slurp(home.config_file());
    // The leading line feed makes the match start at the beginning of a line. If the text is not
    // found, `npos + 1` wraps around to 0, which the next line catches.
    const auto at = text.find("\nfamily") + 1;
    ASSERT_NE(at, 0u);
    // Replaces the line up to its line end, whatever family it named before.
    text.replace(at, text.find('\n', at) - at, "family = \"No Such Family\"");
    spill(home.config_file(), text);
    auto changed = logged([&] { (void)service.reload_config(); });
    EXPECT_NE(changed.find("Config font changed to 'No Such Family'. Re-hunting..."), std::string::npos)
        << changed;
    EXPECT_NE(changed.find("New font loaded from cache"), std::string::npos) << changed;
    // The name asked for is remembered, although no such family exists and another font had to
    // serve.
    EXPECT_EQ(service.font_family_loaded, "No Such Family");
}

// ---- finalize_overlay ---------------------------------------------------------------------

struct SettingCase {
    const char* name;
    // Receives both configurations, because some cases depend on the value on both sides and not
    // just on the overlay's.
    std::function<void(Config& live, Config& overlay)> change;
    // Whether the configuration file is expected to be written.
    bool changed;
};

TEST_F(ColorServiceEvents, FinalizeSavesTheConfigurationOnlyWhenAnOverlaySettingChanged) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A NaN font size counts as changed even when both sides hold it, because NaN compares unequal
    // to itself. The last case alters settings outside the overlay's six and must not cause a
    // save.
    const std::vector<SettingCase> cases = {
        {"nothing", [](Config&, Config&) {}, false},
        {"aperture", [](Config&, Config& o) { o.magnifier.aperture += 2; }, true},
        {"aim_size", [](Config&, Config& o) { o.magnifier.aim_size += 2; }, true},
        {"size", [](Config&, Config& o) { o.magnifier.size += 10; }, true},
        {"font.size", [](Config& l, Config& o) { l.font.size = 48.0F, o.font.size = 52.0F; }, true},
        {"hud.show", [](Config&, Config& o) { o.hud.show = !o.hud.show; }, true},
        {"templates.selected", [](Config&, Config& o) { o.templates.selected = "hex"; }, true},
        {"NaN font size in the overlay", [nan](Config&, Config& o) { o.font.size = nan; }, true},
        {"NaN font size on both sides", [nan](Config& l, Config& o) { l.font.size = o.font.size = nan; },
         true},
        {"other settings only",
         [](Config&, Config& o) { o.colors.frame ^= 0xFFFFFF, o.physics.blur_radius += 3; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one home. Without these removals a setting saved by one case would be
        // loaded by the next.
        fs::remove_all(home.root / "config");
        fs::remove_all(home.root / "state");
        auto service = make();
        service.config.history.colors = {"#112233", "#AABBCC"};
        // The overlay starts as a copy of the live settings, so the two differ in nothing but what
        // the case changes.
        Config overlay = service.config;
        c.change(service.config, overlay);
        // Read after the service was created and before the pick ends, so a difference later on
        // can only come from `finalize_overlay`.
        const std::string config_before = slurp(home.config_file());

        // An empty color list stands for a cancelled pick. Settings and history are saved
        // nonetheless.
        auto log = logged([&] { service.finalize_overlay(overlay, {}, {}); });

        EXPECT_NE(log.find("Selection cancelled."), std::string::npos) << log;
        EXPECT_EQ(slurp(home.history_file()), test::history_text({"#112233", "#AABBCC"}));
        if (c.changed) {
            // One of two messages appears, and each branch also checks that the other is absent.
            EXPECT_NE(log.find("Configuration and history updated"), std::string::npos) << log;
            EXPECT_EQ(log.find("] History updated"), std::string::npos) << log;
            EXPECT_NE(slurp(home.config_file()), config_before);
        } else {
            EXPECT_NE(log.find("History updated"), std::string::npos) << log;
            EXPECT_EQ(log.find("Configuration and history updated"), std::string::npos) << log;
            EXPECT_EQ(slurp(home.config_file()), config_before);
        }
        // The six settings come back from the overlay; nothing else does.
        EXPECT_EQ(service.config.magnifier.aperture, overlay.magnifier.aperture);
        EXPECT_EQ(service.config.magnifier.aim_size, overlay.magnifier.aim_size);
        EXPECT_EQ(service.config.magnifier.size, overlay.magnifier.size);
        EXPECT_EQ(service.config.hud.show, overlay.hud.show);
        EXPECT_EQ(service.config.templates.selected, overlay.templates.selected);
        // When both sizes are NaN the equality fails, so that pair is accepted separately.
        EXPECT_TRUE(service.config.font.size == overlay.font.size ||
                    (std::isnan(service.config.font.size) && std::isnan(overlay.font.size)));
        // A newly created service supplies the colors to compare with, which shows that the frame
        // color altered in the last case stayed in the overlay.
        EXPECT_EQ(service.config.colors, make().config.colors);
    }
}

TEST_F(ColorServiceEvents, FinalizeWritesTheSavedSettingsAndPickedHistory) {
    auto service = make();
    service.config.history.colors = {"#112233"};
    Config overlay = service.config;
    overlay.font.size = 52.0F;
    overlay.templates.selected = "rgb";
    auto log = logged([&] {
        // Two colors without screen positions. They enter the history in the order of picking,
        // each at the front, so the second one, #010203, leads and the older #112233 ends up last.
        service.finalize_overlay(overlay, {{0xFF, 0x88, 0x00, 255}, {1, 2, 3, 255}}, {});
    });
    EXPECT_EQ(slurp(home.history_file()), test::history_text({"#010203", "#FF8800", "#112233"}));
    // Parsed from the file, so this proves that the two settings were saved and not merely changed
    // in memory.
    const Config saved = on_disk();
    EXPECT_EQ(saved.font.size, 52.0F);
    EXPECT_EQ(saved.templates.selected, "rgb");
    // No clipboard here: the colors stay in the history all the same.
    EXPECT_NE(log.find("Clipboard not available."), std::string::npos) << log;
    EXPECT_EQ(log.find("Copied"), std::string::npos) << log;
    // The menus follow the finished pick.
    auto snap = dbus_menu::MenuSnapshot::take();
    // The menu state must be refreshed by the pick itself, without a reload or restart.
    EXPECT_EQ(dbus_menu::MENU_STATE().state.history.front(), "#010203");
    EXPECT_EQ(snap.selected_template, "rgb");
}

TEST_F(ColorServiceEvents, HistoryIsWrittenAlsoWithWriteHistoryOff) {
    auto service = make();
    // The switch keeps the new color out of the list but does not stop the file from being
    // written: #112233 is saved and the picked #090909 is missing.
    service.config.pick.write_history = false;
    service.config.history.colors = {"#112233"};
    (void)logged([&] { service.finalize_overlay(service.config, {{9, 9, 9, 255}}, {}); });
    EXPECT_EQ(slurp(home.history_file()), test::history_text({"#112233"}));
}

TEST_F(ColorServiceEvents, PicksAndMenuCopiesKeepTheColorsOtherProcessesSavedMeanwhile) {
    auto service = make();
    // A probe saves its color after the daemon loaded the history (the built-in colors).
    spill(home.history_file(), test::history_text({"#0A0A0A"}));
    (void)logged([&] { service.finalize_overlay(service.config, {{1, 2, 3, 255}}, {}); });
    // The pick is added to what the file holds now, not to the list loaded at the start. Otherwise
    // #0A0A0A would be lost and the built-in colors would return.
    EXPECT_EQ(slurp(home.history_file()), test::history_text({"#010203", "#0A0A0A"}));
    EXPECT_EQ(dbus_menu::MENU_STATE().state.history, (std::vector<std::string>{"#010203", "#0A0A0A"}));

    // Then another one, and a color copied again from a menu.
    spill(home.history_file(), test::history_text({"#0B0B0B", "#010203", "#0A0A0A"}));
    (void)logged([&] { service.handle_user_event({UserEvent::CopyColor{"#0A0A0A"}}); });
    // A color that is already listed moves to the front instead of appearing twice, and the others
    // keep their order.
    EXPECT_EQ(slurp(home.history_file()), test::history_text({"#0A0A0A", "#0B0B0B", "#010203"}));
    EXPECT_EQ(dbus_menu::MENU_STATE().state.history.front(), "#0A0A0A");
}

// ---- copy_color ---------------------------------------------------------------------------

TEST_F(ColorServiceEvents, EchoLinesLineUpThePositionsOfOnePick) {
    auto service = make();
    service.config.templates.selected = "rgb";
    auto log = logged([&] {
        // The longest numbers, 1234 and -120, have four characters, and each x and y is padded to
        // that width so that the lines match up.
        service.copy_color({{255, 136, 0, 255}, {0, 0, 18, 255}}, {{5, -120}, {1234, 7}});
    });
    // In order: the position in grey, two blocks in the picked color, the hex value in bold, an
    // arrow, and the text of the selected template in cyan.
    EXPECT_NE(log.find("\x1b[90m(   5, -120)\x1b[0m \x1b[38;2;255;136;0m\u2588\u2588\x1b[0m "
                       "\x1b[1m#FF8800\x1b[22m \u2192 "
                       "\x1b[36m255, 136, 0\x1b[0m\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("\x1b[90m(1234,    7)\x1b[0m \x1b[38;2;0;0;18m"), std::string::npos) << log;

    // Without positions (a menu copy) the echo has no position part.
    auto single = logged([&] { service.copy_color({{1, 2, 3, 255}}, {}); });
    // The color blocks follow directly after the message label, which shows that no empty brackets
    // are left where a position would be.
    EXPECT_NE(single.find("Color]\x1b[22m \x1b[38;2;1;2;3m\u2588\u2588\x1b[0m \x1b[1m#010203\x1b[22m"),
              std::string::npos)
        << single;

    // Copy templates are rendered as written: padded tokens keep their dim markers.
    service.config.templates.copy.entries.insert_or_assign("pad", "{rd_pad}");
    // The selection is a key into the templates, so the entry is added before it is chosen.
    service.config.templates.selected = "pad";
    auto padded = logged([&] { service.copy_color({{5, 2, 3, 255}}, {}); });
    // Red 5 is padded to 005, and the bytes 1 and 2 enclose the two added zeros. The literal is
    // split because a C++ hex escape takes in all hex digits that follow: `\x0100` in one piece
    // would be a single escape.
    EXPECT_NE(padded.find("\x1b[36m\x01"
                          "00\x02"
                          "5\x1b[0m"),
              std::string::npos)
        << padded;
}

TEST_F(ColorServiceEvents, CopyFallsBackToTheFirstListedFormatAndHonoursItsPrecision) {
    auto service = make();
    service.config.templates.selected = "nosuch";
    // The first key is unknown as well and must be skipped. `hex` is the first one that has a
    // template.
    service.config.templates.keys = {"nosuch-either", "hex", "html"};
    auto log = logged([&] { service.copy_color({{0xAB, 0xCD, 0xEF, 255}}, {}); });
    EXPECT_NE(log.find("\x1b[36m0xABCDEF\x1b[0m"), std::string::npos) << log;
    EXPECT_EQ(service.config.templates.selected, "nosuch") << "the selection is not corrected";

    // With no keys listed there is still a last resort: the color is written as `#ABCDEF`.
    service.config.templates.keys.clear();
    auto first = logged([&] { service.copy_color({{0xAB, 0xCD, 0xEF, 255}}, {}); });
    EXPECT_NE(first.find("\x1b[36m#ABCDEF\x1b[0m"), std::string::npos) << first;

    service.config.templates.selected = "float";
    // The 2 is the number of decimals. 128 / 255 is about 0.50196 and therefore prints as 0.50.
    service.config.templates.meta.insert_or_assign("float", core::config::FormatMeta{std::nullopt, 2});
    auto precise = logged([&] { service.copy_color({{255, 128, 0, 255}}, {}); });
    EXPECT_NE(precise.find("\x1b[36m1.00, 0.50, 0.00\x1b[0m"), std::string::npos) << precise;
}

TEST_F(ColorServiceEvents, ClipboardSwitchedOffSkipsTheWriteButKeepsTheHistory) {
    auto service = make();
    // Switching the clipboard off has its own message. It must not be mixed up with the one for a
    // clipboard that cannot be reached.
    service.config.pick.clipboard = false;
    auto log = logged([&] { service.copy_color({{1, 2, 3, 255}}, {}); });
    EXPECT_NE(log.find("Clipboard write skipped (pick.clipboard = false)"), std::string::npos) << log;
    EXPECT_EQ(log.find("Clipboard not available."), std::string::npos) << log;
    EXPECT_EQ(service.config.history.colors.front(), "#010203");
}

// ---- handle_user_event --------------------------------------------------------------------

TEST_F(ColorServiceEvents, ConnectorEventsComeBackUnchangedAndLeaveNoTrace) {
    auto service = make();
    const Config before = service.config;
    // Launching comes both with and without a point, since either form must be handed back.
    std::vector<UserEvent> events = {{UserEvent::LaunchOverlay{{{-5, 7}}}},
                                     {UserEvent::LaunchOverlay{}},
                                     {UserEvent::ShowAbout{}},
                                     {UserEvent::Quit{}}};
    for (auto& e : events) {
        std::optional<UserEvent> back;
        auto log = logged([&] { back = service.handle_user_event(e); });
        // A returned event means that the service did not handle it and leaves it to the caller.
        // An empty result means that it is done.
        ASSERT_TRUE(back);
        // The index compares only the kind of event. The point inside it is checked separately
        // after the loop.
        EXPECT_EQ(back->kind.index(), e.kind.index());
        EXPECT_EQ(log, "");
    }
    auto back = service.handle_user_event({UserEvent::LaunchOverlay{{{-5, 7}}}});
    EXPECT_EQ(back->get<UserEvent::LaunchOverlay>()->point, (std::pair<int32_t, int32_t>{-5, 7}));
    EXPECT_EQ(service.config, before);
}

TEST_F(ColorServiceEvents, CopyColorCopiesAValidTextAsAOneColorPick) {
    auto service = make();
    struct Case {
        const char* text;
        const char* hex;
    };
    // More is accepted than six digits after one hash: repeated hashes, a plus sign and short
    // numbers, which are filled up with zeros. Of a longer number the low 24 bits count, so
    // 0x1FF8800 becomes #FF8800.
    for (auto [text, hex] : {Case{"#FF8800", "#FF8800"}, Case{"##12", "#000012"}, Case{"+abc", "#000ABC"},
                             Case{"#1FF8800", "#FF8800"}}) {
        SCOPED_TRACE(text);
        std::optional<UserEvent> back;
        auto log = logged([&] { back = service.handle_user_event({UserEvent::CopyColor{text}}); });
        EXPECT_FALSE(back);
        EXPECT_EQ(service.config.history.colors.front(), hex);
        // The echo shows the cleaned-up form and not the text that came in.
        EXPECT_NE(log.find(std::string("\x1b[1m") + hex + "\x1b[22m"), std::string::npos) << log;
        // The copied color leads the saved history and the menus at once.
        EXPECT_EQ(slurp(home.history_file()).find(std::string("colors = [\n    \"") + hex + "\""), 0u);
        EXPECT_EQ(dbus_menu::MENU_STATE().state.history.front(), hex);
    }
}

TEST_F(ColorServiceEvents, CopyColorWithABadTextDoesNothing) {
    auto service = make();
    const auto history = service.config.history.colors;
    const std::string saved = slurp(home.history_file());
    // A minus sign, blanks and a trailing line end are refused, as is a text without digits.
    // `#1FFFFFFFF` needs 33 bits, one more than a 32-bit number holds, whereas the seven digits
    // accepted above fit.
    for (const char* bad : {"#GG0000", "", "#", "+", "-1", "#-FF", "# FF0000", "#1FFFFFFFF", "#12\n"}) {
        SCOPED_TRACE(bad);
        std::optional<UserEvent> back;
        auto log = logged([&] { back = service.handle_user_event({UserEvent::CopyColor{bad}}); });
        // The event counts as handled although nothing was copied, so it is not passed on.
        EXPECT_FALSE(back);
        EXPECT_EQ(log, "");
        EXPECT_EQ(service.config.history.colors, history);
        // The file must stay as it was, not just the list in memory.
        EXPECT_EQ(slurp(home.history_file()), saved);
    }
}

TEST_F(ColorServiceEvents, ToggleHudFlipsSavesAndUpdatesTheMenuState) {
    auto service = make();
    // The expected messages depend on the starting value, so the test stops if the HUD is not
    // shown by default.
    ASSERT_TRUE(service.config.hud.show);
    auto first = logged([&] { EXPECT_FALSE(service.handle_user_event({UserEvent::ToggleHud{}})); });
    EXPECT_NE(first.find("HUD: off"), std::string::npos) << first;
    // One toggle has to reach the file and the menu state as well as the live setting.
    EXPECT_FALSE(on_disk().hud.show);
    EXPECT_FALSE(dbus_menu::MenuSnapshot::take().hud_show);
    // A second toggle must bring everything back, which shows that the value is flipped and not
    // just switched off.
    auto second = logged([&] { EXPECT_FALSE(service.handle_user_event({UserEvent::ToggleHud{}})); });
    EXPECT_NE(second.find("HUD: on"), std::string::npos) << second;
    EXPECT_TRUE(on_disk().hud.show);
    EXPECT_TRUE(dbus_menu::MenuSnapshot::take().hud_show);
}

TEST_F(ColorServiceEvents, SelectTemplateStoresEvenAnUnknownKey) {
    auto service = make();
    auto log =
        logged([&] { EXPECT_FALSE(service.handle_user_event({UserEvent::SelectTemplate{"nosuch"}})); });
    EXPECT_NE(log.find("Template selected: nosuch"), std::string::npos) << log;
    EXPECT_EQ(service.config.templates.selected, "nosuch");
    // The unknown key is saved as given. It is resolved only when a color is copied, so the choice
    // takes effect if such a template is added later.
    EXPECT_EQ(on_disk().templates.selected, "nosuch");
    EXPECT_EQ(dbus_menu::MenuSnapshot::take().selected_template, "nosuch");
    // Copies fall back to the first listed format meanwhile.
    auto copy = logged([&] { service.copy_color({{1, 2, 3, 255}}, {}); });
    EXPECT_NE(copy.find("\x1b[36m#010203\x1b[0m"), std::string::npos) << copy;
}

TEST_F(ColorServiceEvents, SelectTemplateLogsAPeersControlCharactersEscaped) {
    auto service = make();
    // The key comes from outside the process. Written raw, its line feed would start a new log
    // line and its escape sequence would color the terminal.
    auto log = logged([&] { (void)service.handle_user_event({UserEvent::SelectTemplate{"a\nb\x1b[31m"}}); });
    EXPECT_NE(log.find("Template selected: a\\nb\\u{1b}[31m"), std::string::npos) << log;
    // Looks for the escape byte together with `[31m`, because the log uses escape sequences of its
    // own.
    EXPECT_EQ(log.find('\x1b' + std::string("[31m")), std::string::npos) << log;
}

TEST_F(ColorServiceEvents, OpenConfigAndHomepageGoThroughTheOpeners) {
    // Stands in for the desktop's opener and appends its argument as one line to a file, so the
    // test can see what would have been opened.
    home.fake_program("xdg-open", "printf '%s\\n' \"$1\" >> \"" + (home.root / "opened").string() + "\"\n");
    test::ScopedEnv path("PATH", home.fake_path());
    // The openers run off the caller's thread: their lines come a moment later.
    auto opened_lines = [&](size_t n) {
        // The deadline uses the steady clock, which does not jump when the system time is set. A
        // missing line thus fails the test after ten seconds instead of blocking it.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            const std::string text = slurp(home.root / "opened");
            // Counts line ends rather than text, so a line that is only partly written does not
            // count yet.
            if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    };
    auto service = make();
    auto log = logged([&] { EXPECT_FALSE(service.handle_user_event({UserEvent::OpenConfig{}})); });
    EXPECT_NE(log.find("Opening config in editor: \"" + home.config_file().string() + "\""),
              std::string::npos)
        << log;
    // The first opener must be done before the second event is sent. Both run on their own, and
    // the final comparison relies on the order of the two lines.
    ASSERT_TRUE(opened_lines(1));
    EXPECT_FALSE(service.handle_user_event({UserEvent::OpenHomepage{}}));
    ASSERT_TRUE(opened_lines(2));
    EXPECT_EQ(slurp(home.root / "opened"), home.config_file().string() + "\n" + build_info::HOMEPAGE + "\n");
}

// An opener that runs the editor in the foreground does not hold the loop that asked for it.
TEST_F(ColorServiceEvents, OpenersAreNotWaitedForByTheCaller) {
    // The program sleeps for two seconds before it writes, so a caller that waited for it could
    // not meet the one-second limit below.
    home.fake_program("xdg-open",
                      "sleep 2; printf '%s\\n' \"$1\" >> \"" + (home.root / "opened").string() + "\"\n");
    test::ScopedEnv path("PATH", home.fake_path());
    auto service = make();
    // Taken just before the event, so that the limit covers the whole call.
    const auto asked = std::chrono::steady_clock::now();
    (void)logged([&] { EXPECT_FALSE(service.handle_user_event({UserEvent::OpenConfig{}})); });
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
    const auto until = asked + std::chrono::seconds(10);
    // Returning early is not enough: the opener still has to finish its work in the background.
    // The wait ends as soon as the file has content, at most ten seconds after the request.
    while (slurp(home.root / "opened").empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(slurp(home.root / "opened"), home.config_file().string() + "\n");
}

}  // namespace
}  // namespace zolt::daemon
