/*
 * Connects tests to a GNOME desktop that a script has already started, by reading the env file it
 * left in the build folder. The fixture loads that environment, allows screenshots and makes a
 * temporary home before a test, then restores the permission and reaps children after it. Screen
 * size and picture colors come from variables in the same file.
 */
#include "support/gnome.hpp"

#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "platform/spawn.hpp"
#include "support/zolt_run.hpp"

namespace zolt::test {

std::string gnome_dir() { return std::string(ZOLT_BINARY_DIR) + "/gnome"; }
std::string mutter_dir() { return std::string(ZOLT_BINARY_DIR) + "/mutter"; }

Result<Rig> load_gnome(const std::string& dir) {
    auto desk = Rig::load_file(dir + "/env");
    // An env file without GNOME_SIZE counts as a desktop that is not running.
    if (!desk || desk->get("GNOME_SIZE").empty())
        return fail("GNOME rig not running in {}: tests/rig/gnome.sh (or mutter.sh) start", dir);
    return desk;
}

Result<> set_screenshot_permission(ScreenshotPermission p) {
    const char* what = p == ScreenshotPermission::Yes  ? "grant"
                       : p == ScreenshotPermission::No ? "deny"
                                                       : "forget";
    // The script changes the permission store from a child process, which gets 30 seconds before
    // the call counts as failed.
    auto r = run_process({"bash", Rig::source_path("tests/rig/gnome.sh"), what, gnome_dir()},
                         platform::child_environment(), RunOptions{.timeout = std::chrono::seconds(30)});
    if (!r.ok()) return fail("gnome.sh {}: {}", what, r.describe());
    return {};
}

std::unique_ptr<VInput> mutter_input(const Rig& desk) {
    int w = 1920, h = 1080;
    char x = 0;
    // "1280x800" is read as 1280, the character x, and 800.
    std::istringstream(desk.get("GNOME_SIZE")) >> w >> x >> h;
    return std::make_unique<VInput>(desk, std::vector<std::string>{Rig::tool("mutter_input"), "--size",
                                                                   std::to_string(w), std::to_string(h)});
}

void GnomeTest::SetUp() {
    auto desk = load_gnome();
    ASSERT_TRUE(desk.has_value()) << desk.error().message;
    desk_ = std::move(*desk);
    // Children get this process's environment under the desktop's: no X display there.
    ::unsetenv("DISPLAY");
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    home_ = std::make_unique<TempHome>();
    ASSERT_TRUE(set_screenshot_permission(ScreenshotPermission::Yes));
}

// GoogleTest calls this even after a fatal failure in SetUp(), so home_ may still be null here.
void GnomeTest::TearDown() {
    // EXPECT, not ASSERT, so the cleanup below still runs when this fails.
    EXPECT_TRUE(set_screenshot_permission(ScreenshotPermission::Yes));
    desk_.run({"wl-copy", "--clear"});
    // wl-copy's server is a child of ours while the subreaper flag is on.
    reap_children();
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    home_.reset();
}

std::uint32_t GnomeTest::quadrant(int i) const {
    std::istringstream in(desk_.get("GNOME_QUADRANTS"));
    std::string c;
    // For i = 2 this reads three words and keeps the third. A word that is not a color gives 0,
    // the same value as black.
    for (int k = 0; k <= i; ++k) in >> c;
    return parse_color(c).value_or(0);
}

int GnomeTest::width() const {
    // The added offset turns "1280x800" into the full geometry "1280x800+0+0" for the parser.
    return parse_geometry(desk_.get("GNOME_SIZE") + "+0+0").value_or(Geometry{}).width;
}
int GnomeTest::height() const {
    return parse_geometry(desk_.get("GNOME_SIZE") + "+0+0").value_or(Geometry{}).height;
}

std::vector<std::string> GnomeTest::env(std::vector<std::string> extra) const {
    auto e = home_->env_list();
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
}

}  // namespace zolt::test
