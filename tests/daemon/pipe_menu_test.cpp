// The launcher menu against fake rofi, wofi and fuzzel on PATH that record
// their argv, standard input and environment and answer in scripted ways.

#include "daemon/pipe_menu.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/daemon_test_support.hpp"
#include "support/stderr_capture.hpp"

namespace zolt::daemon::pipe_menu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::slurp;
using test::spill;

class LauncherMenu : public ::testing::Test {
  protected:
    // A fake menu program: records argv (one a line), stdin and environment
    // under rec/NAME.*, then runs `answer` (shell code printing the choice).
    void fake(const std::string& name, const std::string& answer, bool read_input = true) {
        const std::string rec = (home.root / "rec" / name).string();
        fs::create_directories(home.root / "rec");
        home.fake_program(name, "printf '%s\\n' \"$0\" \"$@\" >> \"" + rec + ".argv\"\n" +
                                    (read_input ? "/bin/cat > \"" + rec + ".stdin\"\n" : "") +
                                    "/usr/bin/env > \"" + rec + ".env\"\n" + answer + "\n");
    }
    std::string recorded(const std::string& name, const std::string& what) const {
        return slurp(home.root / "rec" / (name + "." + what));
    }
    void reset_records() const {
        fs::remove_all(home.root / "rec");
        fs::create_directories(home.root / "rec");
    }
    bool started(const std::string& name) const { return fs::exists(home.root / "rec" / (name + ".argv")); }

    std::optional<UserEvent> run(std::chrono::milliseconds timeout = 20s) {
        test::StderrCapture cap;
        auto event = run_menu(snapshot, swatches(), home.config_file(), timeout, -1);
        log = cap.stop();
        return event;
    }
    fs::path swatches() const { return home.root / "swatches"; }
    std::string swatch(const std::string& name) const { return (swatches() / (name + ".png")).string(); }

    test::DaemonHome home;
    test::ScopedEnv path{"PATH", (home.root / "bin").string()};
    test::ScopedEnv ld{"LD_LIBRARY_PATH", "/nowhere"};
    dbus_menu::MenuSnapshot snapshot{
        {"#FF0000", "#00FF00"}, "hex", {{"html", "HTML"}, {"hex", "Hex"}}, std::nullopt, true};
    std::string log;
};

std::string kind_of(const std::optional<UserEvent>& e) {
    if (!e) return "none";
    if (auto c = e->get<UserEvent::CopyColor>()) return "copy " + c->color;
    if (auto s = e->get<UserEvent::SelectTemplate>()) return "select " + s->key;
    if (e->is<UserEvent::ToggleHud>()) return "hud";
    if (e->is<UserEvent::OpenConfig>()) return "config";
    if (e->is<UserEvent::OpenHomepage>()) return "homepage";
    if (e->is<UserEvent::ShowAbout>()) return "about";
    if (e->is<UserEvent::Quit>()) return "quit";
    return "other";
}

TEST_F(LauncherMenu, RofiGetsEveryLineWithIconHintsAndNoLibraryPath) {
    fake("rofi", "echo 3");
    fake("wofi", "echo 0");
    EXPECT_EQ(kind_of(run()), "select hex");
    EXPECT_EQ(recorded("rofi", "argv"),
              home.root.string() + "/bin/rofi\n-dmenu\n-p\nZOLT\n-no-custom\n-show-icons\n");
    using namespace std::string_literals;
    EXPECT_EQ(recorded("rofi", "stdin"),
              "#FF0000\0icon\x1f"s + swatch("FF0000") + "\n#00FF00\0icon\x1f"s + swatch("00FF00") +
                  "\n\u25CB HTML\n\u25CF Hex\n\u2713 Show HUD\n\u2699 Edit Config\n"
                  "\u2302 Homepage\n\u2139 About\n\u2715 Quit");
    EXPECT_EQ(recorded("rofi", "env").find("LD_LIBRARY_PATH"), std::string::npos);
    EXPECT_FALSE(started("wofi"));
}

