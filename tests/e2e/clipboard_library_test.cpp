// The clipboard library against real peers: wl-paste and wl-copy on the
// rig's sway (data-control), xclip on its Xvfb (selection owner).

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/clipboard/clipboard.hpp"
#include "platform/spawn.hpp"
#include "support/rig.hpp"
#include "support/scoped_env.hpp"

namespace zolt::core::clipboard {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls `ready` until it holds or a generous bound passes.
bool eventually(const std::function<bool()>& ready, std::chrono::seconds bound = 15s) {
    const auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
        if (ready()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return ready();
}

std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Texts as the daemon copies them: formats, deck lines, dim markers, non-ASCII.
const std::vector<std::string> TEXTS = {
    "#FF8000",
    "oklch(73.2% 0.186 53.0)\nhsl(30, 100%, 50%)",
    "\x01"
    "00\x02"
    "5, \x02"
    "200",
    "\u00e4 \u2713 #0A0B0C",
};

// Opens a handle the test may drop before its end.
std::optional<Clipboard> open_handle() {
    auto opened = Clipboard::open();
    EXPECT_TRUE(opened) << opened.error().message;
    if (!opened) return std::nullopt;
    return std::optional<Clipboard>(std::move(*opened));
}

// Every text of TEXTS, set through the handle, comes back through `read`.
void expect_each_text_read_back(Clipboard& board, const std::function<std::string()>& read) {
    for (const auto& text : TEXTS) {
        ASSERT_TRUE(board.set_text(text)) << text;
        EXPECT_EQ(read(), text);
    }
}

// A peer that runs until the test ends (killed and reaped then).
platform::Child start_peer(const test::Rig& rig, std::vector<std::string> argv) {
    auto child = platform::Child::spawn({.argv = std::move(argv),
                                         .env = rig.environment(),
                                         .stdin_mode = platform::Stdio::Null,
                                         .stdout_mode = platform::Stdio::Null,
                                         .stderr_mode = platform::Stdio::Null});
    EXPECT_TRUE(child) << child.error().message;
    return std::move(*child);
}

// ---- Wayland ------------------------------------------------------------------------------

class WaylandClipboard : public test::RigTest {
  protected:
    void SetUp() override {
        test::RigTest::SetUp();
        if (HasFatalFailure()) return;
        display_.set(rig().get("WAYLAND_DISPLAY"));
        runtime_.set(rig().get("XDG_RUNTIME_DIR"));
        x11_.unset();
        // Start from an empty selection, so what the tests see is ours.
        ASSERT_TRUE(rig().run({"wl-copy", "--clear"}).ok());
    }

    std::string paste(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> argv = {"wl-paste", "--no-newline"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto r = rig().run(argv);
        EXPECT_TRUE(r.ok()) << r.describe();
        return r.out;
    }
    // Listing the types reads no data, so it does not count as taking the text.
    std::vector<std::string> types() const {
        return sorted_lines(rig().run({"wl-paste", "--list-types"}).out);
    }

    const std::vector<std::string> ours =
        sorted_lines("text/plain;charset=utf-8\ntext/plain\nUTF8_STRING\nTEXT\nSTRING\n");

    test::ScopedEnv display_{"WAYLAND_DISPLAY"};
    test::ScopedEnv runtime_{"XDG_RUNTIME_DIR"};
    test::ScopedEnv x11_{"DISPLAY"};
};

TEST_F(WaylandClipboard, WlPasteReadsEveryTextInEveryType) {
    auto board = open_handle();
    ASSERT_TRUE(board);
    expect_each_text_read_back(*board, [&] { return paste(); });
    EXPECT_EQ(types(), ours);
    for (const auto& type : ours) EXPECT_EQ(paste({"--type", type}), TEXTS.back()) << type;

    // Dropping the handle takes the text away with it.
    board.reset();
    EXPECT_TRUE(types().empty());
}

TEST_F(WaylandClipboard, WaitEndsOnceAReaderHasTheText) {
    auto board = open_handle();
    ASSERT_TRUE(board);
    auto waiting = std::async(std::launch::async, [&] { return board->set_text("#13579B", 60s); });
    ASSERT_TRUE(eventually([&] { return types() == ours; }));
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout) << "listing the types ended the wait";

    EXPECT_EQ(paste(), "#13579B");
    ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
    // The handle goes on serving after the wait.
    EXPECT_EQ(paste(), "#13579B");
}

TEST_F(WaylandClipboard, AnotherClientTakingTheSelectionEndsServing) {
    auto board = open_handle();
    ASSERT_TRUE(board);
    auto waiting = std::async(std::launch::async, [&] { return board->set_text("#123456", 60s); });
    ASSERT_TRUE(eventually([&] { return types() == ours; }));

    auto other =
        start_peer(rig(), {"wl-copy", "--foreground", "--type", "application/x-zolt-other", "other"});
    ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
    EXPECT_EQ(types(), std::vector<std::string>{"application/x-zolt-other"});

    // A handle kept alive takes the selection again with its next text.
    ASSERT_TRUE(board->set_text("#654321"));
    EXPECT_EQ(paste(), "#654321");
}

// ---- X11 ----------------------------------------------------------------------------------

class X11Clipboard : public test::RigTest {
  protected:
    void SetUp() override {
        test::RigTest::SetUp();
        if (HasFatalFailure()) return;
        x11_.set(rig().get("DISPLAY"));
        wayland_.unset();
    }

    test::RunResult xclip_out(const std::string& target = "UTF8_STRING") const {
        return rig().run({"xclip", "-o", "-selection", "clipboard", "-target", target});
    }
    bool we_own() const { return xclip_out("TARGETS").out == TARGETS; }

    static constexpr const char* TARGETS = "TARGETS\nUTF8_STRING\nSTRING\nTEXT\ntext/plain;charset=utf-8\n";

    test::ScopedEnv x11_{"DISPLAY"};
    test::ScopedEnv wayland_{"WAYLAND_DISPLAY"};
};

TEST_F(X11Clipboard, XclipReadsEveryTextInEveryTarget) {
    auto board = open_handle();
    ASSERT_TRUE(board);
    expect_each_text_read_back(*board, [&] {
        auto r = xclip_out();
        EXPECT_TRUE(r.ok()) << r.describe();
        return r.out;
    });

    ASSERT_TRUE(board->set_text("\u00e4\u2713#FF8000"));
    struct C {
        const char* target;
        std::optional<std::string> bytes;  // absent: refused
    };
    const C cases[] = {
        {"TARGETS", TARGETS},
        {"UTF8_STRING", "\u00e4\u2713#FF8000"},
        {"text/plain;charset=utf-8", "\u00e4\u2713#FF8000"},
        {"TEXT", "\u00e4\u2713#FF8000"},
        // Latin-1, with what it cannot hold replaced.
        {"STRING", "\xe4?#FF8000"},
        {"image/png", std::nullopt},
        {"text/html", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = xclip_out(c.target);
        if (c.bytes) {
            ASSERT_TRUE(r.ok()) << c.target << ": " << r.describe();
            EXPECT_EQ(r.out, *c.bytes) << c.target;
        } else {
            EXPECT_FALSE(r.ok()) << c.target << " gave " << r.out;
        }
    }

    // Dropping the handle gives the selection up.
    board.reset();
    EXPECT_FALSE(xclip_out().ok());
}

TEST_F(X11Clipboard, WaitEndsOnceAReaderHasTheText) {
    auto board = open_handle();
    ASSERT_TRUE(board);
    auto waiting = std::async(std::launch::async, [&] { return board->set_text("#2468AC", 60s); });
    ASSERT_TRUE(eventually([&] { return we_own(); }));
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout) << "asking for TARGETS ended the wait";

    EXPECT_EQ(xclip_out().out, "#2468AC");
    ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
}

TEST_F(X11Clipboard, XclipTakingOwnershipEndsServing) {
    auto board = open_handle();
    ASSERT_TRUE(board);
    auto waiting = std::async(std::launch::async, [&] { return board->set_text("#123456", 60s); });
    ASSERT_TRUE(eventually([&] { return we_own(); }));

    const auto input = std::filesystem::temp_directory_path() / ("zolt-xclip-" + std::to_string(::getpid()));
    std::ofstream(input) << "other";
    auto other = start_peer(rig(), {"xclip", "-selection", "clipboard", "-i", "-quiet", input.string()});
    ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
    EXPECT_TRUE(eventually([&] { return xclip_out().out == "other"; }));
    std::filesystem::remove(input);

    // A handle kept alive takes the selection back with its next text.
    ASSERT_TRUE(board->set_text("#654321"));
    EXPECT_EQ(xclip_out().out, "#654321");
}

}  // namespace
}  // namespace zolt::core::clipboard
