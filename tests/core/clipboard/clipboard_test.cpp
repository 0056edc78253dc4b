// Opening the clipboard where the session offers none: the messages the
// callers show the user.

#include "core/clipboard/clipboard.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"

namespace zolt::core::clipboard {
namespace {

namespace fs = std::filesystem;

class ClipboardOpen : public ::testing::Test {
  protected:
    // The session variables of the machine running the tests are removed, so a real desktop cannot
    // answer. The runtime folder exists but is empty: a Wayland display name then leads to a
    // socket path with no file, which gives the "No such file or directory" in the expected
    // message.
    void SetUp() override {
        runtime_dir_ = fs::temp_directory_path() / ("zolt-clipboard-" + std::to_string(::getpid()));
        fs::create_directories(runtime_dir_);
        runtime_.set(runtime_dir_.string());
        wayland_.unset();
        x11_.unset();
        socket_.unset();
    }
    void TearDown() override { fs::remove_all(runtime_dir_); }

    fs::path runtime_dir_;
    test::ScopedEnv runtime_{"XDG_RUNTIME_DIR"};
    test::ScopedEnv wayland_{"WAYLAND_DISPLAY"};
    test::ScopedEnv x11_{"DISPLAY"};
    test::ScopedEnv socket_{"WAYLAND_SOCKET"};
};

TEST_F(ClipboardOpen, FailsWithTheLibraryMessages) {
    struct C {
        const char* name;
        // nullopt unsets the variable, while an empty string sets it to nothing. For X both count
        // as no display and give the same message.
        std::optional<std::string> wayland, x11;
        std::string message;
    };
    const std::string unsupported =
        "The selected clipboard is not supported with the current system configuration.";
    const std::vector<C> cases = {
        {"no display at all", std::nullopt, std::nullopt, unsupported},
        {"an empty X display name", std::nullopt, "", unsupported},
        {"a Wayland display nobody serves", "wayland-zolt-none", std::nullopt,
         "Unknown error while interacting with the clipboard: cannot connect to the Wayland display: No "
         "such file or directory"},
        // With both named, the X failure is the one reported.
        {"an X display nobody serves", "wayland-zolt-none", ":65000",
         "Unknown error while interacting with the clipboard: cannot connect to the X display: the "
         "connection "
         "to the X display :65000 failed: connection broken (socket, pipe or stream error)"},
    };
    for (const auto& c : cases) {
        // Each case sets or unsets both variables, so no value from the case before it is carried
        // over.
        if (c.wayland)
            wayland_.set(*c.wayland);
        else
            wayland_.unset();
        if (c.x11)
            x11_.set(*c.x11);
        else
            x11_.unset();
        auto board = Clipboard::open();
        ASSERT_FALSE(board) << c.name;
        EXPECT_EQ(board.error().message, c.message) << c.name;
    }
}

// The one-shot write reports the library's failure as it is.
TEST_F(ClipboardOpen, OneShotWriteWithoutDisplayReportsIt) {
    auto r = set_text("#FF8000");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "The selected clipboard is not supported with the current system configuration.");
}

}  // namespace
}  // namespace zolt::core::clipboard