TEST_F(LauncherMenu, WithoutRofiWofiGetsLabelsOnlyAndFuzzelItsPrompt) {
    fake("wofi", "printf '  #00FF00 \\n'");
    snapshot.hud_show = false;
    EXPECT_EQ(kind_of(run()), "copy #00FF00");
    EXPECT_EQ(recorded("wofi", "argv"), home.root.string() + "/bin/wofi\n--dmenu\n--prompt\nZOLT\n");
    EXPECT_EQ(
        recorded("wofi", "stdin"),
        "#FF0000\n#00FF00\n\u25CB HTML\n\u25CF Hex\n\u25CB Show HUD\n\u2699 Edit Config\n\u2302 Homepage\n"
        "\u2139 About\n\u2715 Quit");

    fs::remove(home.root / "bin/wofi");
    fake("fuzzel", "printf '\\342\\234\\225 Quit'");
    EXPECT_EQ(kind_of(run()), "quit");
    EXPECT_EQ(recorded("fuzzel", "argv"), home.root.string() + "/bin/fuzzel\n--dmenu\n--prompt\nZOLT \n");
}

TEST_F(LauncherMenu, AnswersByIndexLabelOrNothing) {
    struct Case {
        const char* answer;  // shell code
        const char* event;
    };
    const Case cases[] = {
        {"echo 3", "select hex"},
        {"echo +2", "select html"},
        {"echo 0; echo 1", "none"},  // two lines are no index and no label
        {"echo 99", "none"},
        {"echo 99999999999999999999999999", "none"},
        {"echo 8", "quit"},
        {"echo 9", "none"},
        {"printf ''", "none"},
        {"echo '   '", "none"},
        {"echo -1", "none"},
        {"echo zzz", "none"},
        {"printf '\\377\\376'", "none"},
        {"printf '\\342\\214\\202 Homepage\\r\\n'", "homepage"},
        {"printf '\\342\\204\\271 About'", "about"},
        {"printf '\\342\\234\\223 Show HUD'", "hud"},
        {"printf '\\342\\232\\231 Edit Config'", "config"},
        // A launcher that echoes the icon line back: the text before the NUL counts.
        {"printf '#00FF00\\000icon\\037/x.png\\n'", "copy #00FF00"},
        {"echo '#ff0000'", "none"},          // labels match exactly
        {"echo 1; exit 3", "copy #00FF00"},  // the exit status is not read
    };
    for (const auto& c : cases) {
        reset_records();
        fake("rofi", c.answer);
        EXPECT_EQ(kind_of(run()), c.event) << c.answer;
    }
}

TEST_F(LauncherMenu, NoLauncherAtAll) {
    EXPECT_EQ(kind_of(run()), "none");
    EXPECT_NE(log.find("No menu launcher found. Install rofi, wofi, or fuzzel, or set system.menu_command."),
              std::string::npos)
        << log;
}

