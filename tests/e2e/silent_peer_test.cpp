// Peers that accept a connection and then never answer (a frozen compositor, a
// hung bus daemon), made by the test, against the real zolt on the rig: every
// road ends or goes on within a bound and says what it waited for; with the
// rig's X display set, the Wayland roads go to X11.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/x11_support.hpp"
#include "support/process.hpp"
#include "support/silent_socket.hpp"
#include "support/zolt_run.hpp"

namespace zolt::test {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// What zolt says when neither connector can run.
std::string neither(const std::string& wayland) {
    return "Error: Neither Wayland nor X11 is available\n\nCaused by:\n    0: Wayland: " + wayland +
           "\n    1: X11: DISPLAY is unset\n";
}

class CompositorPeer : public X11E2E {
  protected:
    explicit CompositorPeer(SilentSocket::Hangup hangup) : silent_(hangup) {}
    // The X11 tests' environment with WAYLAND_DISPLAY naming the silent socket,
    // and without DISPLAY when `x11` is false.
    std::vector<std::string> env(bool x11) const {
        std::vector<std::string> out;
        for (auto& kv : x11_env())
            if (x11 || !kv.starts_with("DISPLAY=")) out.push_back(std::move(kv));
        out.push_back("WAYLAND_DISPLAY=" + silent_.path());
        return out;
    }
    std::unique_ptr<Background> zolt(const std::vector<std::string>& args, bool x11) const {
        std::vector<std::string> argv{zolt_binary()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto p = std::make_unique<Background>(argv, env(x11));
        EXPECT_TRUE(p->started()) << p->start_error();
        return p;
    }
    void SetUp() override {
        X11E2E::SetUp();
        ASSERT_FALSE(silent_.path().empty());
    }
    SilentSocket silent_;
};

class SilentCompositor : public CompositorPeer {
  protected:
    SilentCompositor() : CompositorPeer(SilentSocket::Hangup::Never) {}
    const std::string GAVE_UP =
        "the Wayland compositor at " + silent_.path() + " did not send its globals within 5000 ms";
};

TEST_F(SilentCompositor, APickGoesToX11AndSaysWhy) {
    auto z = zolt({"--pick", "-f", "html", "--average", "1"}, true);
    ASSERT_NE(wait_for_overlay(30s), "") << z->err();
    ASSERT_TRUE(xdotool({"mousemove", "613", "377", "click", "1"}).ok());
    auto r = finish(*z, 10s);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, html_at(613, 377) + "\n");
    // A warning: printed although a pick prints no information lines.
    const auto at = r.err.find("Wayland connection failed (" + GAVE_UP + "). Falling back to X11 (xcb).\n");
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_NE(r.err.rfind("Warning]", at), std::string::npos) << r.err;
}

TEST_F(SilentCompositor, WithoutAnXDisplayAPickEndsWithTheReason) {
    auto z = zolt({"--pick"}, false);
    auto r = finish(*z, 30s);
    EXPECT_FALSE(r.timed_out) << r.err;
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, neither(GAVE_UP));
}

TEST_F(SilentCompositor, TheDaemonGoesToX11) {
    auto z = zolt({}, true);
    ASSERT_TRUE(z->wait_err("X11 backend active", 1, 30s)) << z->err();
    EXPECT_THAT(z->err(),
                HasSubstr("Wayland connection failed (" + GAVE_UP + "). Falling back to X11 (xcb).\n"));
    z->signal(SIGUSR1);
    EXPECT_NE(wait_for_overlay(), "") << z->err();
    ASSERT_TRUE(xdotool({"key", "Escape"}).ok());
    EXPECT_TRUE(wait_overlay_gone()) << z->err();
}

TEST_F(SilentCompositor, AProbeGoesToX11) {
    auto z = zolt({"--pixel", "100,200"}, true);
    auto r = finish(*z, 30s);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, html_at(100, 200) + "\n");
    EXPECT_THAT(r.err, HasSubstr("Wayland connection failed (" + GAVE_UP + "). Falling back to X11.\n"));
}

// ---- a compositor that hangs up during the first exchange ----------------------------------

std::string hangup_name(SilentSocket::Hangup h) {
    return h == SilentSocket::Hangup::AtOnce ? "AtOnce" : "AfterRequest";
}

}  // namespace

void PrintTo(SilentSocket::Hangup h, std::ostream* os) { *os << hangup_name(h); }

