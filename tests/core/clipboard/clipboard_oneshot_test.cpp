/*
 * Runs the one-shot clipboard write against a fake wl-copy, a shell script placed in a private
 * folder that is the whole PATH. The script leaves its arguments, environment and, where the body
 * asks for it, its input as files in that folder, and the tests read them back after the write
 * returns. A lambda passed to detail::set_text takes the place of the clipboard library and stores
 * the text it is given. Each test thus sees which of the two routes ran and with what text. Both
 * kinds of record outlive a single write, so a test that writes several times has to clear or
 * overwrite them in between.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/clipboard/clipboard.hpp"
#include "platform/spawn.hpp"
#include "support/scoped_env.hpp"

namespace zolt::core::clipboard {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Returns nullopt for a file that cannot be opened and an empty string for an empty one. The empty
// text case needs that difference: a wl-copy that got no bytes still creates its stdin file, while
// one that never ran leaves none.
std::optional<std::string> slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A folder on PATH holding a fake wl-copy that records its input, arguments
// and environment in the folder, then behaves as the body says.
class OneShotWrite : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::ignore_sigpipe();
        // The process id and the test name keep tests that run at the same time in separate
        // folders. An old folder of the same name is removed first, since a leftover argv file
        // would make started() true.
        dir_ = fs::temp_directory_path() / ("zolt-wlcopy-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "bin");
        // PATH holds nothing but this folder, so a wl-copy installed on the machine cannot be
        // found. For the same reason the script bodies name /bin/cat and /bin/sleep in full.
        path_.set((dir_ / "bin").string());
        display_.set("wayland-zolt-test");
        ld_.set("/zolt/should/not/leak");
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The argument count is the first line of argv, followed by one line per argument, so a call
    // without arguments gives "0\n". Both records are written before the body runs and exist even
    // when the body fails at once.
    void install_wl_copy(const std::string& body) {
        const fs::path script = dir_ / "bin" / "wl-copy";
        std::ofstream(script) << "#!/bin/sh\n"
                              << "d='" << dir_.string() << "'\n"
                              << "printf '%s\\n' \"$#\" \"$@\" > \"$d/argv\"\n"
                              << "/usr/bin/env > \"$d/env\"\n"
                              << body << "\n";
        fs::permissions(script, fs::perms::owner_all);
    }

    // Runs the write with a fallback that records what it was given.
    Result<void> write(std::string_view text, Result<void> fallback_result = {}) {
        return detail::set_text(text, [this, fallback_result](std::string_view t) {
            fallback_text_ = std::string(t);
            return fallback_result;
        });
    }

    // The argv file stays for the rest of the test, so a check that nothing was started has to
    // come before the first write that does start wl-copy.
    bool started() const { return fs::exists(dir_ / "argv"); }

    fs::path dir_;
    test::ScopedEnv path_{"PATH"};
    test::ScopedEnv display_{"WAYLAND_DISPLAY"};
    test::ScopedEnv ld_{"LD_LIBRARY_PATH"};
    std::optional<std::string> fallback_text_;
};

TEST_F(OneShotWrite, TextReachesWlCopyUnchanged) {
    install_wl_copy("/bin/cat > \"$d/stdin\"");
    // The control bytes stand in separate literals because a hex escape takes in every hex digit
    // after it: "\x0100" would be one escape, not the byte 1 followed by "00".
    const std::vector<std::string> texts = {
        "#FF8000",
        "",
        "line one\nline two",
        "\x01"
        "00\x02"
        "5, \x02"
        "200 ✓",
    };
    for (const auto& text : texts) {
        ASSERT_TRUE(write(text)) << text;
        EXPECT_EQ(slurp(dir_ / "stdin"), text);
        EXPECT_FALSE(fallback_text_) << "fallback used for " << text;
    }
    EXPECT_EQ(slurp(dir_ / "argv"), "0\n");
    const auto env = slurp(dir_ / "env").value_or("");
    EXPECT_EQ(env.find("LD_LIBRARY_PATH"), std::string::npos) << env;
    EXPECT_NE(env.find("WAYLAND_DISPLAY=wayland-zolt-test\n"), std::string::npos) << env;
}

TEST_F(OneShotWrite, FailingWlCopyFallsBackToTheLibrary) {
    struct C {
        const char* name;
        std::string body;
    };
    const C cases[] = {
        {"exit status 1", "/bin/cat > /dev/null; exit 1"},
        {"ended by a signal", "/bin/cat > /dev/null; kill -KILL $$"},
        // Exits at once without reading: the write fails (EPIPE), never SIGPIPE.
        {"exits without reading", "exit 0"},
    };
    // Larger than a pipe buffer, so a reader that has gone is noticed.
    const std::string text(1 << 20, 'c');
    for (const auto& c : cases) {
        install_wl_copy(c.body);
        // Without the reset, the text stored by the previous case would pass for a fallback in
        // this one.
        fallback_text_.reset();
        EXPECT_TRUE(write(text)) << c.name;
        ASSERT_TRUE(fallback_text_) << c.name;
        EXPECT_EQ(*fallback_text_, text) << c.name;
    }
}

TEST_F(OneShotWrite, FallbackFailureIsReturned) {
    install_wl_copy("exit 1");
    auto r =
        write("#123456", std::unexpected(Error("The native clipboard is not accessible due to being held by "
                                               "another party.")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "The native clipboard is not accessible due to being held by another party.");
}

TEST_F(OneShotWrite, MissingWlCopyFallsBackSilently) {
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(write("#ABCDEF"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(fallback_text_, "#ABCDEF");
}

TEST_F(OneShotWrite, WithoutUsableWaylandDisplayWlCopyIsNeverStarted) {
    install_wl_copy("/bin/cat > \"$d/stdin\"");
    display_.unset();
    EXPECT_TRUE(write("#000000"));
    EXPECT_FALSE(started());
    EXPECT_EQ(fallback_text_, "#000000");

    // These two bytes are not valid UTF-8. Such a display name is handled like an unset one and
    // goes straight to the fallback.
    display_.set("\xff\xfe");
    fallback_text_.reset();
    EXPECT_TRUE(write("#000001"));
    EXPECT_FALSE(started());
    EXPECT_EQ(fallback_text_, "#000001");

    // Set but empty still counts as Wayland.
    display_.set("");
    fallback_text_.reset();
    EXPECT_TRUE(write("#000002"));
    EXPECT_TRUE(started());
    EXPECT_FALSE(fallback_text_);
}

TEST_F(OneShotWrite, HangingWlCopyIsKilledAndTheLibraryUsed) {
    // exec replaces the shell with sleep under the same process id, so the number written to the
    // pid file is that of the process that hangs.
    install_wl_copy("echo $$ > \"$d/pid\"; exec /bin/sleep 600");
    EXPECT_TRUE(write("#FEDCBA"));
    EXPECT_EQ(fallback_text_, "#FEDCBA");
    const auto pid = slurp(dir_ / "pid");
    ASSERT_TRUE(pid);
    const pid_t hung = static_cast<pid_t>(std::stol(*pid));
    // Signal 0 sends nothing and just tests whether the process exists. A killed child that nobody
    // has waited for still exists, so this also requires that the write has reaped it.
    EXPECT_NE(::kill(hung, 0), 0) << "wl-copy still running";
}

}  // namespace
}  // namespace zolt::core::clipboard
