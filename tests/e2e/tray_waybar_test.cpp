// Smoke test with a real tray host: waybar under the rig's headless sway is
// the status notifier watcher and host. It must take the daemon's item, read
// its properties and fetch its menu.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/background.hpp"
#include "support/require.hpp"
#include "support/rig.hpp"
#include "support/temp_home.hpp"

namespace zolt::test {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

class TrayWaybar : public RigTest {};

TEST_F(TrayWaybar, WaybarRegistersTheItemAndReadsItsMenu) {
    if (access("/usr/bin/waybar", X_OK) != 0) ZOLT_SKIP_WITHOUT_PACKAGE("waybar", "/usr/bin/waybar");
    TempHome home;
    home.write(home.root / "waybar/config",
               R"({"layer": "top", "height": 30, "modules-right": ["tray"], "tray": {"icon-size": 21}})");
    home.write(home.root / "waybar/style.css", "* { font-size: 12px; }\n");
    std::vector<std::string> env = rig().environment(home.env_list());

    // Every call to the tray's two objects, as any peer on the bus sees them.
    Background monitor(
        {"/usr/bin/dbus-monitor", "--address", rig().get("DBUS_SESSION_BUS_ADDRESS"),
         "type='method_call',path='/StatusNotifierItem'", "type='method_call',path='/MenuBar'"},
        env);
    ASSERT_TRUE(monitor.started()) << monitor.start_error();
    Background waybar({"/usr/bin/waybar", "-c", (home.root / "waybar/config").string(), "-s",
                       (home.root / "waybar/style.css").string()},
                      env);
    ASSERT_TRUE(waybar.started()) << waybar.start_error();
    ASSERT_TRUE(waybar.wait_either("Bar configured", 15s)) << waybar.out() << waybar.err();

    Background tray({Rig::tool("tray_driver"), "--tray"}, env);
    // waybar's watcher may come up a moment after its bar: either line means registered.
    ASSERT_TRUE(tray.wait_err("LayoutUpdated signal emitted", 1, 15s)) << tray.err();
    if (tray.err().find("StatusNotifierItem registered") == std::string::npos) {
        EXPECT_TRUE(tray.wait_err("StatusNotifierWatcher reappeared", 1, 10s)) << tray.err();
    }
    EXPECT_TRUE(monitor.wait_out(
        "path=/StatusNotifierItem; interface=org.freedesktop.DBus.Properties; member=GetAll", 1, 15s))
        << monitor.out();
    EXPECT_TRUE(monitor.wait_out("path=/MenuBar; interface=com.canonical.dbusmenu; member=GetLayout", 1, 15s))
        << monitor.out();
    EXPECT_THAT(tray.err(), testing::Not(HasSubstr("DBus Tray Error")));

    // A click on the item from the host's side reaches the daemon as a launch.
    auto r = rig().run({"busctl", "--user", "call", "org.kde.StatusNotifierItem.Tintavo",
                        "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", "ii", "5", "7"});
    EXPECT_TRUE(r.ok()) << r.describe();
    EXPECT_TRUE(tray.wait_out("event LaunchOverlay 5,7\n"));
}

}  // namespace
}  // namespace zolt::test