TEST_F(LauncherMenu, MenuCommandIsReadFromTheFileAtEachStart) {
    fake("rofi", "echo 0");
    fake("mymenu", "echo 1");
    spill(home.config_file(), "[system]\nmenu_command = [\" mymenu \", \"--a\", \" b c \"]\n");
    EXPECT_EQ(kind_of(run()), "copy #00FF00");
    EXPECT_EQ(recorded("mymenu", "argv"), home.root.string() + "/bin/mymenu\n--a\n b c \n");
    EXPECT_EQ(recorded("mymenu", "stdin").find('\0'), std::string::npos)
        << "a custom launcher gets no icon hints";
    EXPECT_FALSE(started("rofi"));

    struct Case {
        const char* file;
        const char* error;
    };
    const Case errors[] = {
        {"[system]\nmenu_command = []\n", "Invalid config: system.menu_command must contain an executable."},
        {"[system]\nmenu_command = [\"  \", \"x\"]\n",
         "Invalid config: system.menu_command[0] must be a non-empty executable."},
        {"[system]\nmenu_command = [\"nosuchmenu\"]\n",
         "Custom menu launcher failed to spawn (nosuchmenu): No such file or directory"},
    };
    for (const auto& c : errors) {
        reset_records();
        spill(home.config_file(), c.file);
        EXPECT_EQ(kind_of(run()), "none");
        EXPECT_NE(log.find(c.error), std::string::npos) << log;
        EXPECT_FALSE(started("rofi")) << "no fall-back to the built-in launchers";
    }

    // A file that does not parse, or is gone, leaves the loaded value in force.
    snapshot.menu_command = std::vector<std::string>{"mymenu"};
    for (const char* file : {"[system\nmenu_command = [\"rofi\"]\n", "[system]\nmenu_command = \"rofi\"\n"}) {
        reset_records();
        spill(home.config_file(), file);
        EXPECT_EQ(kind_of(run()), "copy #00FF00") << file;
        EXPECT_TRUE(started("mymenu"));
    }
    fs::remove(home.config_file());
    reset_records();
    EXPECT_EQ(kind_of(run()), "copy #00FF00");
    EXPECT_TRUE(started("mymenu"));

    // A file without the key: the built-ins, whatever was loaded.
    spill(home.config_file(), "[system]\nhotkey = \"Alt+Shift+X\"\n");
    reset_records();
    EXPECT_EQ(kind_of(run()), "copy #FF0000");
    EXPECT_TRUE(started("rofi"));
}

TEST_F(LauncherMenu, HostileHistoryTextsNeverBecomePathsOrExtraLines) {
    using namespace std::string_literals;
    snapshot.history = {"../../x", "#a\nb", "#ab\0cd"s, "#12/34", "#..", "#C0FFEE", "#\x1b[31m"};
    snapshot.template_entries = {{"evil", "Two\nLines"}};
    fake("rofi", "printf '%s\\n' '\"#ab\\0cd\"'");
    EXPECT_EQ(kind_of(run()), "copy #ab\0cd"s);

    const std::string input = recorded("rofi", "stdin");
    size_t lines = 1;
    for (char c : input) lines += c == '\n';
    EXPECT_EQ(lines, snapshot.history.size() + 1 + 5) << input;
    EXPECT_EQ(input.substr(0, input.find('\n')), "../../x")
        << "a harmless label is shown as it is, without an icon";
    EXPECT_NE(input.find("\n\"#a\\nb\"\n"), std::string::npos) << input;
    EXPECT_NE(input.find("\n\"#ab\\0cd\"\n"), std::string::npos) << input;
    EXPECT_NE(input.find("\n\"#\\u{1b}[31m\"\n"), std::string::npos) << input;
    EXPECT_NE(input.find("\n\u25CB \"Two\\nLines\"\n"), std::string::npos) << input;
    EXPECT_NE(input.find("#C0FFEE\0icon\x1f"s + swatch("C0FFEE")), std::string::npos);

    // Only the one safe name was written, and nothing outside the folder.
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(swatches())) files.push_back(e.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"C0FFEE.png"});
    EXPECT_FALSE(fs::exists(home.root / "x.png"));
    EXPECT_FALSE(fs::exists(home.root / "x"));
}

TEST_F(LauncherMenu, ALauncherThatExitsWithoutReadingCostsNothing) {
    // More input than a pipe holds, so writing to the gone reader fails for sure.
    snapshot.history.clear();
    for (int i = 0; i < 3000; ++i)
        snapshot.history.push_back(fmt::format("#{:06X}-padding-to-make-the-line-long", i));
    fake("rofi", "echo 1", false);
    ::signal(SIGPIPE, SIG_DFL);
    EXPECT_EQ(kind_of(run()), "copy #000001-padding-to-make-the-line-long");
    EXPECT_EQ(log.find("menu launcher failed"), std::string::npos) << log;
}

bool gone(pid_t pid) { return slurp("/proc/" + std::to_string(pid) + "/status").empty(); }

