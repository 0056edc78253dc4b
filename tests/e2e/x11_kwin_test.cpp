// zolt --pick on Xvfb talking to a fake KWin on a private session bus: the
// window-hints script is loaded from a private file that is gone afterwards,
// and KWin's cursor position is where the overlay starts (and picks).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/x11_support.hpp"
#include "support/fake_kwin_scripting.hpp"

namespace zolt::test {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

class X11KwinE2E : public X11E2E {};

TEST_F(X11KwinE2E, ScriptIsLoadedAndRunAndKwinCursorDrivesThePick) {
    FakeKwinScripting kwin({.script_id = 12, .cursor = std::pair{2503, 301}});
    ASSERT_TRUE(kwin.ok()) << kwin.error();
    // The pointer itself rests elsewhere: KWin's answer must win over QueryPointer.
    ASSERT_TRUE(xdotool({"mousemove", "40", "50"}).ok());
    auto z = start_zolt({"--pick", "-f", "html", "--average", "1", "-v"},
                        {"DBUS_SESSION_BUS_ADDRESS=" + kwin.address()});
    ASSERT_TRUE(z);
    ASSERT_NE(wait_for_overlay(), "") << z->err();
    ASSERT_TRUE(xdotool({"key", "Return"}).ok());
    auto r = finish(*z, 10s);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, html_at(2503, 301) + "\n");
    EXPECT_THAT(r.err, HasSubstr("Real cursor position: (2503, 301)"));
    EXPECT_THAT(r.err, HasSubstr("Using KWin compositor cursor: 2503, 301"));
    EXPECT_THAT(r.err, HasSubstr("KWin]\x1b[22m Skip-taskbar script loaded (id: 12)\n"));

    const auto loads = kwin.loads();
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_TRUE(loads[0].readable);
    EXPECT_THAT(loads[0].content, HasSubstr("\"zolt\""));
    EXPECT_EQ(loads[0].file_mode, 0600u);
    EXPECT_FALSE(std::filesystem::exists(loads[0].path));
    EXPECT_EQ(kwin.runs(), std::vector<std::string>{"/Scripting/Script12"});
    EXPECT_EQ(kwin.cursor_calls(), 1);
}

TEST_F(X11KwinE2E, WithoutKwinThePickLogsWhyAndGoesOn) {
    auto z = start_zolt({"--pick", "-v"});
    ASSERT_TRUE(z);
    ASSERT_NE(wait_for_overlay(), "") << z->err();
    ASSERT_TRUE(xdotool({"key", "Escape"}).ok());
    auto r = finish(*z, 10s);
    EXPECT_EQ(r.exit_code, 130);
    EXPECT_THAT(r.err, HasSubstr("KWin Scripting not available (expected on non-KDE):\n"));
    EXPECT_THAT(r.err, HasSubstr(" org.freedesktop.DBus.Error.ServiceUnknown:\n"));
    EXPECT_THAT(r.err, HasSubstr("was not provided by any .service files\n"));
}

}  // namespace
}  // namespace zolt::test
