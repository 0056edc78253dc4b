// The opener list: its pure parts (option-safe targets, the WSL road) and
// fake openers on PATH with scripted exit codes.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "daemon/daemon.hpp"
#include "daemon/daemon_test_support.hpp"

namespace zolt::daemon::opener {
namespace {

using namespace std::chrono_literals;
using test::slurp;

TEST(OpenerList, OptionSafeTargets) {
    // A leading dash is defused by putting "./" in front, so "-x" still names the same file in the
    // current directory.
    EXPECT_EQ(option_safe("-x"), "./-x");
    EXPECT_EQ(option_safe("--help"), "./--help");
    // Only the first character counts: a dash further on, in a path or a URL, leaves the target
    // unchanged.
    EXPECT_EQ(option_safe("/home/me/-x"), "/home/me/-x");
    EXPECT_EQ(option_safe("https://example.org/-"), "https://example.org/-");
    // Empty input has no first character to look at and must come back empty, not as "./".
    EXPECT_EQ(option_safe(""), "");
}

// Three outcomes are covered: "/mnt/", one letter and "/" become a drive path, other absolute
// paths go under the distro's \\wsl$ share, and the rest stay unchanged. Without a distro name no
// share path can be built, so "/home/me/x" is kept, while "/mnt/d/" still becomes "D:\".
TEST(OpenerList, WindowsForm) {
    struct Case {
        const char* target;
        const char* distro;
        const char* windows;
    };
    const Case cases[] = {
        {"/mnt/c/Users/me/zolt.toml", "Debian", "C:\\Users\\me\\zolt.toml"},
        {"/mnt/d/", "", "D:\\"},
        {"/mnt/c", "Debian", "\\\\wsl$\\Debian\\mnt\\c"},  // no "/" after the letter: not a drive
        {"/mnt/cd/x", "Debian", "\\\\wsl$\\Debian\\mnt\\cd\\x"},
        {"/mnt/1/x", "Debian", "\\\\wsl$\\Debian\\mnt\\1\\x"},
        {"/home/me/.config/zolt/config.toml", "Ubuntu",
         "\\\\wsl$\\Ubuntu\\home\\me\\.config\\zolt\\config.toml"},
        {"/home/me/x", "", "/home/me/x"},
        {"https://example.org/a/b", "Debian", "https://example.org/a/b"},
        {"relative/path", "Debian", "relative/path"},
    };
    for (const auto& c : cases) EXPECT_EQ(windows_form(c.target, c.distro), c.windows) << c.target;
}

TEST(OpenerList, WslIsRecognisedFromTheKernelOutsideDocker) {
    // Both spellings, "microsoft" here and "Microsoft" below, have to match.
    EXPECT_TRUE(looks_like_wsl("5.15.90.1-microsoft-standard-WSL2\n", "", false));
    EXPECT_TRUE(looks_like_wsl("4.4.0-19041-Microsoft\n", "", false));
    // The release names no Microsoft kernel here, so the second text alone must be enough.
    EXPECT_TRUE(looks_like_wsl("6.1.0-13-amd64\n",
                               "Linux version 4.4.0-19041-Microsoft (Microsoft@Microsoft.com)", false));
    // The same release as in the first check: the last argument overrules a match.
    EXPECT_FALSE(looks_like_wsl("5.15.90.1-microsoft-standard-WSL2\n", "", true));
    EXPECT_FALSE(looks_like_wsl("6.1.0-13-amd64\n",
                                "Linux version 6.1.0-13-amd64 (debian-kernel@lists.debian.org)", false));
    // Only the release's last character is dropped.
    EXPECT_FALSE(looks_like_wsl("microsoft", "", false));
    EXPECT_FALSE(looks_like_wsl("", "", false));
}

TEST(OpenerList, TheListInOrder) {
    // The first three openers get the "./-x" form, while the KDE ones get the raw target behind
    // "--".
    const std::vector<Command> linux_only = {
        {{"xdg-open", "./-x"}, {}},      {{"gio", "open", "./-x"}, {}},   {{"gnome-open", "./-x"}, {}},
        {{"kde-open6", "--", "-x"}, {}}, {{"kde-open5", "--", "-x"}, {}}, {{"kde-open", "--", "-x"}, {}},
    };
    EXPECT_EQ(commands_for("-x", std::nullopt), linux_only);

    auto wsl = commands_for("/mnt/c/Users/me/zolt.toml", WslContext{"Debian", "USERPROFILE/p"});
    // The PowerShell entry plus the six Linux openers; the indexing below relies on this size.
    ASSERT_EQ(wsl.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(wsl[0].argv.begin(), wsl[0].argv.begin() + 4),
              (std::vector<std::string>{"powershell.exe", "-NoProfile", "-NonInteractive", "-Command"}));
    // The existing WSLENV value is kept behind the new name, joined by a colon.
    EXPECT_EQ(wsl[0].env, (std::vector<std::string>{"ZOLT_OPEN_TARGET=C:\\Users\\me\\zolt.toml",
                                                    "WSLENV=ZOLT_OPEN_TARGET:USERPROFILE/p"}));
    // The Linux openers still get the Linux path; only the PowerShell entry uses the Windows form.
    EXPECT_EQ(wsl[1].argv, (std::vector<std::string>{"xdg-open", "/mnt/c/Users/me/zolt.toml"}));
    // With no earlier WSLENV value there must be no trailing colon.
    EXPECT_EQ(commands_for("x", WslContext{"", ""})[0].env[1], "WSLENV=ZOLT_OPEN_TARGET");
}

// Fake openers that append "name|arg|arg|...|LD_LIBRARY_PATH" to a log and exit with a scripted code.
class OpenerRun : public ::testing::Test {
  protected:
    // The log line is written before `extra` runs, so an opener that hangs or kills itself still
    // leaves its record. The shell's printf repeats '%s|' for each argument, which shows where one
    // argument ends and the next begins.
    void opener(const std::string& name, int code, const std::string& extra = "") {
        home.fake_program(name, "printf '%s|' \"$(basename \"$0\")\" \"$@\" >> \"" + log_path() +
                                    "\"\nprintf '%s\\n' \"${LD_LIBRARY_PATH-unset}\" >> \"" + log_path() +
                                    "\"\necho noise\necho noise >&2\n" + extra + "exit " +
                                    std::to_string(code) + "\n");
    }
    std::string log_path() const { return (home.root / "log").string(); }
    std::string log() const { return slurp(home.root / "log"); }
    // Gives the index in the list of the command that counted as successful, or nullopt when all
    // failed.
    std::optional<size_t> run(std::string_view target, std::chrono::milliseconds wait = OPENER_WAIT) {
        return run_commands(commands_for(target, std::nullopt), wait);
    }
    // Must stay declared before `path`, whose initializer calls home.fake_path().
    test::DaemonHome home;
    test::ScopedEnv path{"PATH", home.fake_path()};
    // Set to a value here so that "unset" in the log proves the variable was removed for the
    // opener.
    test::ScopedEnv ld{"LD_LIBRARY_PATH", "/nowhere"};
};

TEST_F(OpenerRun, FailingOpenersAreFollowedByTheNextUntilOneSucceeds) {
    opener("xdg-open", 1);
    opener("gio", 4);
    opener("gnome-open", 0);
    opener("kde-open6", 0);
    // Index 2 is gnome-open: exit codes 1 and 4 both move on to the next entry. The blank in the
    // path must not split the argument.
    EXPECT_EQ(run("/tmp/a b.toml"), 2u);
    EXPECT_EQ(log(),
              "xdg-open|/tmp/a b.toml|unset\ngio|open|/tmp/a b.toml|unset\ngnome-open|/tmp/a b.toml|unset\n");
}

TEST_F(OpenerRun, WithoutXdgOpenGioOpensIt) {
    opener("gio", 0);
    // Index 1, because a missing program still keeps its place in the list.
    EXPECT_EQ(run("https://example.org/"), 1u);
    EXPECT_EQ(log(), "gio|open|https://example.org/|unset\n");
}

TEST_F(OpenerRun, ATargetLikeAnOptionIsNeverReadAsOne) {
    for (const char* name : {"xdg-open", "gio", "gnome-open", "kde-open6", "kde-open5", "kde-open"})
        opener(name, 1);
    EXPECT_EQ(run("-x"), std::nullopt);
    EXPECT_EQ(log(),
              "xdg-open|./-x|unset\ngio|open|./-x|unset\ngnome-open|./-x|unset\n"
              "kde-open6|--|-x|unset\nkde-open5|--|-x|unset\nkde-open|--|-x|unset\n");
}

TEST_F(OpenerRun, AnOpenerKilledByASignalCountsAsFailed) {
    // The shell kills itself before reaching "exit 0", so there is no exit code to take for
    // success.
    opener("xdg-open", 0, "kill -9 $$\n");
    opener("gio", 0);
    EXPECT_EQ(run("t"), 1u);
}

TEST_F(OpenerRun, TheWslEntryCarriesTheTargetInItsEnvironment) {
    // "$4" is the script text, the argument after -NoProfile, -NonInteractive and -Command.
    home.fake_program("powershell.exe", "printf '%s|%s|%s\\n' \"$ZOLT_OPEN_TARGET\" \"$WSLENV\" \"$4\" > \"" +
                                            log_path() + "\"\n");
    auto list = commands_for("/mnt/c/Users/me/zolt.toml", WslContext{"Debian", "A/p"});
    // The child must see the entry's combined WSLENV, not this inherited value.
    test::ScopedEnv wslenv("WSLENV", "A/p");
    EXPECT_EQ(run_commands(list, OPENER_WAIT), 0u);
    const std::string got = log();
    // Cuts the log at the script's first "$", leaving only the two environment values.
    EXPECT_EQ(got.substr(0, got.find('$')), "C:\\Users\\me\\zolt.toml|ZOLT_OPEN_TARGET:A/p|");
    EXPECT_NE(got.find("Test-Path -LiteralPath"), std::string::npos) << got;
}

bool alive(pid_t pid) {
    // A zombie still has a /proc entry; "State:\tZ" tells it apart.
    std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
    return !status.empty() && status.find("State:\tZ") == std::string::npos;
}
// Stricter than !alive(): a zombie keeps its status entry, so this turns true only once the
// process has been reaped.
bool gone(pid_t pid) { return slurp("/proc/" + std::to_string(pid) + "/status").empty(); }

TEST_F(OpenerRun, AHangingOpenerFreesTheCallerAfterTheWaitAndIsReapedWhenItEnds) {
    // Ignores SIGTERM and never exits by itself.
    opener("xdg-open", 0,
           "echo $$ > \"" + (home.root / "pid").string() + "\"\ntrap '' TERM\nwhile :; do sleep 1; done\n");
    // Would succeed if tried, so a wrong fall-through shows up in the log.
    opener("gio", 0);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(run("t", 300ms), 0u) << "a running opener counts as having opened the target";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(log(), "xdg-open|t|unset\n") << "no second opener while the first still runs";

    const pid_t pid = std::stoi(slurp(home.root / "pid"));
    // The wait running out must leave the opener running, not kill it.
    ASSERT_TRUE(alive(pid));
    ::kill(pid, SIGKILL);
    // Reaping happens some time after the kill, so it is polled for with a bound.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!gone(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(gone(pid)) << "the ended opener was left as a zombie";
}

}  // namespace
}  // namespace zolt::daemon::opener
