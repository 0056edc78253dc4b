// The launcher menu with a real menu program: fuzzel on the rig's sway, its
// line chosen by typing on the rig's virtual keyboard.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "daemon/daemon_test_support.hpp"
#include "daemon/pipe_menu.hpp"
#include "support/rig.hpp"

namespace zolt::daemon::pipe_menu {
namespace {

using namespace std::chrono_literals;

// Runs run_menu() with fuzzel as the configured menu command and answers it from a virtual
// keyboard. The menu call sits on its own thread while the test thread watches the screen, types
// and then collects the event. The fixture points the Wayland variables at the rig, so that fuzzel
// opens there.
class LauncherFuzzel : public test::RigTest {
  protected:
    void SetUp() override {
        test::RigTest::SetUp();
        if (HasFatalFailure()) return;
        wayland.set(rig().get("WAYLAND_DISPLAY"));
        runtime.set(rig().get("XDG_RUNTIME_DIR"));
    }
    // True once something covers the middle of either output.
    bool menu_shown() const {
        for (int n : {1, 2}) {
            const auto g = rig().output_geometry(n);
            auto px = rig().grim_pixel(g.x + g.width / 2, g.y + g.height / 2);
            // A failed screenshot yields no pixel and does not count as a shown menu.
            if (px && *px != rig().output_color(n)) return true;
        }
        return false;
    }
    test::DaemonHome home;
    test::ScopedEnv wayland{"WAYLAND_DISPLAY"};
    test::ScopedEnv runtime{"XDG_RUNTIME_DIR"};
    test::ScopedEnv path{"PATH"};
};

TEST_F(LauncherFuzzel, FuzzelReturnsTheLineTypedOnTheKeyboard) {
    test::spill(home.config_file(),
                "[system]\nmenu_command = [\"fuzzel\", \"--dmenu\", \"--prompt\", \"ZOLT \"]\n");
    dbus_menu::MenuSnapshot snap{
        {"#FF0000", "#00FF00"}, "html", {{"html", "HTML"}, {"hex", "Hex"}}, std::nullopt, true};
    test::VInput keyboard(rig());
    // menu_shown() only compares colors, so the outputs must start out uncovered.
    ASSERT_FALSE(menu_shown()) << "something already covers the outputs";
    auto answer = std::async(std::launch::async, [&] {
        return run_menu(snap, home.root / "swatches", home.config_file(), 60s, -1);
    });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!menu_shown() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    // Keys sent before the menu is up would not reach it.
    ASSERT_TRUE(menu_shown()) << "fuzzel did not show its menu";

    // The h fits both HTML and Hex, and the e rules out HTML.
    for (const char* key : {"h", "e", "x"}) ASSERT_TRUE(keyboard.key(key));
    ASSERT_TRUE(keyboard.key("Return"));
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
    auto event = answer.get();
    ASSERT_TRUE(event);
    auto select = event->get<UserEvent::SelectTemplate>();
    ASSERT_TRUE(select);
    // The event carries the template's key, not the label "Hex" shown in the menu.
    EXPECT_EQ(select->key, "hex");
}

}  // namespace
}  // namespace zolt::daemon::pipe_menu