TEST_F(LauncherMenu, AMenuLeftOpenIsClosedAtItsTimeOutEvenWhenItIgnoresSigterm) {
    fake("rofi", "echo $$ > \"" + (home.root / "pid").string() +
                     "\"\ntrap '' TERM\nwhile :; do /bin/sleep 0.05; done");
    const auto t0 = std::chrono::steady_clock::now();
    // Long enough for the script to start on a loaded machine, short against the bound.
    EXPECT_EQ(kind_of(run(1500ms)), "none");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    const std::string pid = slurp(home.root / "pid");
    ASSERT_FALSE(pid.empty()) << "the menu program never started";
    EXPECT_TRUE(gone(std::stoi(pid)));
}

// Gone, or a zombie that nobody reaps (orphans go to PID 1, which need not
// reap them), within a bound: a killed process takes a moment to die.
bool ended(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        const std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
        if (status.empty() || status.find("\nState:\tZ") != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

// The process's peak resident size since the last reset_peak(), in KiB.
long peak_kib() {
    const std::string status = slurp("/proc/self/status");
    const auto at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}
void reset_peak() { spill("/proc/self/clear_refs", "5"); }

TEST_F(LauncherMenu, AFloodingMenuProgramIsNoAnswerAndIsNotKeptInMemory) {
    fake("rofi", "exec /usr/bin/yes 0");
    reset_peak();
    const long before = peak_kib();
    ASSERT_GT(before, 0);
    EXPECT_EQ(kind_of(run(5s)), "none");
    EXPECT_LT(peak_kib() - before, 16 * 1024) << "KiB of peak growth";
    EXPECT_NE(log.find("The menu launcher wrote more than 64 KiB; its answer is ignored."), std::string::npos)
        << log;
}

// A writer far ahead of the reader: a megabyte waits in the pipe before the
// first read. The launcher stops within the read that passes 64 KiB instead
// of draining what is there.
TEST_F(LauncherMenu, AWriterAheadOfTheReaderIsReadOnlyPastTheBound) {
    // At SIGTERM the program notes what it wrote and what is still in the pipe.
    constexpr const char* WRITER = R"PY(
import array, fcntl, os, signal, sys, termios, time
size = fcntl.fcntl(1, 1031, 1 << 20)  # F_SETPIPE_SZ
def on_term(*_):
    left = array.array("i", [0])
    fcntl.ioctl(1, termios.FIONREAD, left)
    with open(sys.argv[1], "w") as f: f.write(f"{written} {left[0]}")
    os._exit(0)
signal.signal(signal.SIGTERM, on_term)
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
written = os.write(1, bytes(size))
signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM})
while True: time.sleep(1)
)PY";
    const std::string rec = (home.root / "unread").string();
    fake("rofi", fmt::format("exec /usr/bin/python3 -c '{}' '{}'", WRITER, rec), false);
    EXPECT_EQ(kind_of(run(10s)), "none");
    EXPECT_NE(log.find("The menu launcher wrote more than 64 KiB; its answer is ignored."), std::string::npos)
        << log;
    const std::string text = slurp(rec);
    ASSERT_FALSE(text.empty()) << "the program noted nothing at SIGTERM\n" << log;
    const long written = std::stol(text), unread = std::stol(text.substr(text.find(' ')));
    ASSERT_GE(written, 1 << 20) << text;
    // More than the bound, and not more than one read beyond it.
    EXPECT_GT(written - unread, 64 * 1024) << text;
    EXPECT_LE(written - unread, 68 * 1024) << text;
}

TEST_F(LauncherMenu, AnAnswerLongerThanTheBoundIsNoAnswer) {
    // Blanks would be trimmed away: within the bound this answer picks line 1.
    for (const auto& [blanks, want] : {std::pair{60'000, "copy #00FF00"}, std::pair{70'000, "none"}}) {
        fake("rofi", fmt::format("/usr/bin/head -c {} /dev/zero | /usr/bin/tr '\\0' ' '; echo 1", blanks));
        EXPECT_EQ(kind_of(run()), want) << blanks;
    }
}

