// Several real `zolt --pixels ... --write-history` processes saving the history
// at the same time on the rig: whatever the history held before (nothing, an
// empty list, colors the writers pick again, a full list, a hand-edited file),
// every color each writer picked is kept, newest first per writer, within the cap.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/config/config.hpp"
#include "core/config/config_detail.hpp"
#include "platform/fd.hpp"
#include "platform/fs.hpp"
#include "support/background.hpp"
#include "support/history_lock.hpp"
#include "support/png_writer.hpp"
#include "support/process.hpp"
#include "support/rig.hpp"
#include "support/temp_home.hpp"

namespace zolt::test {
namespace {

using namespace std::chrono_literals;
using List = std::vector<std::string>;

std::string html(uint32_t c) { return fmt::format("#{:06X}", c & 0xFFFFFF); }

// Output 2's background: along a row every pixel has another red and blue.
uint32_t pattern(uint32_t x, uint32_t y) {
    return (x * 7 & 0xFF) << 16 | (y * 5 & 0xFF) << 8 | ((x + y) * 3 & 0xFF);
}

List lines(const std::string& text) {
    List out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

struct Start {
    const char* name;
    std::optional<std::string> config;   // config.toml, or none
    std::optional<std::string> history;  // history.toml, or none
    List colors;                         // the list that history means, newest first
    size_t cap;
};

class HistoryWritersE2E : public RigTest {
  protected:
    void SetUp() override {
        RigTest::SetUp();
        if (HasFatalFailure()) return;
        const auto g = rig().output_geometry(2);
        const std::string out2 = rig().output_name(2);
        const std::string file =
            write_rgb_png_file(rig().get("XDG_RUNTIME_DIR") + "/history-e2e", "pattern.png",
                               static_cast<uint32_t>(g.width), static_cast<uint32_t>(g.height), pattern);
        bg_ = std::make_unique<ScopedSway>(
            rig(), List{"output", out2, "bg", file, "stretch"},
            List{"output", out2, "bg", html(rig().output_color(2)), "solid_color"});
        ASSERT_TRUE(bg_->ok()) << bg_->result().describe();
        auto settled = rig().settled_output(out2);
        ASSERT_TRUE(settled) << settled.error().message;
    }

    // Starts all writers at once; each one's --pixels argument is a list of points.
    std::vector<std::unique_ptr<Background>> start_writers(const TempHome& home,
                                                           const std::vector<std::string>& points,
                                                           const List& extra = {}) {
        const auto env = rig().environment(home.env_list());
        std::vector<std::unique_ptr<Background>> procs;
        for (const auto& p : points) {
            List argv{zolt_binary(), "--pixels", p, "-f", "html", "--write-history"};
            argv.insert(argv.end(), extra.begin(), extra.end());
            procs.push_back(std::make_unique<Background>(argv, env));
            EXPECT_TRUE(procs.back()->started()) << procs.back()->start_error();
        }
        return procs;
    }

    // Waits for writers that must succeed; returns what each printed: the colors it
    // pushed, in push order.
    static std::vector<List> wait_writers(std::vector<std::unique_ptr<Background>>& procs,
                                          std::chrono::seconds bound = std::chrono::seconds(30)) {
        std::vector<List> pushed;
        for (auto& proc : procs) {
            auto status = proc->wait_exit(bound);
            EXPECT_TRUE(status && status->success()) << proc->err();
            pushed.push_back(lines(proc->out()));
        }
        return pushed;
    }

    std::vector<List> run_writers(const TempHome& home, const std::vector<std::string>& points) {
        auto procs = start_writers(home, points);
        return wait_writers(procs);
    }

    std::unique_ptr<ScopedSway> bg_;
};

// Points of output 2 for `writers` writers, `each` colors apiece, all of them different colors.
std::vector<std::string> writer_points(const Rig& rig, int writers, int each) {
    const int x0 = rig.output_geometry(2).x;
    std::vector<std::string> out;
    for (int w = 0; w < writers; ++w) {
        std::string arg;
        for (int j = 0; j < each; ++j) {
            if (!arg.empty()) arg += ';';
            // Red steps by 7 per column: 36 columns from 0 never wrap.
            arg += fmt::format("{},{}", x0 + 11 + w * each + j, 300);
        }
        out.push_back(arg);
    }
    return out;
}

// Checks the history after writers that pushed `pushed` (each its colors, in push order)
// saved over a file that meant `before` (newest first), with `cap` as history.size.
void expect_kept(const TempHome& home, const std::vector<List>& pushed, const List& before, size_t cap) {
    std::set<std::string> all_pushed;
    for (const auto& p : pushed) all_pushed.insert(p.begin(), p.end());
    const List saved = core::config::Config::load_history_colors(home.history_file(), {"#MISSING"});
    // What a failure shows of the file: its start (a big history is megabytes).
    const std::string text = read_file(home.history_file()).substr(0, 4000);
    // Every pushed color once, each writer's newest first, all before the older entries.
    std::vector<size_t> positions;
    for (const auto& p : pushed) {
        std::optional<size_t> newer;
        for (auto it = p.rbegin(); it != p.rend(); ++it) {
            const auto at = std::find(saved.begin(), saved.end(), *it);
            if (at == saved.end()) {
                ADD_FAILURE() << *it << " is lost:\n" << text;
                continue;
            }
            EXPECT_EQ(std::count(saved.begin(), saved.end(), *it), 1) << text;
            const auto index = static_cast<size_t>(at - saved.begin());
            if (newer) {
                EXPECT_GT(index, *newer) << *it << " stands before a newer color:\n" << text;
            }
            newer = index;
            positions.push_back(index);
        }
    }
    if (!positions.empty()) {
        EXPECT_LT(*std::max_element(positions.begin(), positions.end()), all_pushed.size()) << text;
    }
    // The older entries follow in their order, those picked again gone from there, cut to the cap.
    List older;
    for (const auto& c : before)
        if (!all_pushed.contains(c)) older.push_back(c);
    const size_t keep = std::min(older.size(), cap - all_pushed.size());
    older.resize(keep);
    EXPECT_EQ(List(saved.begin() + static_cast<std::ptrdiff_t>(std::min(saved.size(), all_pushed.size())),
                   saved.end()),
              older)
        << text;
    EXPECT_LE(saved.size(), cap);
}

TEST_F(HistoryWritersE2E, ConcurrentWritersKeepEveryColorWhateverTheHistoryHeld) {
    // Colors the writers pick again: output 1's (the first of the two writers) and the
    // first ones of writers 0 and 1 of the eight.
    const std::string out1 = html(rig().output_color(1));
    const std::string shared_a = html(pattern(11 + 0, 300));
    const std::string shared_b = html(pattern(11 + 3, 300));
    List full;
    for (int i = 0; i < 30; ++i) full.push_back(fmt::format("#{:02X}{:02X}07", i, 255 - i));
    std::string full_file = "colors = [\n";
    for (const auto& c : full) full_file += "    \"" + c + "\",\n";
    full_file += "]\n";

    const std::vector<Start> starts = {
        {"no history file", std::nullopt, std::nullopt, core::config::default_history_colors(), 100},
        {"empty list", std::nullopt, "colors = []\n", {}, 100},
        {"shared entries",
         std::nullopt,
         fmt::format("colors = [\"#0A0B0C\", \"{}\", \"#0D0E0F\", \"{}\", \"{}\"]\n", shared_a, out1,
                     shared_b),
         {"#0A0B0C", shared_a, "#0D0E0F", out1, shared_b},
         100},
        {"at the cap", "[history]\nsize = 30\n", full_file, full, 30},
        {"hand-edited with comments",
         "# mine\n[history]\nsize = 40\n",
         "# picked by hand\ncolors = [\n  \"#102030\", # the sea\n\n  \"#405060\",\n]\n# the end\n",
         {"#102030", "#405060"},
         40},
    };
    struct Writers {
        int count, each;
    };
    for (const Start& start : starts) {
        for (const Writers writers : {Writers{2, 1}, Writers{8, 3}}) {
            SCOPED_TRACE(fmt::format("{}, {} writers", start.name, writers.count));
            TempHome home(rig().get("RIG_DIR") + "/history-e2e");
            if (start.config) home.write(home.config_file(), *start.config);
            if (start.history) home.write(home.history_file(), *start.history);

            // Two writers: the two outputs, as a user would run them by hand.
            const std::vector<std::string> points =
                writers.count == 2
                    ? std::vector<std::string>{"10,10", fmt::format("{},10", rig().output_geometry(2).x + 80)}
                    : writer_points(rig(), writers.count, writers.each);
            const std::vector<List> pushed = run_writers(home, points);
            std::set<std::string> all_pushed;
            for (const auto& p : pushed) {
                ASSERT_EQ(p.size(), static_cast<size_t>(writers.each));
                all_pushed.insert(p.begin(), p.end());
            }
            ASSERT_EQ(all_pushed.size(), static_cast<size_t>(writers.count * writers.each))
                << "the writers must pick different colors";

            expect_kept(home, pushed, start.colors, start.cap);
            if (start.config) {
                EXPECT_EQ(read_file(home.config_file()), *start.config) << "settings untouched";
            }
        }
    }
}

std::filesystem::path lock_file(const TempHome& home) { return history_lock_file(home.history_file()); }

bool running(const Background& proc) {
    return platform::process_state(proc.pid()) != platform::ProcessState::Gone;
}

// Twenty writers queued behind a lock held 6 s, by a holder that wrote its pid (a live
// one) and by one that wrote none: each prints its color at once, waits for the lock
// (none writes before it is free), and every color is kept.
TEST_F(HistoryWritersE2E, WritersWaitOutALockHeldSixSeconds) {
    for (const bool named : {true, false}) {
        SCOPED_TRACE(named ? "the holder wrote its pid" : "the holder wrote no pid");
        TempHome home(rig().get("RIG_DIR") + "/history-e2e");
        const auto taken = std::chrono::steady_clock::now();
        auto lock = hold_history_lock(home.history_file(), named ? ::getpid() : 0);
        auto procs = start_writers(home, writer_points(rig(), 20, 1));
        for (auto& p : procs) EXPECT_TRUE(p->wait_out("\n", 1, 10s)) << p->err();
        std::this_thread::sleep_until(taken + 6s);
        for (auto& p : procs)
            EXPECT_TRUE(running(*p)) << "a writer ended while the lock was held:\n" << p->err();
        EXPECT_FALSE(std::filesystem::exists(home.history_file()));
        lock.reset();
        const std::vector<List> pushed = wait_writers(procs);
        for (const auto& p : procs) EXPECT_EQ(p->err(), "");
        expect_kept(home, pushed, core::config::default_history_colors(), 100);
    }
}

// A history of a million entries, which takes seconds to read and write.
List million_colors() {
    List out;
    out.reserve(1'000'000);
    for (uint32_t i = 0; i < 1'000'000; ++i) out.push_back(html(i * 7 + 3));
    return out;
}

// Four writers over a history of a million entries, all kept: each save reads and
// writes the whole list, holding the lock for seconds; the others wait their turn, and
// all four colors are kept.
TEST_F(HistoryWritersE2E, FourWritersOverAMillionEntryHistoryKeepEveryColor) {
    TempHome home(rig().get("RIG_DIR") + "/history-e2e");
    const List big = million_colors();
    home.write(home.config_file(), "[history]\nsize = 2000000\n");
    home.write(home.history_file(), core::config::detail::history_text(big));
    auto procs = start_writers(home, writer_points(rig(), 4, 1));
    const std::vector<List> pushed = wait_writers(procs, 200s);
    for (const auto& p : procs) EXPECT_EQ(p->err(), "");
    expect_kept(home, pushed, big, 2'000'000);
}

// Stops `writer` as soon as it holds the save lock (the only other process that takes it).
bool caught_with_the_lock(const TempHome& home, Background& writer) {
    platform::UniqueFd fd(::open(lock_file(home).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return false;
    for (int i = 0; i < 60'000 && running(writer); ++i) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            writer.signal(SIGSTOP);
            return true;
        }
        ::flock(fd.get(), LOCK_UN);
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// A writer stopped while it holds the lock (over a history large enough to catch it
// there). A save behind it waits; once the stopped writer is killed the lock is free
// and the save goes on. While it stays stopped the save gives up after a while and says
// so, naming the file and the holder, and leaves the file as it is; its color was
// printed and copied all the same. Continued, the stopped writer finishes its save.
TEST_F(HistoryWritersE2E, AWriterStoppedWithTheLockIsWaitedForAndReported) {
    const List big = million_colors();
    const std::string big_text = core::config::detail::history_text(big);
    const auto points = writer_points(rig(), 2, 1);
    for (const bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "killed" : "stays stopped");
        ASSERT_TRUE(rig().run({"wl-copy", "--clear"}).ok());
        TempHome home(rig().get("RIG_DIR") + "/history-e2e");
        home.write(home.history_file(), big_text);
        auto first = start_writers(home, {points[0]});
        Background& holder = *first[0];
        ASSERT_TRUE(caught_with_the_lock(home, holder)) << holder.err();
        ASSERT_TRUE(read_file(home.history_file()) == big_text) << "stopped after its save";

        auto second = start_writers(home, {points[1]}, {"-c"});
        Background& waiter = *second[0];
        ASSERT_TRUE(waiter.wait_out("\n", 1, 20s)) << waiter.err();
        const std::string color = lines(waiter.out()).at(0);
        if (killed) {
            std::this_thread::sleep_for(2s);
            holder.signal(SIGKILL);
            (void)holder.wait_exit(5s);
            const std::vector<List> pushed = wait_writers(second);
            expect_kept(home, pushed, big, 100);
        } else {
            auto status = waiter.wait_exit(60s);
            ASSERT_TRUE(status);
            EXPECT_EQ(status->code, 1);
            EXPECT_EQ(
                waiter.err(),
                fmt::format("error: cannot save history: Error writing \"{}\": the lock \"{}\" was held "
                            "by process {} (stopped) for 10 s; the file is left as it is\n",
                            home.history_file().string(), lock_file(home).string(), holder.pid()));
            EXPECT_TRUE(read_file(home.history_file()) == big_text) << "the history file was written";
            auto pasted = rig().run({"wl-paste", "--no-newline"});
            EXPECT_EQ(pasted.out, color) << pasted.describe();
            holder.signal(SIGCONT);
            const std::vector<List> pushed = wait_writers(first, 120s);
            expect_kept(home, pushed, big, 100);
        }
    }
}

// `text` in a regular expression, as it is.
std::string literal(const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// A holder that hands the lock down: `flock` runs a shell that writes its pid into
// the lock and starts a `sleep` that inherits the lock; the shell (and flock with
// it) ends while the sleep keeps the lock. The pid in the file then names a process
// that has ended.
class HandedDownLock {
  public:
    HandedDownLock(const Rig& rig, const TempHome& home)
        : shell_({"flock", lock_file(home).string(), "sh", "-c",
                  "echo $$ >\"$1\"; sleep 600 >/dev/null 2>&1 & echo $!; read -r line", "sh",
                  lock_file(home).string()},
                 rig.environment(home.env_list())) {
        EXPECT_TRUE(shell_.started()) << shell_.start_error();
        if (!shell_.wait_out("\n", 1, 10s)) return;
        heir_ = std::stoi(shell_.out());
        // The shell wrote its pid before it started the heir.
        shell_pid_ = platform::read_pid_record(
            platform::UniqueFd(::open(lock_file(home).c_str(), O_RDONLY | O_CLOEXEC)).get());
    }
    ~HandedDownLock() { release(); }
    HandedDownLock(const HandedDownLock&) = delete;
    HandedDownLock& operator=(const HandedDownLock&) = delete;

    [[nodiscard]] bool ready() const { return heir_ > 0 && shell_pid_ > 0; }
    [[nodiscard]] pid_t shell_pid() const { return shell_pid_; }
    // The shell ends; the heir keeps the lock.
    bool hand_down() {
        shell_.send("go");
        auto status = shell_.wait_exit(5s);
        return status && status->success();
    }
    void release() {
        if (heir_ > 0) ::kill(heir_, SIGKILL);
        heir_ = 0;
    }

  private:
    Background shell_;
    pid_t heir_ = 0;
    pid_t shell_pid_ = 0;
};

// A save waits behind a holder that runs for more than the wait it allows an ended
// holder (10 s); then the holder ends and leaves the lock to its child. The wait
// for a holder that has ended starts when it ends: a child that lets go within it
// sees the save through, and one that keeps the lock makes the save give up only
// 10 s after the holder ended, saying who held it for how long.
TEST_F(HistoryWritersE2E, AHolderThatEndsAfterLongLeavesTheLockToItsChildAndTheWaitStartsAgain) {
    const auto points = writer_points(rig(), 1, 1);
    for (const bool heir_lets_go : {true, false}) {
        SCOPED_TRACE(heir_lets_go ? "the heir lets go within 10 s" : "the heir keeps the lock");
        TempHome home(rig().get("RIG_DIR") + "/history-e2e");
        std::filesystem::create_directories(home.history_file().parent_path());
        HandedDownLock holder(rig(), home);
        ASSERT_TRUE(holder.ready());
        auto procs = start_writers(home, points);
        Background& waiter = *procs[0];
        ASSERT_TRUE(waiter.wait_out("\n", 1, 10s)) << waiter.err();
        std::this_thread::sleep_for(11500ms);
        ASSERT_TRUE(running(waiter)) << waiter.err();
        ASSERT_TRUE(holder.hand_down());
        const auto ended = std::chrono::steady_clock::now();
        std::this_thread::sleep_until(ended + (heir_lets_go ? 3s : 8s));
        EXPECT_TRUE(running(waiter)) << "the save gave up as soon as the holder ended:\n" << waiter.err();
        if (heir_lets_go) {
            holder.release();
            const std::vector<List> pushed = wait_writers(procs);
            EXPECT_EQ(waiter.err(), "");
            expect_kept(home, pushed, core::config::default_history_colors(), 100);
            continue;
        }
        auto status = waiter.wait_exit(10s);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->code, 1);
        // 11.5 s behind the running holder, then 10 s behind its heir.
        const std::regex said(fmt::format(
            "error: cannot save history: Error writing \"{}\": the lock \"{}\" was held by another "
            "process for 10 s, after process {} \\(still running\\) for (\\d+) s \\((\\d+) s in all\\); the "
            "file is left as it is\n",
            literal(home.history_file().string()), literal(lock_file(home).string()), holder.shell_pid()));
        std::smatch seconds;
        const std::string& err = waiter.err();
        ASSERT_TRUE(std::regex_match(err, seconds, said)) << err;
        EXPECT_GE(std::stoi(seconds[1]), 11) << err;
        EXPECT_LE(std::stoi(seconds[1]), 15) << err;
        EXPECT_GE(std::stoi(seconds[2]), 21) << err;
        EXPECT_LE(std::stoi(seconds[2]), 25) << err;
        EXPECT_FALSE(std::filesystem::exists(home.history_file()));
    }
}

}  // namespace
}  // namespace zolt::test
