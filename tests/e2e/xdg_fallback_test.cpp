// --pick on a compositor without layer shell: cage (headless, run as the rig's
// user) gets fullscreen xdg windows instead, which are captured, painted and
// ended by the idle limit (cage offers no virtual input).

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/spawn.hpp"
#include "support/rig.hpp"
#include "support/temp_home.hpp"
#include "support/zolt_run.hpp"

namespace zolt::test {
namespace {

using namespace std::chrono_literals;

// A headless cage on a runtime folder of its own, running `sleep` as its one client.
class Cage {
  public:
    Cage() {
        const passwd* pw = ::getpwnam("zolt-rig");
        if (!pw) {
            error_ = "no rig user";
            return;
        }
        char tmpl[] = "/run/zolt-cage.XXXXXX";
        if (!::mkdtemp(tmpl)) {
            error_ = "mkdtemp failed";
            return;
        }
        dir_ = tmpl;
        (void)!::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid);
        platform::SpawnOptions so;
        so.argv = {"setpriv",
                   fmt::format("--reuid={}", pw->pw_uid),
                   fmt::format("--regid={}", pw->pw_gid),
                   "--init-groups",
                   "--",
                   "env",
                   "-i",
                   "PATH=/usr/bin:/bin",
                   "XDG_RUNTIME_DIR=" + dir_.string(),
                   "WLR_BACKENDS=headless",
                   "WLR_RENDERER=pixman",
                   "WLR_LIBINPUT_NO_DEVICES=1",
                   "cage",
                   "--",
                   "sleep",
                   "60"};
        so.env = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
        auto child = platform::Child::spawn(so);
        if (!child) {
            error_ = child.error().message;
            return;
        }
        child_.emplace(std::move(*child));
        for (int i = 0; i < 100 && !std::filesystem::exists(socket()); ++i) std::this_thread::sleep_for(50ms);
        if (!std::filesystem::exists(socket())) error_ = "cage did not open its socket";
    }
    ~Cage() {
        if (child_) child_->kill();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    [[nodiscard]] std::string socket() const { return (dir_ / "wayland-0").string(); }
    [[nodiscard]] const std::string& error() const { return error_; }

  private:
    std::filesystem::path dir_;
    std::optional<platform::Child> child_;
    std::string error_;
};

class XdgFallbackE2E : public RigTest {};

TEST_F(XdgFallbackE2E, PickRunsInFullscreenWindowsWithoutLayerShell) {
    Cage cage;
    ASSERT_EQ(cage.error(), "");
    TempHome home(rig().get("RIG_DIR") + "/xdg-e2e");
    home.write(home.config_file(), "[system]\nauto_cancel = 1\n");
    auto env = home.env_list();
    env.push_back("WAYLAND_DISPLAY=" + cage.socket());
    env.push_back("ZOLT_DAMAGE_TRACE=1");
    ZoltRun run(rig(), {"--pick", "-v"}, env);
    auto done = run.finish(20s);
    EXPECT_EQ(done.code, 130) << done.err;
    EXPECT_NE(done.err.find("Launching overlays on 1 monitor(s)"), std::string::npos) << done.err;
    // The window was configured and painted whole.
    EXPECT_NE(done.err.find("COLD/full"), std::string::npos) << done.err;
}

}  // namespace
}  // namespace zolt::test
