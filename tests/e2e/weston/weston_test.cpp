// The probes and `--pick` on weston, a compositor without wlr-screencopy (and without
// KWin or a screenshot portal of its own): the outputs are still listed, and a capture
// that cannot work says which ways were tried and why each one failed. Each suite runs
// its own headless weston; a private bus, when a case needs one, holds a stand-in portal.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/spawn.hpp"
#include "support/background.hpp"
#include "support/fake_portal.hpp"
#include "support/private_bus.hpp"
#include "support/process.hpp"
#include "support/rig.hpp"
#include "support/temp_home.hpp"

namespace zolt::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

class Weston : public ::testing::Test {
  protected:
    static inline std::filesystem::path* runtime = nullptr;
    static inline std::optional<platform::Child>* weston = nullptr;

    static void SetUpTestSuite() {
        // Short: socket paths must stay under 108 bytes.
        char tmpl[] = "/tmp/zolt-weston-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        runtime = new std::filesystem::path(tmpl);
        ::chmod(tmpl, 0700);
        platform::SpawnOptions so;
        so.argv = {"weston",
                   "--backend=headless-backend.so",
                   "--socket=wayland-w",
                   "--width=1280",
                   "--height=720",
                   "--idle-time=0"};
        so.env = {"PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + runtime->string()};
        so.stdout_mode = so.stderr_mode = platform::Stdio::Null;
        weston = new std::optional<platform::Child>();
        auto child = platform::Child::spawn(so);
        ASSERT_TRUE(child) << child.error().message;
        weston->emplace(std::move(*child));
        for (int i = 0; i < 400 && !std::filesystem::exists(*runtime / "wayland-w"); ++i)
            std::this_thread::sleep_for(25ms);
        ASSERT_TRUE(std::filesystem::exists(*runtime / "wayland-w")) << "weston did not start";
    }
    static void TearDownTestSuite() {
        if (weston && *weston) (*weston)->kill();
        delete weston;
        weston = nullptr;
        if (runtime) std::filesystem::remove_all(*runtime);
        delete runtime;
        runtime = nullptr;
    }

    // No session bus unless one is given: none at its default place in the runtime folder.
    std::vector<std::string> env(const std::string& bus = {}) const {
        std::vector<std::string> e = {"PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + runtime->string(),
                                      "WAYLAND_DISPLAY=wayland-w"};
        auto h = home.env_list();
        e.insert(e.end(), h.begin(), h.end());
        if (!bus.empty()) e.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
        return e;
    }
    RunResult zolt(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{zolt_binary()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_process(argv, env(), RunOptions{.timeout = 30s});
    }

    TempHome home;
};

TEST_F(Weston, MonitorsListsTheOutputsWithoutAnyCaptureOrBus) {
    auto r = zolt({"--monitors"});
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.out,
              "# coords: absolute logical (compositor space)\n0\theadless\t1280x720\t0,0\t1.00\tnormal\n");
}

// Every way to capture is named with the reason it failed, for the probes and the pick.
TEST_F(Weston, WithoutABusEveryCaptureSaysWhyEachWayFailed) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"--pixel", "10,10"}, {"--pick"}}) {
        SCOPED_TRACE(args.front());
        auto r = zolt(args);
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(r.out, "");
        EXPECT_THAT(r.err, HasSubstr("All capture methods failed (Portal): "));
        EXPECT_THAT(r.err, HasSubstr("wlr-screencopy: this compositor does not offer it"));
        EXPECT_THAT(r.err, Not(HasSubstr("KWin"))) << "KWin is not this desktop";
    }
}

// A portal that never answers is not waited for in silence.
TEST_F(Weston, APortalThatDoesNotAnswerIsNamedWhileWaitedFor) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty()) << bus.error();
    FakePortal portal(bus.address());
    ASSERT_TRUE(portal.ok()) << portal.error();
    PortalPlan plan;
    plan.never_respond = true;
    portal.set_plan(plan);
    Background run({zolt_binary(), "--pixel", "10,10"}, env(bus.address()));
    EXPECT_TRUE(run.wait_err("Still waiting for the screenshot portal after 2 s", 1, 20s)) << run.err();
    EXPECT_THAT(run.err(), HasSubstr("Giving up after 30 s"));
}

}  // namespace
}  // namespace zolt::test
