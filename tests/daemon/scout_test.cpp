// Hot-key texts: every edge of the "Modifier(s)+Key" form and the alias
// table; Scout::create without a usable display. The grab itself is tested
// under the rig's Xvfb in tests/e2e/hotkey_test.cpp.

#include "daemon/scout.hpp"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <string>

#include "support/scoped_env.hpp"
#include "support/stderr_capture.hpp"

namespace zolt::daemon::scout {
namespace {

// One row of the table: a text and the modifier bits and keysym it must yield. Letter rows name
// the lower-case keysym, so Shift shows up in the modifiers and not in the keysym.
struct Case {
    const char* text;
    uint8_t modifiers;
    uint32_t keysym;
};

// Each row goes through parse_hotkey and both halves of the result are compared. The ids are then
// compared in pairs, to show that they follow the parsed value and not the spelling.
TEST(HotKeyText, ParsesModifiersAndEveryKindOfKeyName) {
    // Tokens are split at '+', trimmed and matched without regard to case: " alt +  shift\t+ x "
    // gives ALT | SHIFT and XK_x. A repeated modifier counts once, and a lone key has modifiers 0.
    // Cmd alone means SUPER, while the CmdOrCtrl spellings mean CONTROL.
    const Case cases[] = {
        {"Alt+Shift+X", ALT | SHIFT, XK_x},
        {" alt +  shift\t+ x ", ALT | SHIFT, XK_x},
        {"SHIFT+ALT+x", ALT | SHIFT, XK_x},
        {"Option+KeyQ", ALT, XK_q},
        {"ctrl+keya", CONTROL, XK_a},
        {"Control+A", CONTROL, XK_a},
        {"CmdOrCtrl+A", CONTROL, XK_a},
        {"CmdOrControl+A", CONTROL, XK_a},
        {"CommandOrCtrl+A", CONTROL, XK_a},
        {"CommandOrControl+A", CONTROL, XK_a},
        {"Super+Digit1", SUPER, XK_1},
        {"Cmd+1", SUPER, XK_1},
        {"Command+0", SUPER, XK_0},
        {"Ctrl+Alt+Super+Shift+Z", CONTROL | ALT | SUPER | SHIFT, XK_z},
        {"Alt+Alt+X", ALT, XK_x},
        {"F1", 0, XK_F1},
        {"f12", 0, XK_F12},
        {"Shift+F24", SHIFT, XK_F24},
        {"Up", 0, XK_Up},
        {"ArrowUp", 0, XK_Up},
        {"Down", 0, XK_Down},
        {"ArrowLeft", 0, XK_Left},
        {"Right", 0, XK_Right},
        {"Space", 0, XK_space},
        {"Tab", 0, XK_Tab},
        {"Enter", 0, XK_Return},
        {"Esc", 0, XK_Escape},
        {"Escape", 0, XK_Escape},
        {"Backspace", 0, XK_BackSpace},
        {"Delete", 0, XK_Delete},
        {"Home", 0, XK_Home},
        {"End", 0, XK_End},
        {"PageUp", 0, XK_Prior},
        {"PageDown", 0, XK_Next},
        {"Insert", 0, XK_Insert},
        {"PrintScreen", 0, XK_Print},
        {"ScrollLock", 0, XK_Scroll_Lock},
        {"Num0", 0, XK_KP_0},
        {"Numpad9", 0, XK_KP_9},
        {"NumAdd", 0, XK_KP_Add},
        {"NumpadAdd", 0, XK_KP_Add},
        {"NumSubtract", 0, XK_KP_Subtract},
        {"NumMultiply", 0, XK_KP_Multiply},
        {"NumDivide", 0, XK_KP_Divide},
        {"NumEnter", 0, XK_KP_Enter},
        {"VolumeUp", 0, XF86XK_AudioRaiseVolume},
        {"AudioVolumeDown", 0, XF86XK_AudioLowerVolume},
        {"VolumeMute", 0, XF86XK_AudioMute},
        {"MediaPlay", 0, XF86XK_AudioPlay},
        {"MediaPlayPause", 0, XF86XK_AudioPlay},
        {"MediaPause", 0, XF86XK_AudioPause},
        {"MediaStop", 0, XF86XK_AudioStop},
        {"MediaTrackNext", 0, XF86XK_AudioNext},
        {"MediaTrackPrev", 0, XF86XK_AudioPrev},
        {"MediaTrackPrevious", 0, XF86XK_AudioPrev},
        {"Alt+`", ALT, XK_grave},
        {"Backquote", 0, XK_grave},
        {"Alt+-", ALT, XK_minus},
        {"Alt+=", ALT, XK_equal},
        {"Alt+[", ALT, XK_bracketleft},
        {"Alt+]", ALT, XK_bracketright},
        {"Alt+\\", ALT, XK_backslash},
        {"Alt+;", ALT, XK_semicolon},
        {"Alt+'", ALT, XK_apostrophe},
        {"Alt+,", ALT, XK_comma},
        {"Alt+.", ALT, XK_period},
        {"Alt+/", ALT, XK_slash},
        {"Slash", 0, XK_slash},
        {"Quote", 0, XK_apostrophe},
    };
    for (const auto& c : cases) {
        auto key = parse_hotkey(c.text);
        // Must be an ASSERT, because the next two lines read through the result; it ends the whole
        // test at the first text that is refused.
        ASSERT_TRUE(key) << c.text << ": " << key.error().message;
        EXPECT_EQ(key->modifiers, c.modifiers) << c.text;
        EXPECT_EQ(key->keysym, c.keysym) << c.text;
    }
    // The id has to depend on the modifiers too: the same key with and without Shift gives two
    // ids, while two spellings of one combination give the same id.
    EXPECT_NE(parse_hotkey("Alt+X")->id, parse_hotkey("Alt+Shift+X")->id);
    EXPECT_EQ(parse_hotkey("alt+x")->id, parse_hotkey(" Alt + KeyX ")->id);
}

// The refused forms fall into groups: two keys, an empty token, modifiers without a key, a key
// before its modifier, an unknown name, and a number out of range or padded (F0, F25, F01). A lone
// key takes no surrounding space, so " X" fails although " alt + x" style spacing is accepted
// around a '+'.
TEST(HotKeyText, Errors) {
    for (const char* text :
         {"Alt+Shift+X+Y", "Alt+Shift+", "+X",   "Alt++X",  "Alt+ +X",      "Alt+Shift",
          "Alt",           "",           " X",   "X ",      "X+Alt",        "Alt+!",
          "Alt+Plus",      "Shift+@",    "F0",   "F25",     "F01",          "Digit10",
          "Num10",         "KeyAB",      "Key1", "AltGr+X", "Alt+Shift+XX", "Alt+Shift+\u00e9"}) {
        // An EXPECT, so one wrongly accepted text does not hide the others; the quotes in the
        // message make leading and trailing spaces visible.
        EXPECT_FALSE(parse_hotkey(text)) << '"' << text << '"';
    }
}

// An empty DISPLAY has to be treated like a missing one, so both rounds expect the same error
// text.
TEST(ScoutCreate, WithoutADisplayItFails) {
    for (bool empty : {false, true}) {
        test::ScopedEnv display("DISPLAY");
        if (empty) {
            display.set("");
        } else {
            display.unset();
        }
        // The text is a valid hot key, so the error can come only from the display check.
        auto scout = Scout::create("Alt+Shift+X");
        ASSERT_FALSE(scout);
        EXPECT_EQ(scout.error().message,
                  "no X display (DISPLAY unset) \u2014 global hotkey unavailable; use the signal / shortcut "
                  "binding");
    }
}

// With DISPLAY set, create gets past the check tested above. From there a bad text and a server
// that does not answer are both survivable: the Scout exists, holds the fallback key and is merely
// not registered. The test relies on no X server listening on :4242.
TEST(ScoutCreate, AnUnparsableTextFallsBackAndAnUnreachableServerIsOnlyLogged) {
    test::ScopedEnv display("DISPLAY", ":4242");
    // Capturing has to start before create, which writes both log lines.
    test::StderrCapture cap;
    auto scout = Scout::create("Alt+Shift+");
    ASSERT_TRUE(scout) << "a refused hot key does not fail the Scout";
    EXPECT_FALSE(scout->registered());
    const std::string log = cap.stop();
    // Compares parsed values, so the Scout must hold the fallback itself and not just mention it
    // in the log.
    EXPECT_EQ(scout->hotkey(), *parse_hotkey("Alt+Shift+X"));
    EXPECT_NE(log.find("Failed to parse hotkey 'Alt+Shift+'. Falling back to 'Alt+Shift+X'"),
              std::string::npos)
        << log;
    // Only the fixed part of the line is searched; the details after it may vary.
    EXPECT_NE(log.find("Global Hotkey registration failed (Normal on Wayland). Details: "), std::string::npos)
        << log;
}

TEST(ScoutCreate, TheFallbackWarningShowsTheHotKeyTextEscaped) {
    test::ScopedEnv display("DISPLAY", ":4242");
    const std::pair<std::string, std::string> cases[] = {
        {"Alt+\x1b[2J+X", "Alt+\\u{1b}[2J+X"},
        {"Alt+Shift+X\nZOLT forged line", "Alt+Shift+X\\nZOLT forged line"},
        {"Ctrl+\r\x7f+\xff", "Ctrl+\\r\\u{7f}+\\xFF"},
    };
    for (const auto& [text, shown] : cases) {
        test::StderrCapture cap;
        auto scout = Scout::create(text);
        const std::string log = cap.stop();
        ASSERT_TRUE(scout);
        // The closing quote and the final newline are part of the search, which proves that the
        // whole warning sits on one line.
        EXPECT_NE(log.find("Failed to parse hotkey '" + shown + "'. Falling back to 'Alt+Shift+X'\n"),
                  std::string::npos)
            << log;
        // Cuts out the warning up to its line end, so bytes in front of it, such as a log prefix,
        // are not held against the escaping.
        const auto from = log.find("Failed to parse");
        const std::string line = log.substr(from, log.find('\n', from) - from);
        // A raw newline needs no entry here: it would have ended the line early and failed the
        // search above.
        for (char raw : {'\x1b', '\r', '\x7f'}) EXPECT_EQ(line.find(raw), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace zolt::daemon::scout