TEST_F(LauncherMenu, TheMenuProgramsWholeGroupEndsWithTheMenu) {
    // A wrapper that starts more than the menu program, as `sh -c "...; rofi"` may.
    const auto pids = home.root / "pids";
    fake("rofi", "/bin/sleep 100 &\necho $! > \"" + pids.string() +
                     "\"\nexec /bin/sh -c 'trap \"\" TERM; /bin/sleep 100 & echo $! >> \"" + pids.string() +
                     "\"; while :; do /bin/sleep 0.05; done'");
    EXPECT_EQ(kind_of(run(1s)), "none");
    const std::string text = slurp(pids);
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
        const pid_t pid = std::stoi(text.substr(at));
        EXPECT_TRUE(ended(pid)) << pid << " outlived the menu";
    }
}

TEST_F(LauncherMenu, TheMenuEndsWhenItsProgramExitsThoughAChildHoldsTheOutput) {
    const auto pid = home.root / "pid";
    fake("rofi", "/bin/sleep 100 &\necho $! > \"" + pid.string() + "\"\necho 1");
    // The time-out is far longer than any machine needs for the program itself.
    EXPECT_EQ(kind_of(run(30s)), "copy #00FF00");
    EXPECT_TRUE(ended(std::stoi(slurp(pid)))) << "the background child outlived the menu";
}

// ---- show_menu ----------------------------------------------------------------------------

class LauncherShowMenu : public LauncherMenu {
  protected:
    void SetUp() override {
        core::config::Config config = core::config::DEFAULT_INSTANCE();
        config.history.colors = {"#123456"};
        config.system.menu_command.reset();
        dbus_menu::DBusMenu::sync_state(config);
    }
    void TearDown() override { close_menu(); }
    // The next event from the channel within a bound.
    std::optional<UserEvent> next_event(std::chrono::milliseconds bound) {
        pollfd p{channel->fd(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(bound.count())) <= 0) return std::nullopt;
        auto events = channel->drain();
        if (events.empty()) return std::nullopt;
        return std::move(events.front());
    }
    std::shared_ptr<EventChannel> channel = EventChannel::create();
    EventSender sender = EventSender::from_channel(channel);
};

TEST_F(LauncherShowMenu, OneLauncherAtATimeAndItsChoiceReachesTheLoop) {
    const std::string go = (home.root / "go").string();
    fake("rofi", "while [ ! -e \"" + go + "\" ]; do /bin/sleep 0.02; done\necho 0");
    show_menu(sender);
    // The launcher inherits standard error: it must be running before the capture
    // swaps it, or the capture's pipe stays open until the launcher ends.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!started("rofi") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(started("rofi"));
    test::StderrCapture cap;
    show_menu(sender);
    const std::string second = cap.stop();
    EXPECT_NE(second.find("A launcher menu is already open"), std::string::npos) << second;
    spill(go, "");
    auto event = next_event(10s);
    EXPECT_EQ(kind_of(event), "copy #123456");
    EXPECT_EQ(recorded("rofi", "argv").find("rofi", 1), recorded("rofi", "argv").rfind("rofi"))
        << "started twice";

    // Once it has ended, the next request opens a new one.
    close_menu();
    reset_records();
    show_menu(sender);
    EXPECT_EQ(kind_of(next_event(10s)), "copy #123456");
}

TEST_F(LauncherShowMenu, ClosingTheMenuDoesNotWaitForAProgramThatIgnoresSigterm) {
    fake("rofi", "echo $$ > \"" + (home.root / "pid").string() +
                     "\"\ntrap '' TERM\nwhile :; do /bin/sleep 0.05; done");
    show_menu(sender);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(home.root / "pid") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
    const pid_t pid = std::stoi(slurp(home.root / "pid"));
    const auto t0 = std::chrono::steady_clock::now();
    close_menu();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_TRUE(gone(pid));
    EXPECT_FALSE(next_event(100ms)) << "a closed menu sends nothing";
}

}  // namespace
}  // namespace zolt::daemon::pipe_menu
