// The one-shot clipboard write against the real wl-copy on the rig's sway:
// the text must still be on the clipboard after the call has returned, as a
// command-line run ends right after it.

#include "core/clipboard/clipboard.hpp"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/spawn.hpp"
#include "support/rig.hpp"
#include "support/scoped_env.hpp"

namespace zolt::core::clipboard {
namespace {

// wl-copy leaves a server of its own behind, which would end up as a zombie
// under an init that does not reap orphans. Adopt those servers, take the
// selection away from them at the end, and reap them.
class OneShotClipboard : public test::RigTest {
  protected:
    void SetUp() override {
        test::RigTest::SetUp();
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
    void TearDown() override {
        rig().run({"wl-copy", "--clear"});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < deadline) {
            const pid_t r = ::waitpid(-1, nullptr, WNOHANG);
            if (r < 0) break;  // no children left
            if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
};

TEST_F(OneShotClipboard, RealWlCopyKeepsServingTheText) {
    test::ScopedEnv display("WAYLAND_DISPLAY", rig().get("WAYLAND_DISPLAY"));
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", rig().get("XDG_RUNTIME_DIR"));
    test::ScopedEnv ld("LD_LIBRARY_PATH", "/zolt/should/not/leak");

    const std::vector<std::string> texts = {
        "#FF8000",
        "oklch(73.2% 0.186 53.0)\nhsl(30, 100%, 50%)",
        // Dim markers of padded tokens travel unchanged.
        "\x01"
        "00\x02"
        "5, \x01"
        "0\x02"
        "50, \x02"
        "200",
    };
    for (const auto& text : texts) {
        bool fell_back = false;
        auto r = detail::set_text(text, [&](std::string_view) {
            fell_back = true;
            return Result<void>{};
        });
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_FALSE(fell_back) << "wl-copy was not used for " << text;

        auto pasted = rig().run({"wl-paste", "--no-newline"});
        ASSERT_TRUE(pasted.ok()) << pasted.describe();
        EXPECT_EQ(pasted.out, text);
    }
}

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Without wl-copy the library serves the text for a short while only, so
// the reader is started first: it watches the selection and takes each new
// text at once, which also ends the library's wait.
TEST_F(OneShotClipboard, WithoutWlCopyTheLibraryServesAWaitingReader) {
    test::ScopedEnv display("WAYLAND_DISPLAY", rig().get("WAYLAND_DISPLAY"));
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", rig().get("XDG_RUNTIME_DIR"));
    test::ScopedEnv x11("DISPLAY");
    x11.unset();

    const auto dir = std::filesystem::temp_directory_path() / ("zolt-fallback-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "empty-bin");
    const auto pastes = dir / "pastes";
    auto watcher =
        platform::Child::spawn({.argv = {"wl-paste", "--watch", "sh", "-c",
                                         "cat >> \"$0\"; printf '<end>\\n' >> \"$0\"", pastes.string()},
                                .env = rig().environment(),
                                .stdin_mode = platform::Stdio::Null,
                                .stdout_mode = platform::Stdio::Null,
                                .stderr_mode = platform::Stdio::Null});
    ASSERT_TRUE(watcher) << watcher.error().message;
    auto seen = [&](const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            if (slurp(pastes).find(text + "<end>\n") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    };

    // The watcher is ready once it has pasted a text of ours; the handle
    // stays open so that the selection is never empty in between.
    auto board = Clipboard::open();
    ASSERT_TRUE(board) << board.error().message;
    ASSERT_TRUE(board->set_text("zolt-watch-ready"));
    ASSERT_TRUE(seen("zolt-watch-ready")) << slurp(pastes);

    {
        test::ScopedEnv path("PATH", (dir / "empty-bin").string());
        ::testing::internal::CaptureStderr();
        auto r = set_text("#C0FFEE\nrgb(192, 255, 238)");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        ASSERT_TRUE(r) << r.error().message;
    }
    EXPECT_TRUE(seen("zolt-watch-ready<end>\n#C0FFEE\nrgb(192, 255, 238)")) << slurp(pastes);

    watcher->kill();
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zolt::core::clipboard
