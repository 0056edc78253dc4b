// The global hot key on the rig's Xvfb, pressed by xdotool through XTEST.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "daemon/scout.hpp"
#include "support/rig.hpp"
#include "support/scoped_env.hpp"
#include "support/stderr_capture.hpp"

namespace zolt::daemon::scout {
namespace {

using namespace std::chrono_literals;

// Registers global key combinations inside the test process with Scout::create() and presses them
// with xdotool on the rig's display. Each test builds a Scout through make(), which also hands
// back what was logged, then sends keys and compares the states gathered by events(). The Scout
// has to stay in scope while keys are sent, as its destruction gives the combination up.
// poll_hotkey_event() takes no scout, so events are not tied to the one that caused them.
class HotKeyGrab : public test::RigTest {
  protected:
    void SetUp() override {
        test::RigTest::SetUp();
        // A fatal failure in the base SetUp() only returns from that function, so without this
        // check the code below would use a rig that did not load.
        if (HasFatalFailure()) return;
        display.set(rig().get("DISPLAY"));
        // Drains events left over from an earlier test, which would otherwise be counted in this
        // one.
        while (poll_hotkey_event()) {
        }
    }
    void TearDown() override {
        // Leave NumLock off for the next test.
        if (numlock_on()) (void)xdotool({"key", "Num_Lock"});
    }
    Scout make(const std::string& text, std::string* log = nullptr) {
        test::StderrCapture cap;
        auto scout = Scout::create(text);
        // The event thread logs the outcome of the registration.
        if (scout) (void)scout->registered();
        if (log) *log = cap.stop();
        EXPECT_TRUE(scout);
        return std::move(*scout);
    }
    test::RunResult xdotool(std::vector<std::string> args) const {
        args.insert(args.begin(), "xdotool");
        auto r = rig().run(args);
        EXPECT_TRUE(r.ok()) << r.describe();
        return r;
    }
    bool numlock_on() const {
        const std::string q = rig().run({"xset", "q"}).out;
        const auto at = q.find("Num Lock:");
        // The value must start with "on" at its first non-blank. With at = 0, "Num Lock:    on"
        // gives 13 on both sides, while "off" gives 13 against a later match or npos.
        return at != std::string::npos && q.find_first_not_of(' ', at + 9) == q.find("on", at + 9);
    }
    // Every event that arrives until `quiet` passes without a new one (bounded).
    std::vector<HotKeyState> events(std::chrono::milliseconds quiet = 400ms) {
        std::vector<HotKeyState> out;
        auto last = std::chrono::steady_clock::now();
        const auto bound = last + 10s;
        // Each event restarts the quiet period, so the bound, 10 s from the call, is what ends a
        // steady stream. With no event the call returns empty after about 400 ms.
        while (std::chrono::steady_clock::now() - last < quiet && std::chrono::steady_clock::now() < bound) {
            if (auto e = poll_hotkey_event()) {
                out.push_back(e->state);
                last = std::chrono::steady_clock::now();
            } else {
                std::this_thread::sleep_for(5ms);
            }
        }
        return out;
    }
    const std::vector<HotKeyState> once = {HotKeyState::Pressed, HotKeyState::Released};
    test::ScopedEnv display{"DISPLAY"};
};

TEST_F(HotKeyGrab, PressThenReleaseGivesOneOfEach) {
    std::string log;
    auto scout = make("Alt+Shift+X", &log);
    ASSERT_TRUE(scout.registered()) << log;
    EXPECT_NE(log.find("Global Hotkey registered: Alt+Shift+X"), std::string::npos) << log;

    xdotool({"keydown", "alt+shift+x"});
    // The keys are still down while this waits out the quiet period, so a Released that came with
    // the press would show up here.
    EXPECT_EQ(events(), std::vector<HotKeyState>{HotKeyState::Pressed}) << "a press alone opens nothing";
    xdotool({"keyup", "alt+shift+x"});
    EXPECT_EQ(events(), std::vector<HotKeyState>{HotKeyState::Released});

    // Other combinations of the same key are not ours.
    xdotool({"key", "alt+x", "shift+x", "x"});
    EXPECT_TRUE(events().empty());
}

TEST_F(HotKeyGrab, HeldKeysFireOnce) {
    auto scout = make("Alt+Shift+X");
    ASSERT_TRUE(scout.registered());
    // Long past the server's auto-repeat delay.
    xdotool({"keydown", "alt+shift+x", "sleep", "1.5", "keyup", "alt+shift+x"});
    EXPECT_EQ(events(), once);
}

TEST_F(HotKeyGrab, NumLockAndCapsLockDoNotDisableIt) {
    auto scout = make(" ctrl + alt + p ");
    ASSERT_TRUE(scout.registered());
    xdotool({"key", "Num_Lock"});
    // If NumLock had not gone on, the next key press would prove nothing.
    ASSERT_TRUE(numlock_on());
    xdotool({"key", "ctrl+alt+p"});
    EXPECT_EQ(events(), once);
    // NumLock is still on, so this press runs under both locks. The second tap turns Caps Lock off
    // again, which TearDown() does not do.
    xdotool({"key", "Caps_Lock"});
    xdotool({"key", "ctrl+alt+p"});
    xdotool({"key", "Caps_Lock"});
    EXPECT_EQ(events(), once);
}

TEST_F(HotKeyGrab, AnotherClientsGrabIsReportedAndTheDaemonRunsOn) {
    auto first = make("Super+F7");
    ASSERT_TRUE(first.registered());
    std::string log;
    auto second = make("Super+F7", &log);
    EXPECT_FALSE(second.registered());
    EXPECT_NE(
        log.find(
            "Global Hotkey registration failed (Normal on Wayland). Details: FailedToRegister(\"BadAccess"),
        std::string::npos)
        << log;
    // The holder is unaffected, and so is this process.
    xdotool({"key", "super+F7"});
    // One pair only: a refused second scout that still delivered events would make it four
    // entries.
    EXPECT_EQ(events(), once);
}

TEST_F(HotKeyGrab, AnUnparsableTextRegistersTheBuiltInKey) {
    std::string log;
    auto scout = make("Alt+Shift+X+Y", &log);
    EXPECT_NE(log.find("Failed to parse hotkey 'Alt+Shift+X+Y'. Falling back to 'Alt+Shift+X'"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Global Hotkey registered: Alt+Shift+X"), std::string::npos) << log;
    xdotool({"key", "alt+shift+x"});
    EXPECT_EQ(events(), once);
}

TEST_F(HotKeyGrab, TheRegisteredTextIsShownEscaped) {
    std::string log;
    // The text holds real tab characters. The log must show each as a backslash and a t, the
    // trailing one included.
    auto scout = make("Ctrl+\tAlt+P\t", &log);
    ASSERT_TRUE(scout.registered()) << log;
    EXPECT_NE(log.find("Global Hotkey registered: Ctrl+\\tAlt+P\\t\n"), std::string::npos) << log;
}

TEST_F(HotKeyGrab, ReleasingTheScoutReleasesTheKey) {
    { auto scout = make("Alt+Shift+X"); }
    // X gives a key grab to one client at a time, so a grab left behind by the first scout would
    // make this one fail.
    auto again = make("Alt+Shift+X");
    EXPECT_TRUE(again.registered());
}

}  // namespace
}  // namespace zolt::daemon::scout
