// The end of a daemon pick against a real clipboard peer: wl-paste on the
// rig's sway reads what the color service copied, from the service itself and
// from a running daemon whose pick ends at its click.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "core/config/config.hpp"
#include "daemon/color_service.hpp"
#include "daemon/daemon_test_support.hpp"
#include "platform/fd.hpp"
#include "platform/spawn.hpp"
#include "support/history_lock.hpp"
#include "support/rig.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_home.hpp"
#include "support/zolt_run.hpp"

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

namespace zolt::test {
namespace {

using namespace std::chrono_literals;

// A running daemon opened by SIGUSR1: a second click, or Escape, queued behind
// the picking click changes nothing; the one color is copied.
class DaemonPickE2E : public OverlayRigTest {
  protected:
    // Opens the overlay of the daemon `run` with SIGUSR1 on an empty clipboard and
    // brings the pointer in at (x, y); `mark` is where the pick's log starts.
    void open_at(ZoltRun& run, int x, int y, size_t& mark) {
        ASSERT_TRUE(rig().run({"wl-copy", "--clear"}).ok());
        // The last pick left the pointer, still drawn, on the point the next capture
        // samples: park it far away on the same output before the capture.
        ASSERT_TRUE(input_->move_abs(60, 60));
        std::this_thread::sleep_for(300ms);
        mark = run.err().size();
        ASSERT_TRUE(run.signal(SIGUSR1));
        ASSERT_TRUE(run.wait_for("COLD/full", 10s, mark)) << run.err();
        ASSERT_TRUE(enter_overlay(*input_, run, x, y, mark)) << run.err();
    }

    // A daemon whose log tells when an overlay has painted, its fonts loaded.
    std::unique_ptr<ZoltRun> daemon() {
        auto run = std::make_unique<ZoltRun>(rig(), std::vector<std::string>{}, daemon_env());
        EXPECT_TRUE(run->wait_for("System fonts loaded")) << run->err();
        return run;
    }

    std::vector<std::string> daemon_env() const {
        auto env = home_->env_list();
        env.push_back("ZOLT_DAMAGE_TRACE=1");  // "COLD/full": the overlay has painted
        return env;
    }