namespace {

class ClosingCompositor : public CompositorPeer, public testing::WithParamInterface<SilentSocket::Hangup> {
  protected:
    ClosingCompositor() : CompositorPeer(GetParam()) {}
    const std::string CLOSED =
        "the Wayland compositor at " + silent_.path() + " closed the connection before it sent its globals";
    RunResult end(Background& z) const {
        auto r = finish(z, 30s);
        EXPECT_FALSE(r.timed_out) << r.err;
        EXPECT_GE(silent_.accepted(), 1);
        return r;
    }
};

TEST_P(ClosingCompositor, AProbeNamesItAndGoesToX11) {
    auto z = zolt({"--pixel", "100,200", "-v"}, true);
    auto r = end(*z);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, html_at(100, 200) + "\n");
    EXPECT_THAT(r.err, HasSubstr("Wayland connection failed (" + CLOSED + "). Falling back to X11.\n"));
}

TEST_P(ClosingCompositor, WithoutAnXDisplayAProbeNamesItAndGoesToThePortal) {
    auto z = zolt({"--pixel", "100,200"}, false);
    auto r = end(*z);
    EXPECT_THAT(r.err, HasSubstr("probe Wayland bring-up failed (" + CLOSED + "); portal fallback\n"));
}

TEST_P(ClosingCompositor, WithoutAnXDisplayAPickSaysBothReasons) {
    auto z = zolt({"--pick"}, false);
    auto r = end(*z);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, neither(CLOSED));
}

TEST_P(ClosingCompositor, WithoutAnXDisplayTheDaemonSaysBothReasons) {
    auto z = zolt({}, false);
    auto r = end(*z);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, neither(CLOSED));
}

TEST_P(ClosingCompositor, TheDaemonNamesItAndGoesToX11) {
    auto z = zolt({}, true);
    ASSERT_TRUE(z->wait_err("X11 backend active", 1, 30s)) << z->err();
    EXPECT_THAT(z->err(),
                HasSubstr("Wayland connection failed (" + CLOSED + "). Falling back to X11 (xcb).\n"));
}

INSTANTIATE_TEST_SUITE_P(Hangups, ClosingCompositor,
                         testing::Values(SilentSocket::Hangup::AtOnce, SilentSocket::Hangup::AfterRequest),
                         [](const auto& info) { return hangup_name(info.param); });

// ---- a session bus that never answers -----------------------------------------------------

class SilentBus : public OverlayRigTest {};

TEST_F(SilentBus, TheDaemonStartsWithoutItAndSaysSo) {
    SilentSocket bus;
    ASSERT_FALSE(bus.path().empty());
    auto env = home_->env_list();
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.bus_address());
    ZoltRun run(rig(), {}, env);
    // The wait is far longer than the bounds of the bus (1 s for the hand-over,
    // 5 s for the other connections) and far shorter than sd-bus's own 90 s.
    ASSERT_TRUE(run.wait_for("System fonts loaded", 40s)) << run.err();
    ASSERT_TRUE(
        run.wait_for("DBus Tray Error: Cannot connect to the session bus: the bus accepted the "
                     "connection but did not complete its authentication within 5000 ms\n",
                     40s))
        << run.err();
    EXPECT_THAT(run.err(), HasSubstr("Single-instance hand-over skipped: Cannot connect to the session bus: "
                                     "the bus accepted the connection but did not complete its "
                                     "authentication within 1000 ms\n"));
    // It serves the pick signal.
    ASSERT_TRUE(run.signal(SIGUSR1));
    EXPECT_TRUE(run.wait_for("Launching overlays on", 20s)) << run.err();
}

TEST_F(SilentBus, ABusThatFallsSilentAfterHelloIsNamedWithItsTimeOut) {
    SilentSocket bus(SilentSocket::Until::HelloAnswered);
    ASSERT_FALSE(bus.path().empty());
    auto env = home_->env_list();
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.bus_address());
    ZoltRun run(rig(), {}, env);
    ASSERT_TRUE(run.wait_for("System fonts loaded", 40s)) << run.err();
    EXPECT_THAT(run.err(),
                HasSubstr("Single-instance hand-over skipped: the bus did not answer NameHasOwner: "
                          "timed out after 1000 ms\n"));
    // The tray's own calls to the bus daemon are bounded the same way as its connection.
    ASSERT_TRUE(run.wait_for("DBus Tray Error: AddMatch ", 20s)) << run.err();
    EXPECT_TRUE(run.wait_for("failed: the bus did not answer: timed out after 5000 ms\n", 1s)) << run.err();
    EXPECT_GE(bus.greeted(), 2);
    ASSERT_TRUE(run.signal(SIGUSR1));
    EXPECT_TRUE(run.wait_for("Launching overlays on", 20s)) << run.err();
}

}  // namespace
}  // namespace zolt::test
