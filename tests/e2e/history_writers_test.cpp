// Several real `zolt --pixels ... --write-history` processes saving the history
// at the same time on the rig: whatever the history held before (nothing, an
// empty list, colors the writers pick again, a full list, a hand-edited file),
// every color each writer picked is kept, newest first per writer, within the cap.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/config/config.hpp"
#include "support/background.hpp"
#include "support/png_writer.hpp"
#include "support/process.hpp"
#include "support/rig.hpp"
#include "support/temp_home.hpp"

namespace zolt::test {
namespace {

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

    // Runs all writers at once; each one's --pixels argument is a list of points.
    // Returns what each printed: the colors it pushed, in push order.
    std::vector<List> run_writers(const TempHome& home, const std::vector<std::string>& points) {
        const auto env = rig().environment(home.env_list());
        std::vector<std::unique_ptr<Background>> procs;
        for (const auto& p : points) {
            procs.push_back(std::make_unique<Background>(
                List{zolt_binary(), "--pixels", p, "-f", "html", "--write-history"}, env));
            EXPECT_TRUE(procs.back()->started()) << procs.back()->start_error();
        }
        std::vector<List> pushed;
        for (auto& proc : procs) {
            auto status = proc->wait_exit(std::chrono::seconds(30));
            EXPECT_TRUE(status && status->success()) << proc->err();
            pushed.push_back(lines(proc->out()));
        }
        return pushed;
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

            const List saved = core::config::Config::load_history_colors(home.history_file(), {"#MISSING"});
            const std::string text = read_file(home.history_file());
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
                    if (newer) EXPECT_GT(index, *newer) << *it << " stands before a newer color:\n" << text;
                    newer = index;
                    positions.push_back(index);
                }
            }
            if (!positions.empty())
                EXPECT_LT(*std::max_element(positions.begin(), positions.end()), all_pushed.size()) << text;
            // The older entries follow in their order, those picked again gone from there, cut to the cap.
            List older;
            for (const auto& c : start.colors)
                if (!all_pushed.contains(c)) older.push_back(c);
            const size_t keep = std::min(older.size(), start.cap - all_pushed.size());
            older.resize(keep);
            EXPECT_EQ(
                List(saved.begin() + static_cast<std::ptrdiff_t>(std::min(saved.size(), all_pushed.size())),
                     saved.end()),
                older)
                << text;
            EXPECT_LE(saved.size(), start.cap);
            if (start.config) EXPECT_EQ(read_file(home.config_file()), *start.config) << "settings untouched";
        }
    }
}

}  // namespace
}  // namespace zolt::test
