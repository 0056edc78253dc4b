// The end of a daemon pick against a real clipboard peer: wl-paste on the
// rig's sway reads what the color service copied.

#include <gtest/gtest.h>

#include <string>

#include "daemon/color_service.hpp"
#include "daemon/daemon_test_support.hpp"
#include "support/rig.hpp"
#include "support/stderr_capture.hpp"

namespace zolt::daemon {
namespace {

class DaemonPickClipboard : public test::RigTest {
  protected:
    void SetUp() override {
        test::RigTest::SetUp();
        if (HasFatalFailure()) return;
        wayland.set(rig().get("WAYLAND_DISPLAY"));
        runtime.set(rig().get("XDG_RUNTIME_DIR"));
        ASSERT_TRUE(rig().run({"wl-copy", "--clear"}).ok());
    }
    std::string paste() const {
        auto r = rig().run({"wl-paste", "--no-newline"});
        EXPECT_TRUE(r.ok()) << r.describe();
        return r.out;
    }
    test::DaemonHome home;
    test::ScopedEnv wayland{"WAYLAND_DISPLAY"};
    test::ScopedEnv runtime{"XDG_RUNTIME_DIR"};
};

TEST_F(DaemonPickClipboard, ADeckIsJoinedWithTheSeparatorOnTheClipboard) {
    auto service = [] {
        test::StderrCapture quiet;
        return ColorService::create();
    }();
    ASSERT_TRUE(service.clipboard) << "the service opens its clipboard when it is built";
    std::string log;
    {
        test::StderrCapture cap;
        service.finalize_overlay(service.config, {{255, 0, 0, 255}, {0, 128, 255, 255}, {1, 2, 3, 255}},
                                 {{0, 0}, {10, 10}, {-4, 20}});
        log = cap.stop();
    }
    EXPECT_EQ(paste(), "#FF0000\n#0080FF\n#010203");
    EXPECT_NE(log.find("Copied 3 color(s)"), std::string::npos) << log;
    EXPECT_EQ(test::slurp(home.history_file())
                  .find("colors = [\n    \"#010203\",\n    \"#0080FF\",\n    \"#FF0000\",\n"),
              0u);

    // Another separator and format; a service whose clipboard went away opens a new one.
    service.config.templates.deck_separator = " ; {nl}{nl}";
    service.config.templates.selected = "hex";
    service.clipboard.reset();
    {
        test::StderrCapture cap;
        service.copy_color({{0xAB, 0xCD, 0xEF, 255}, {0, 0, 0, 255}}, {});
        log = cap.stop();
    }
    EXPECT_EQ(paste(), "0xABCDEF ; \n\n0x000000");
    EXPECT_TRUE(service.clipboard);
    EXPECT_NE(log.find("Copied 2 color(s)"), std::string::npos) << log;
}

}  // namespace
}  // namespace zolt::daemon
