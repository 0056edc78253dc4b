// The KWin window-hints script against a fake KWin on a private bus: what
// KWin is asked to load, where the file lives, that it is gone afterwards,
// and the lines logged when KWin is absent or answers oddly.

#include "connectors/x11/kwin_script.hpp"

#include <fmt/format.h>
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

// The step line tagged KWin that says KWin has the script under `id`.
std::string loaded_line(int id) {
    return fmt::format("KWin]\x1b[22m Skip-taskbar script loaded (id: {})\n", id);
}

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
    // KWin 6 and KWin 5 name the windows and their signal differently.
    EXPECT_THAT(s.content, HasSubstr("workspace.windowAdded.connect(applyRule)"));
    EXPECT_THAT(s.content, HasSubstr("workspace.clientAdded.connect(applyRule)"));
    EXPECT_THAT(s.content,
                HasSubstr("workspace.windowList ? workspace.windowList() : workspace.clientList()"));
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
    EXPECT_EQ(kwin.calls(), (std::vector<std::string>{"load", "isScriptLoaded"}));
    EXPECT_THAT(log, HasSubstr(loaded_line(7)));
}

// KWin 5 keeps script 5 at /5, not at /Scripting/Script5.
TEST_F(KwinScriptTest, Kwin5RunsTheScriptAtItsId) {
    FakeKwinScripting kwin({.script_id = 5, .kwin5 = true});
    ASSERT_TRUE(kwin.ok()) << kwin.error();
    StderrCapture err;
    load_kwin_hints(kwin.client());
    EXPECT_THAT(err.stop(), HasSubstr(loaded_line(5)));
    EXPECT_EQ(kwin.runs(), std::vector<std::string>{"/5"});
}

// KWin answers -1 while a script of the name is loaded: the one an earlier zolt left.
TEST_F(KwinScriptTest, AScriptLeftLoadedIsReplaced) {
    FakeKwinScripting kwin({.ids = {-1, 4}, .kwin5 = true});
    ASSERT_TRUE(kwin.ok()) << kwin.error();
    StderrCapture err;
    load_kwin_hints(kwin.client());
    EXPECT_THAT(err.stop(), HasSubstr(loaded_line(4)));
    EXPECT_EQ(kwin.calls(), (std::vector<std::string>{"load", "unload", "load", "isScriptLoaded"}));
    EXPECT_EQ(kwin.runs(), std::vector<std::string>{"/4"});
    ASSERT_EQ(kwin.loads().size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(kwin.loads()[1].path));
}

TEST_F(KwinScriptTest, WhatKwinDidWithTheScriptIsLogged) {
    struct Case {
        const char* name;
        ScriptingPlan plan;
        std::string line;
        size_t runs;
    } cases[] = {
        {"refused twice", {.script_id = -1}, "KWin would not load the window hints script (id: -1)", 0},
        {"stopped by an error",
         {.script_id = 3, .script_fails = true},
         "KWin stopped the window hints script (id: 3) with an error (see KWin's log).",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeKwinScripting kwin(c.plan);
        ASSERT_TRUE(kwin.ok()) << kwin.error();
        StderrCapture err;
        load_kwin_hints(kwin.client());
        const std::string log = err.stop();
        // KWin gave an id: the step line, then what went wrong after it.
        const auto step = log.find(loaded_line(c.plan.ids.empty() ? c.plan.script_id : c.plan.ids.back()));
        ASSERT_NE(step, std::string::npos) << log;
        EXPECT_NE(log.find(c.line, step), std::string::npos) << log;
        EXPECT_EQ(kwin.runs().size(), c.runs);
    }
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