    // One click at (x, y) on an overlay opened by SIGUSR1: the color copied.
    std::string pick_at(ZoltRun& run, int x, int y) {
        size_t mark = 0;
        open_at(run, x, y, mark);
        if (testing::Test::HasFatalFailure() || !input_->click("left")) return "(no pick)";
        if (!run.wait_for("History updated", 10s, mark)) return "(no history update)\n" + run.err();
        return rig().run({"wl-paste", "--no-newline"}).out;
    }
};

TEST_F(DaemonPickE2E, OneClickCopiesOneColorWhateverFollows) {
    const std::string want = fmt::format("#{:06X}", rig().output_color(1) & 0xFFFFFF);
    ASSERT_TRUE(input_->move_abs(650, 420));
    // The capture must not see the pointer, which the rig hides 100 ms after a move.
    std::this_thread::sleep_for(300ms);
    auto env = home_->env_list();
    env.push_back("ZOLT_DAMAGE_TRACE=1");  // "COLD/full": the overlay has painted
    auto run = std::make_unique<ZoltRun>(rig(), std::vector<std::string>{}, env);
    ASSERT_TRUE(run->wait_for("System fonts loaded")) << run->err();
    for (const char* effect : {"converge", "none"}) {
        for (const char* burst : {"click left; click left", "click left; key Escape"}) {
            home_->write(home_->config_file(), fmt::format("[physics]\nblink_effect = \"{}\"\n", effect));
            size_t mark = 0;
            ASSERT_NO_FATAL_FAILURE(open_at(*run, 650, 420, mark));
            ASSERT_TRUE(input_->command(burst));
            ASSERT_TRUE(run->wait_for("History updated", 10s, mark)) << run->err();
            const std::string log = run->err().substr(mark);
            EXPECT_NE(log.find("Copied 1 color(s)"), std::string::npos) << effect << ", " << burst << "\n"
                                                                        << log;
            EXPECT_EQ(log.find("Selection cancelled."), std::string::npos) << effect << ", " << burst;
            auto pasted = rig().run({"wl-paste", "--no-newline"});
            EXPECT_EQ(pasted.out, want) << effect << ", " << burst;
        }
    }
}

// A digit key queued behind the click or key that ends the pick, sent in the same write
// so that the compositor delivers them together, belongs to no pick: the format stays
// the selected one, nothing but the history is saved, and config.toml keeps its bytes.
TEST_F(DaemonPickE2E, ADigitKeyQueuedBehindTheFinishingClickChangesNothing) {
    const std::string want = fmt::format("#{:06X}", rig().output_color(1) & 0xFFFFFF);
    // No pick animation: the click ends the pick at once.
    const std::string config = "# mine\n[physics]\nblink_effect = \"none\"  # at once\n";
    home_->write(home_->config_file(), config);
    ASSERT_TRUE(input_->move_abs(60, 60));
    std::this_thread::sleep_for(300ms);
    auto env = home_->env_list();
    env.push_back("ZOLT_DAMAGE_TRACE=1");  // "COLD/full": the overlay has painted
    ZoltRun run(rig(), {}, env);
    ASSERT_TRUE(run.wait_for("System fonts loaded")) << run.err();
    // "3" selects rgb, "2" hex: the third of the built-in keys, the second.
    for (const char* burst : {"click left; key 3", "key Return; key 2", "click left; key 3; key 2"}) {
        SCOPED_TRACE(burst);
        size_t mark = 0;
        ASSERT_NO_FATAL_FAILURE(open_at(run, 650, 420, mark));
        ASSERT_TRUE(input_->command(burst));
        // The end of the pick: "History updated", or "Configuration and history updated"
        // after a setting changed.
        ASSERT_TRUE(run.wait_for("istory updated", 10s, mark)) << run.err();
        const std::string log = run.err().substr(mark);
        EXPECT_EQ(log.find("Configuration and history updated"), std::string::npos) << log;
        EXPECT_NE(log.find("Copied 1 color(s)"), std::string::npos) << log;
        auto pasted = rig().run({"wl-paste", "--no-newline"});
        EXPECT_EQ(pasted.out, want) << "copied in the selected format";
        EXPECT_EQ(read_file(home_->config_file()), config);
    }
}

// A daemon pick whose history save finds the lock held by a stopped process: the color
// is copied, the log says why the history was left as it is, and the next pick, once
// the lock is free, saves that color too.
TEST_F(DaemonPickE2E, AColorWhoseSaveFoundTheLockHeldIsSavedByTheNextPick) {
    const std::string first = fmt::format("#{:06X}", rig().output_color(1) & 0xFFFFFF);
    const std::string second = fmt::format("#{:06X}", rig().output_color(2) & 0xFFFFFF);
    home_->write(home_->config_file(), "[physics]\nblink_effect = \"none\"\n");
    auto stopped = stopped_process();
    ASSERT_TRUE(stopped);
    const std::filesystem::path lock = history_lock_file(home_->history_file());
    platform::UniqueFd held = hold_history_lock(home_->history_file(), stopped->pid());

    auto env = home_->env_list();
    env.push_back("ZOLT_DAMAGE_TRACE=1");  // "COLD/full": the overlay has painted
    ZoltRun run(rig(), {}, env);
    ASSERT_TRUE(run.wait_for("System fonts loaded")) << run.err();
    size_t mark = 0;
    ASSERT_NO_FATAL_FAILURE(open_at(run, 650, 420, mark));
    ASSERT_TRUE(input_->click("left"));
    ASSERT_TRUE(
        run.wait_for(fmt::format("Error writing \"{}\": the lock \"{}\" was held by process {} (stopped) "
                                 "for 10 s; the file is left as it is",
                                 home_->history_file().string(), lock.string(), stopped->pid()),
                     30s))
        << run.err();
    EXPECT_EQ(rig().run({"wl-paste", "--no-newline"}).out, first);
    EXPECT_FALSE(std::filesystem::exists(home_->history_file()));

    held.reset();
    ASSERT_NO_FATAL_FAILURE(open_at(run, rig().output_geometry(2).x + 300, 200, mark));
    ASSERT_TRUE(input_->click("left"));
    ASSERT_TRUE(run.wait_for("History updated", 10s, mark)) << run.err();
    EXPECT_EQ(rig().run({"wl-paste", "--no-newline"}).out, second);
    const auto saved = core::config::Config::load_history_colors(home_->history_file(), {});
    ASSERT_GE(saved.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(saved.begin(), saved.begin() + 2),
              (std::vector<std::string>{second, first}));
}

// The shared-memory files the process `pid` holds for screen copies, by inode.
std::set<ino_t> screencopy_files(pid_t pid) {
    std::set<ino_t> out;
    std::error_code ec;
    const std::filesystem::path dir = "/proc/" + std::to_string(pid) + "/fd";
    for (auto it = std::filesystem::directory_iterator(dir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code link_ec;
        const auto target = std::filesystem::read_symlink(it->path(), link_ec).string();
        struct stat st {};
        if (!link_ec && target.rfind("/memfd:zolt-screencopy", 0) == 0 &&
            ::stat(it->path().c_str(), &st) == 0)
            out.insert(st.st_ino);
    }
    return out;
}

// A pick soon after another has the compositor copy the screen into the
// buffers the last one kept: what it picks is the screen as it is now.
TEST_F(DaemonPickE2E, APickSoonAfterAnotherPicksTheScreenAsItIsNow) {
    const std::string out1 = rig().output_name(1);
    const uint32_t before = rig().output_color(1) & 0xFFFFFF;
    const uint32_t after = before ^ 0x5A3C69;  // every channel differs
    const auto html = [](uint32_t c) { return fmt::format("#{:06X}", c & 0xFFFFFF); };
    home_->write(home_->config_file(), "[physics]\nblink_effect = \"none\"\n");
    auto run = daemon();
    EXPECT_EQ(pick_at(*run, 650, 420), html(before));
    const auto picked = std::chrono::steady_clock::now();
    const auto kept = screencopy_files(run->pid());
    EXPECT_EQ(kept.size(), 2u) << "one kept buffer for each output";

    ScopedSway bg(rig(), {"output", out1, "bg", html(after), "solid_color"},
                  {"output", out1, "bg", html(before), "solid_color"});
    ASSERT_TRUE(bg.ok()) << bg.result().describe();
    for (int i = 0; i < 100; ++i) {
        auto shown = rig().grim_pixel(650, 420);
        if (shown && (*shown & 0xFFFFFF) == after) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(pick_at(*run, 650, 420), html(after));
    // The second pick began while the daemon kept the first one's buffers, and
    // its copies went into them.
    EXPECT_LT(std::chrono::steady_clock::now() - picked, 2800ms);
    EXPECT_EQ(screencopy_files(run->pid()), kept);
}

// ---- a save that waits for the history lock holds nobody --------------------------------

const std::string TRAY_READY = "LayoutUpdated signal emitted";

// The history lock held by a process that runs (a writer busy with a long save):
// a save waits up to a minute for it.
class DaemonSaveWaits : public DaemonPickE2E {
  protected:
    void SetUp() override {
        DaemonPickE2E::SetUp();
        if (HasFatalFailure()) return;
        home_->write(home_->config_file(), "[physics]\nblink_effect = \"none\"\n");
        auto child = platform::Child::spawn({.argv = {"sleep", "300"}});
        ASSERT_TRUE(child) << child.error().message;
        holder_.emplace(std::move(*child));
        held_ = hold_history_lock(home_->history_file(), holder_->pid());
    }
    void TearDown() override {
        held_.reset();
        holder_.reset();
        DaemonPickE2E::TearDown();
    }

    // Paints output 1 in `color` under an open overlay, which goes on showing the
    // screen it captured; restored to the rig's color afterwards.
    std::unique_ptr<ScopedSway> repaint_under_overlay(uint32_t color) const {
        const std::string out1 = rig().output_name(1);
        const auto html = [](uint32_t c) { return fmt::format("#{:06X}", c & 0xFFFFFF); };
        return std::make_unique<ScopedSway>(
            rig(), std::vector<std::string>{"output", out1, "bg", html(color), "solid_color"},
            std::vector<std::string>{"output", out1, "bg", html(rig().output_color(1)), "solid_color"});
    }
    // How long grim went on showing something else than `color` at a point of
    // output 1 far from the pointer and the magnifier (the overlay's picture of
    // the screen as it was), up to `bound`.
    std::chrono::milliseconds shown_after(uint32_t color, std::chrono::milliseconds bound) const {
        const auto start = std::chrono::steady_clock::now();
        auto took = [&] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                         start);
        };
        for (;;) {
            auto px = rig().grim_pixel(1500, 900);
            if ((px && (*px & 0xFFFFFF) == (color & 0xFFFFFF)) || took() >= bound) return took();
            std::this_thread::sleep_for(20ms);
        }
    }
    // One pick at (x, y) whose save then waits for the lock; the color copied.
    std::string pick_while_held(ZoltRun& run, int x, int y) {
        size_t mark = 0;
        open_at(run, x, y, mark);
        if (testing::Test::HasFatalFailure() || !input_->click("left")) return "(no pick)";
        if (!run.wait_for("Copied 1 color(s)", 10s, mark)) return "(not copied)\n" + run.err();
        return rig().run({"wl-paste", "--no-newline"}).out;
    }

    std::optional<platform::Child> holder_;
    platform::UniqueFd held_;
};

// A click and an Escape end the pick at once, whatever the save then waits for:
// the overlay is gone from the screen (grim shows the screen as it now is, not the
// overlay's picture of it), the color is on the clipboard, and the save writes once
// the other writer lets go.
TEST_F(DaemonSaveWaits, TheOverlayLeavesAsThePickEnds) {
    const uint32_t before = rig().output_color(1) & 0xFFFFFF;
    const uint32_t changed = before ^ 0x5A3C69;  // every channel differs
    const std::string color = fmt::format("#{:06X}", before);
    auto run = daemon();
    for (const char* end : {"left", "Escape"}) {
        SCOPED_TRACE(end);
        ASSERT_LT(shown_after(before, 5s), 5s) << "the rig's own color is back";
        size_t mark = 0;
        ASSERT_NO_FATAL_FAILURE(open_at(*run, 650, 420, mark));
        auto bg = repaint_under_overlay(changed);
        ASSERT_TRUE(bg->ok()) << bg->result().describe();
        std::this_thread::sleep_for(300ms);
        ASSERT_EQ(*rig().grim_pixel(1500, 900) & 0xFFFFFF, before) << "the overlay shows its picture";
        ASSERT_TRUE(std::string(end) == "left" ? input_->click("left") : input_->key("Escape"));
        const auto left = shown_after(changed, 5s);
        EXPECT_LT(left, 1s) << "the overlay stayed " << left.count() << " ms\n" << run->err();
        if (std::string(end) == "left") {
            ASSERT_TRUE(run->wait_for("Copied 1 color(s)", 5s, mark)) << run->err();
            EXPECT_EQ(rig().run({"wl-paste", "--no-newline"}).out, color);
        }
    }
    EXPECT_EQ(run->err().find("History updated"), std::string::npos) << "the lock is still held";
    held_.reset();
    ASSERT_TRUE(run->wait_for("History updated", 10s)) << run->err();
    const auto saved = core::config::Config::load_history_colors(home_->history_file(), {});
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(saved.front(), color);
}

// While a save waits: SIGUSR2 and SIGUSR1 are answered at once, and SIGTERM or SIGINT
// ends the daemon within a second, naming the color it could not save.
TEST_F(DaemonSaveWaits, SignalsAreAnsweredWhileASaveWaits) {
    const std::string color = fmt::format("#{:06X}", rig().output_color(1) & 0xFFFFFF);
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
        auto run = daemon();
        ASSERT_EQ(pick_while_held(*run, 650, 420), color);

        size_t mark = run->err().size();
        ASSERT_TRUE(run->signal(SIGUSR2));
        EXPECT_TRUE(run->wait_for("Received SIGUSR2. Launching menu.", 1s, mark)) << run->err();
        ASSERT_NO_FATAL_FAILURE(open_at(*run, 650, 420, mark));  // SIGUSR1, bounded by its own wait
        ASSERT_TRUE(input_->key("Escape"));
        ASSERT_TRUE(run->wait_for("Selection cancelled.", 1s, mark)) << run->err();

        const auto asked = std::chrono::steady_clock::now();
        ASSERT_TRUE(run->signal(sig));
        auto done = run->finish(10s);
        const auto took = std::chrono::steady_clock::now() - asked;
        EXPECT_LT(took, 1500ms) << done.err;
        EXPECT_EQ(done.code, 128 + sig) << done.err;
        EXPECT_NE(done.err.find("1 color(s) not saved to the history: " + color), std::string::npos)
            << done.err;
    }
}

// A new daemon started while the old one's save waits: the old one follows the
// Quit at once and the new one takes over; one daemon is left.
TEST_F(DaemonSaveWaits, ANewDaemonTakesOverFromOneWhoseSaveWaits) {
    const std::string color = fmt::format("#{:06X}", rig().output_color(1) & 0xFFFFFF);
    auto old = daemon();
    ASSERT_TRUE(old->wait_for(TRAY_READY, 20s)) << old->err();
    ASSERT_EQ(pick_while_held(*old, 650, 420), color);

    ZoltRun later(rig(), {}, daemon_env());
    auto done = old->finish(5s);
    EXPECT_EQ(done.code, 0) << done.err;
    EXPECT_NE(done.err.find("Received polite Quit request from new instance. Shutting down..."),
              std::string::npos)
        << done.err;
    EXPECT_NE(done.err.find("1 color(s) not saved to the history: " + color), std::string::npos) << done.err;
    ASSERT_TRUE(later.wait_for(TRAY_READY, 20s)) << later.err();
    EXPECT_NE(later.err().find("Old instance successfully terminated. Taking over..."), std::string::npos)
        << later.err();
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(running(later.pid())) << later.err();

    // The new daemon saves the history once the other writer lets go.
    held_.reset();
    ASSERT_TRUE(pick_at(later, 650, 420) == color) << later.err();
}

// ---- a stall while the copies are awaited -------------------------------------------------

// True while the main thread of `pid` waits for its screen copies: blocked in
// poll() on the compositor's connection alone, with a time-out longer than the
// buffer descriptions' bound of 500 ms and no longer than the copies' 1 s.
bool waiting_for_copies(pid_t pid) {
#ifdef SYS_poll
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    std::string line;
    if (!std::getline(in, line)) return false;
    std::istringstream fields(line);
    long nr = -1;
    std::string fds, nfds, timeout;
    if (!(fields >> nr >> fds >> nfds >> timeout) || nr != SYS_poll) return false;
    const auto t = static_cast<int>(std::stoull(timeout, nullptr, 16));
    return std::stoull(nfds, nullptr, 16) == 1 && t > 500 && t <= 1001;
#else
    (void)pid;
    return false;
#endif
}

// True once the process `pid` has stopped (within a second).
bool stopped(pid_t pid) {
    for (int i = 0; i < 100; ++i) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(in, line);
        const auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T') return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// A stall longer than the copies' bound right after SIGUSR1 (the daemon
// stopped while it waits for its screen copies, as on a loaded or swapping
// machine, and continued): the copies that came meanwhile are taken, so both
// outputs are covered and a click on the second picks its color.
TEST_F(DaemonPickE2E, AStallWhileTheCopiesAreAwaitedLeavesNoOutputUncovered) {
    const Geometry g2 = rig().output_geometry(2);
    const std::string want = fmt::format("#{:06X}", rig().output_color(2) & 0xFFFFFF);
    home_->write(home_->config_file(), "[physics]\nblink_effect = \"none\"\n");
    auto run = daemon();
    // The stop must land inside the wait: from outside, the moment the daemon
    // gets there is only seen by looking, and now and then it is past it.
    int landed = 0;
    for (int attempt = 0; attempt < 8 && landed < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_TRUE(rig().run({"wl-copy", "--clear"}).ok());
        // The pointer waits on the second output, away from the point picked:
        // the overlay's first Enter comes there, and only where it is covered.
        ASSERT_TRUE(input_->move_abs(g2.x + 60, g2.y + 60));
        std::this_thread::sleep_for(300ms);
        const size_t mark = run->err().size();
        ASSERT_TRUE(run->signal(SIGUSR1));
        const auto give_up = std::chrono::steady_clock::now() + 5s;
        bool waiting = false;
        while (!(waiting = waiting_for_copies(run->pid())) && std::chrono::steady_clock::now() < give_up) {
        }
        if (waiting) {
            ASSERT_TRUE(run->signal(SIGSTOP));
            if (stopped(run->pid()) && waiting_for_copies(run->pid())) ++landed;
            std::this_thread::sleep_for(1500ms);
            ASSERT_TRUE(run->signal(SIGCONT));
        }
        ASSERT_TRUE(run->wait_for("COLD/full", 10s, mark)) << run->err();
        EXPECT_EQ(run->err().find("timeout waiting for Ready", mark), std::string::npos)
            << run->err().substr(mark);
        ASSERT_TRUE(enter_overlay(*input_, *run, g2.x + g2.width / 2, g2.y + g2.height / 2, mark))
            << "the second output is not covered\n"
            << run->err().substr(mark);
        ASSERT_TRUE(input_->click("left"));
        ASSERT_TRUE(run->wait_for("History updated", 10s, mark)) << run->err();
        EXPECT_EQ(rig().run({"wl-paste", "--no-newline"}).out, want);
    }
    EXPECT_GE(landed, 1) << "the stop never landed while the copies were awaited";
}

}  // namespace
}  // namespace zolt::test
