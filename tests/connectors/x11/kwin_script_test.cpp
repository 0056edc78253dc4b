// The KWin window-hints script against a fake KWin on a private bus: what
// KWin is asked to load, where the file lives, that it is gone afterwards,
// and the lines logged when KWin is absent or answers oddly.

#include "connectors/x11/kwin_script.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/terminal.hpp"
#include "support/fake_kwin_scripting.hpp"
#include "support/stderr_capture.hpp"

namespace zolt::test {
namespace {

using connectors::x11::kwin_hints_script;
using connectors::x11::load_kwin_hints;
using testing::HasSubstr;
using testing::Not;

class KwinScriptTest : public testing::Test {
  protected:
    void SetUp() override { core::terminal::VERBOSITY = 2; }
};

TEST_F(KwinScriptTest, KwinLoadsAReadablePrivateScriptThatIsGoneAfterwards) {
    FakeKwinScripting kwin({.script_id = 7});
    ASSERT_TRUE(kwin.ok()) << kwin.error();
    StderrCapture err;
    load_kwin_hints(kwin.client());
    const std::string log = err.stop();

    const auto loads = kwin.loads();
    ASSERT_EQ(loads.size(), 1u);
    const LoadedScript& s = loads[0];
    EXPECT_EQ(s.name, "zolt-skip-taskbar");
    EXPECT_TRUE(s.readable);
    EXPECT_EQ(s.content, kwin_hints_script());
    EXPECT_THAT(s.content, HasSubstr("resourceClass == \"zolt\""));
    EXPECT_THAT(s.content, HasSubstr("workspace.windowAdded.connect(applyRule)"));
    const std::filesystem::path path(s.path);
    EXPECT_TRUE(path.filename().string().starts_with(".tmp")) << s.path;
    EXPECT_EQ(path.extension(), ".js");
    // Owner-only, in a folder of its own, never through a link.
    EXPECT_EQ(s.file_mode, 0600u);
    EXPECT_EQ(s.dir_mode, 0700u);
    EXPECT_FALSE(s.file_was_link);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(path.parent_path()));

    EXPECT_EQ(kwin.runs(), std::vector<std::string>{"/Scripting/Script7"});
    EXPECT_THAT(log, HasSubstr("Skip-taskbar script loaded (id: 7)"));
}

TEST_F(KwinScriptTest, NegativeIdIsLoggedButNotRun) {
    FakeKwinScripting kwin({.script_id = -1});
    ASSERT_TRUE(kwin.ok()) << kwin.error();
    StderrCapture err;
    load_kwin_hints(kwin.client());
    EXPECT_THAT(err.stop(), HasSubstr("Skip-taskbar script loaded (id: -1)"));
    EXPECT_TRUE(kwin.runs().empty());
    ASSERT_EQ(kwin.loads().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(kwin.loads()[0].path));
}

TEST_F(KwinScriptTest, AReplyThatIsNoIdStopsSilently) {
    FakeKwinScripting kwin({.id_as_string = true});
    ASSERT_TRUE(kwin.ok()) << kwin.error();
    StderrCapture err;
    load_kwin_hints(kwin.client());
    EXPECT_THAT(err.stop(), Not(HasSubstr("KWin")));
    EXPECT_TRUE(kwin.runs().empty());
    ASSERT_EQ(kwin.loads().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(kwin.loads()[0].path));
}

TEST_F(KwinScriptTest, WithoutKwinThreeInfoLinesNameTheBusError) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty()) << bus.error();
    auto conn = platform::dbus::Connection::open_address(bus.address());
    ASSERT_TRUE(conn) << conn.error().message;
    StderrCapture err;
    load_kwin_hints(*conn);
    const std::string log = err.stop();
    EXPECT_THAT(log, HasSubstr("KWin Scripting not available (expected on non-KDE):\n"));
    EXPECT_THAT(log, HasSubstr(" org.freedesktop.DBus.Error.ServiceUnknown:\n"));
    EXPECT_THAT(log, HasSubstr(" The name org.kde.KWin was not provided by any .service files\n"));
}

TEST_F(KwinScriptTest, QuietRunPrintsNothing) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty()) << bus.error();
    auto conn = platform::dbus::Connection::open_address(bus.address());
    ASSERT_TRUE(conn) << conn.error().message;
    core::terminal::VERBOSITY = 1;
    StderrCapture err;
    load_kwin_hints(*conn);
    EXPECT_EQ(err.stop(), "");
}

}  // namespace
}  // namespace zolt::test
