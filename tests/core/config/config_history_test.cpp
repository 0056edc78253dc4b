// The color history: adding colors, the exact text of history.toml, and what
// a load makes of a missing, empty, unreadable or broken history file.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/config/config.hpp"
#include "core/config/config_detail.hpp"
#include "core/config/config_test_support.hpp"
#include "platform/fd.hpp"
#include "platform/spawn.hpp"
#include "support/history_lock.hpp"

namespace zolt::core::config {
namespace {
namespace fs = std::filesystem;
using test::Home;
using test::read_file;
using test::StderrCapture;
using test::write_file;
using List = std::vector<std::string>;

// A save by a process that loaded `colors` and pushed nothing.
std::expected<void, std::string> save_list(List colors) {
    // The list is assigned directly, not through push_history, so history.pushed stays empty. Such
    // a save writes these colors when there is no history file to read, but would keep the list of
    // a file that is already there.
    Config c;
    c.history.colors = std::move(colors);
    return c.save_history();
}

// A push removes every equal entry, puts the color in front and then cuts the list to the size. In
// the first case both "#F9778F" entries go and one comes back, so four colors become three. With
// size 0 even the new color is cut.
TEST(HistoryPush, MovesToFrontAndCuts) {
    struct Case {
        List before;
        std::size_t size;
        std::string color;
        List after;
    };
    const Case cases[] = {
        {{"#E2B167", "#F9778F", "#BD9BF9", "#F9778F"}, 100, "#F9778F", {"#F9778F", "#E2B167", "#BD9BF9"}},
        {{"#AAAAAA"}, 100, "#aaaaaa", {"#aaaaaa", "#AAAAAA"}},  // byte for byte: case matters
        {{"#1", "#2", "#3", "#4", "#5", "#6", "#7"}, 5, "#8", {"#8", "#1", "#2", "#3", "#4"}},
        {{"#1", "#2"}, 0, "#3", {}},
        {{}, 1, "#3", {"#3"}},
    };
    for (const Case& c : cases) {
        Config cfg;
        cfg.history.colors = c.before;
        cfg.history.size = c.size;
        cfg.push_history(c.color);
        EXPECT_EQ(cfg.history.colors, c.after);
    }

    Config full;
    full.history.size = 100;
    // The list is filled to its limit with #000000 to #000063 (0 to 99). The push makes 101
    // entries and the cut drops the last, #000063, which leaves #000062 (98) at the end.
    for (int i = 0; i < 100; ++i) full.history.colors.push_back(fmt::format("#{:06X}", i));
    full.push_history("#FFFFFF");
    ASSERT_EQ(full.history.colors.size(), 100U);
    EXPECT_EQ(full.history.colors.front(), "#FFFFFF");
    EXPECT_EQ(full.history.colors.back(), "#000062");
}

// Every color has its own line, indented by four spaces and ended by a comma, the last one too. An
// empty list keeps the two bracket lines.
TEST(HistoryFile, ExactText) {
    EXPECT_EQ(detail::history_text(default_history_colors()),
              "colors = [\n"
              "    \"#E2B167\",\n"
              "    \"#F9778F\",\n"
              "    \"#BD9BF9\",\n"
              "    \"#6E8CD3\",\n"
              "    \"#7DCFFF\",\n"
              "    \"#00F3FF\",\n"
              "    \"#00FF88\",\n"
              "]\n");
    EXPECT_EQ(detail::history_text({}), "colors = [\n]\n");
}

TEST(HistoryFile, SaveWritesAndReadsBack) {
    Home home;
    const List odd = {"#123456", "a \"quoted\" \\ text", "tab\there\x01"};
    StderrCapture err;
    ASSERT_TRUE(save_list(odd));
    EXPECT_EQ(err.lines(), List{"[    Config] Saved history: \"" + home.history_file().string() + "\""});
    EXPECT_EQ(
        read_file(home.history_file()),
        "colors = [\n    \"#123456\",\n    \"a \\\"quoted\\\" \\\\ text\",\n    \"tab\\there\\u0001\",\n]\n");
    // The fallback differs from the saved list, so a load that failed and fell back could not pass
    // unnoticed.
    EXPECT_EQ(Config::load_history_colors(home.history_file(), {"fallback"}), odd);
    // Nothing but the file itself and the lock of concurrent saves is left in the folder.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(home.history_file().parent_path()))
        names.push_back(e.path().filename().string());
    // A directory iterator gives its entries in no set order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (List{"history.toml", "zolt.lock"}));
}

TEST(HistoryFile, LoadCases) {
    // The results keep apart states that look alike: a missing file gives the caller's fallback,
    // an empty file the default colors, and a file with an empty list stays empty. Duplicates and
    // odd entries are kept, since only a push removes equal colors.
    struct Case {
        const char* name;
        std::optional<std::string> bytes;  // nullopt: no file
        List result;
        bool moved_aside;
    };
    const List fallback = {"#FALLBK"};
    const Case cases[] = {
        {"missing", std::nullopt, fallback, false},
        {"empty file", "", default_history_colors(), false},
        {"empty list", "colors = []\n", {}, false},
        {"kept as written", "other = 1\ncolors = [\"x\", \"x\", \"#abc\"]\n", {"x", "x", "#abc"}, false},
        {"text instead of list", "colors = \"#FFFFFF\"\n", fallback, true},
        {"syntax error", "colors = [\n", fallback, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Home home;
        if (c.bytes) write_file(home.history_file(), *c.bytes);
        StderrCapture err;
        EXPECT_EQ(Config::load_history_colors(home.history_file(), fallback), c.result);
        auto lines = err.lines();
        const fs::path backup = home.history_file().parent_path() / "history_broken_01.toml";
        EXPECT_EQ(fs::exists(backup), c.moved_aside);
        if (c.moved_aside) {
            // The backup has to hold the broken file byte for byte, so that the user can still
            // repair it by hand.
            EXPECT_EQ(read_file(backup), *c.bytes);
            // The parse error may cover several lines, so the count is a minimum. The first line
            // is checked from the front and the other two messages from the end.
            ASSERT_GE(lines.size(), 3U) << err.text();
            // rfind with position 0 matches at the start of the line or not at all, so this is a
            // prefix test. The place and the detail of the parse error after it are left open.
            EXPECT_EQ(lines.front().rfind("[     Error] Error parsing \"" + home.history_file().string() +
                                              "\": TOML parse error at line ",
                                          0),
                      0U);
            EXPECT_EQ(lines[lines.size() - 2],
                      "[    Config] Broken history moved to \"" + backup.string() + "\"");
            EXPECT_EQ(lines.back(), "[   Warning] Falling back to config-embedded history.");
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

TEST(HistoryFile, UnreadableFileIsReportedAndKeptFromSaves) {
    Home home;
    // The byte 0xE9 starts a sequence of three bytes in UTF-8, but a plain quote follows it, so
    // the file is not valid UTF-8.
    const std::string latin1 = "colors = [\"caf\xe9\"]\n";
    write_file(home.history_file(), latin1);
    {
        StderrCapture err;
        EXPECT_EQ(Config::load_history_colors(home.history_file(), {"#FALLBK"}), List{"#FALLBK"});
        EXPECT_EQ(err.lines(), (List{"[     Error] Error reading \"" + home.history_file().string() +
                                         "\": stream did not contain valid UTF-8",
                                     "[   Warning] Falling back to config-embedded history."}));
        // Unlike a file with broken TOML, one that cannot be read as text is left where it is by
        // the load. Moving it aside is left to the next save.
        EXPECT_EQ(read_file(home.history_file()), latin1);
    }
    // The next save does not replace it unseen: it goes to a backup first.
    StderrCapture err;
    ASSERT_TRUE(save_list({"#000000"}));
    EXPECT_EQ(read_file(home.history_file().parent_path() / "history_broken_01.toml"), latin1);
    EXPECT_EQ(read_file(home.history_file()), "colors = [\n    \"#000000\",\n]\n");
}

TEST(HistoryFile, FolderThatCannotBeMadeIsAnError) {
    Home home;
    // A plain file takes the name of a folder on the way to history.toml, so creating the folders
    // below it fails with "Not a directory".
    write_file(home.dir.path() / "state", "a file where the folder should be");
    auto r = save_list({"#000000"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Error creating history directory \"" + home.history_file().parent_path().string() +
                             "\": Not a directory");
}

TEST(HistoryFile, ConfigListIsTheFallbackUntilTheFileExists) {
    Home home;
    write_file(home.config_file(), "# keep me\n[history]\nsize = 50\ncolors = [\"#111111\"]\n");
    StderrCapture err;
    Config c = Config::load_impl(true);
    EXPECT_EQ(c.history.colors, List{"#111111"});
    c.push_history("#222222");
    // This save moves the list from one file to the other: history.toml gets the pushed color in
    // front of the one from the config, and the config file loses its colors entry but keeps its
    // comment and size.
    c.save();
    EXPECT_EQ(read_file(home.history_file()), "colors = [\n    \"#222222\",\n    \"#111111\",\n]\n");
    const std::string saved = read_file(home.config_file());
    EXPECT_EQ(saved.find("#111111"), std::string::npos) << saved;
    EXPECT_EQ(saved.rfind("# keep me\n", 0), 0U) << "sections missing from the file follow the user's";
    EXPECT_NE(saved.find("# keep me\n[history]\nsize = 50\n"), std::string::npos) << saved;
    // Both colors must now come from history.toml, since the config file no longer holds either of
    // them.
    EXPECT_EQ(Config::load_impl(true).history.colors, (List{"#222222", "#111111"}));
}

// The config file holds the only stored copy of the list here. Were its colors entry dropped
// although history.toml could not be written, the color would be lost, so a save keeps the entry
// when the history fails.
TEST(HistoryFile, ConfigListStaysWhenHistoryCannotBeWritten) {
    Home home;
    write_file(home.config_file(), "[history]\ncolors = [\"#111111\"]\n");
    write_file(home.dir.path() / "state", "not a folder");
    Config c = [] {
        StderrCapture quiet;  // the load reports the unreadable history path
        return Config::load_impl(true);
    }();
    StderrCapture err;
    c.save();
    EXPECT_NE(read_file(home.config_file()).find("colors = [\"#111111\"]"), std::string::npos);
    auto lines = err.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("[     Error] Error creating history directory", 0), 0U) << lines[0];
}

TEST(HistoryFile, ConcurrentWritersLoseNoColor) {
    constexpr int WRITERS = 4;
    constexpr int EACH = 12;
    // With no file, the first load falls back to the default colors and they become part of the
    // saved list. An empty list stays empty, so the expected total differs between the first two
    // starts.
    const std::optional<List> starts[] = {std::nullopt, List{}, default_history_colors()};
    for (const auto& start : starts) {
        SCOPED_TRACE(start ? fmt::format("{} colors", start->size()) : "no file");
        Home home;
        {
            // One capture covers all the threads and ends after they are joined, because standard
            // error belongs to the whole process and not to a single thread.
            StderrCapture quiet;
            if (start) write_file(home.history_file(), detail::history_text(*start));
            std::vector<std::thread> threads;
            for (int w = 0; w < WRITERS; ++w) {
                threads.emplace_back([w] {
                    for (int i = 0; i < EACH; ++i) {
                        // What a probe with --write-history does: load, add, save.
                        Config c = Config::load_impl(true);
                        // The color holds the writer and its round, so writer 2 in round 11 pushes
                        // #020B00. No two pushes are equal and none equals a default color, so a
                        // color that is absent later was lost and not merged with another.
                        c.push_history(fmt::format("#{:02X}{:02X}00", w, i));
                        (void)c.save_history();
                    }
                });
            }
            for (auto& t : threads) t.join();
        }
        const List saved = Config::load_history_colors(home.history_file(), {});
        for (int w = 0; w < WRITERS; ++w) {
            for (int i = 0; i < EACH; ++i) {
                const std::string color = fmt::format("#{:02X}{:02X}00", w, i);
                EXPECT_NE(std::find(saved.begin(), saved.end(), color), saved.end()) << color;
            }
        }
        // Each writer's own colors stay newest first among themselves.
        for (int w = 0; w < WRITERS; ++w) {
            // Counting the rounds down from the newest, the positions in the list must rise.
            // Starting at -1 lets the first color stand at position 0. Colors of other writers may
            // lie in between.
            std::ptrdiff_t last = -1;
            for (int i = EACH - 1; i >= 0; --i) {
                auto at = std::find(saved.begin(), saved.end(), fmt::format("#{:02X}{:02X}00", w, i)) -
                          saved.begin();
                EXPECT_GT(at, last);
                last = at;
            }
        }
        // Four writers with 12 colors each add 48, so the seven default colors become 55 and an
        // empty start gives 48. This holds only while the history size of the loaded config is at
        // least 55.
        EXPECT_EQ(saved.size(), start.value_or(default_history_colors()).size() + WRITERS * EACH);
    }
}

// Another process saved between this one's load and its save: what is written
// is the file's list as it is then, with this process's pushes added again.
TEST(HistoryFile, SaveAddsThisProcesssPushesToTheFileAsItIsNow) {
    // The list read at load is used only when there is no file at the save. Otherwise the pushes
    // are applied, oldest first, to the list on disk. At the cap of 3, pushing #AAAAAA onto
    // #BBBBBB, #111111, #222222 gives four colors and the cut drops #222222. The loaded #333333
    // does not return.
    struct Case {
        const char* name;
        List loaded;                  // what this process read at its load
        std::optional<List> on_disk;  // the file when it saves (none: missing)
        std::vector<std::string> pushes;
        std::size_t size;
        List written;
    };
    const Case cases[] = {
        {"nothing in common", {}, List{"#BBBBBB"}, {"#AAAAAA"}, 100, {"#AAAAAA", "#BBBBBB"}},
        {"another writer at the cap",
         {"#111111", "#222222", "#333333"},
         List{"#BBBBBB", "#111111", "#222222"},
         {"#AAAAAA"},
         3,
         {"#AAAAAA", "#BBBBBB", "#111111"}},
        {"a color removed by hand stays removed",
         {"#111111", "#222222", "#333333"},
         List{"#111111", "#333333"},
         {"#AAAAAA"},
         100,
         {"#AAAAAA", "#111111", "#333333"}},
        {"a color picked again moves to the front",
         {"#111111"},
         List{"#BBBBBB", "#AAAAAA", "#111111"},
         {"#AAAAAA"},
         100,
         {"#AAAAAA", "#BBBBBB", "#111111"}},
        {"pushes in their order, duplicates once",
         {},
         List{"#CCCCCC", "#AAAAAA"},
         {"#AAAAAA", "#BBBBBB", "#AAAAAA"},
         100,
         {"#AAAAAA", "#BBBBBB", "#CCCCCC"}},
        {"no push leaves a longer list uncut",
         {},
         List{"#1", "#2", "#3", "#4"},
         {},
         2,
         {"#1", "#2", "#3", "#4"}},
        {"a push cuts it", {}, List{"#1", "#2", "#3", "#4"}, {"#5"}, 2, {"#5", "#1"}},
        {"size 0", {"#1"}, List{"#2"}, {"#3"}, 0, {}},
        {"no file yet: the loaded list", {"#111111"}, std::nullopt, {"#AAAAAA"}, 100, {"#AAAAAA", "#111111"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Home home;
        StderrCapture quiet;
        Config cfg;
        cfg.history.size = c.size;
        cfg.history.colors = c.loaded;
        // The pushes come before the file is written, so at that moment the config knows only its
        // loaded list. It meets the other process's list for the first time inside save_history.
        for (const auto& color : c.pushes) cfg.push_history(color);
        if (c.on_disk) write_file(home.history_file(), detail::history_text(*c.on_disk));
        ASSERT_TRUE(cfg.save_history());
        EXPECT_EQ(read_file(home.history_file()), detail::history_text(c.written));
        // The list in memory is now the one written, and its pushes are spent.
        EXPECT_EQ(cfg.history.colors, c.written);
        // Spent pushes have to be cleared, or the next save would put them in front of colors that
        // other processes have added since.
        EXPECT_TRUE(cfg.history.pushed.empty());
    }
}

TEST(HistoryFile, ASecondSaveDoesNotAddTheSamePushesAgain) {
    Home home;
    StderrCapture quiet;
    Config a = Config::load_impl(true);
    a.push_history("#AAAAAA");
    ASSERT_TRUE(a.save_history());
    // Another process picks a color after that; then this one saves again (a
    // setting changed): its earlier color must not jump back in front.
    Config b = Config::load_impl(true);
    b.push_history("#BBBBBB");
    ASSERT_TRUE(b.save_history());
    // No push is pending in this config, so the save takes over the list on disk, with #BBBBBB in
    // front, both in the file and in memory.
    a.save();
    const List saved = Config::load_history_colors(home.history_file(), {});
    ASSERT_GE(saved.size(), 2U);
    EXPECT_EQ(List(saved.begin(), saved.begin() + 2), (List{"#BBBBBB", "#AAAAAA"}));
    EXPECT_EQ(a.history.colors, saved);
}

TEST(HistoryFile, AFailedSaveKeepsThePushesForTheNextOne) {
    Home home;
    StderrCapture quiet;
    write_file(home.history_file(), detail::history_text({"#111111"}));
    Config c = Config::load_impl(true);
    c.push_history("#AAAAAA");
    // Something that is no file stands where the history goes: the save fails.
    fs::remove(home.history_file());
    // A folder under the name of the history file makes the save fail even for a user whom file
    // permissions would not stop.
    fs::create_directory(home.history_file());
    ASSERT_FALSE(c.save_history());
    // The pushes are cleared only once the file has been written. Clearing them earlier would lose
    // the color on any failed save.
    EXPECT_EQ(c.history.pushed, List{"#AAAAAA"});
    fs::remove(home.history_file());
    write_file(home.history_file(), detail::history_text({"#BBBBBB"}));
    ASSERT_TRUE(c.save_history());
    // The retry starts from the file as it is now. #111111 was read at the load but is no longer
    // on disk, so it does not come back, while the kept push does.
    EXPECT_EQ(read_file(home.history_file()), detail::history_text({"#AAAAAA", "#BBBBBB"}));
}

fs::path lock_of(const Home& home) { return test::history_lock_file(home.history_file()); }

// A save behind a running holder waits for it however long it takes: the holder's
// own write lands first, and the waiting save adds its color to that.
TEST(HistoryLock, ASaveWaitsForARunningHolder) {
    Home home;
    write_file(home.history_file(), detail::history_text({"#111111"}));
    // The lambda limits the capture to the load, so its messages do not mix with the output of the
    // test itself.
    Config c = [] {
        StderrCapture quiet;
        return Config::load_impl(true);
    }();
    c.push_history("#333333");
    // The lock names this very process as its holder, which is running, so the save has to wait.
    // Holder and save share one process here, which works only because the lock belongs to the
    // open descriptor and not to the process.
    platform::UniqueFd held = test::hold_history_lock(home.history_file(), ::getpid());
    std::thread holder([&] {
        std::this_thread::sleep_for(std::chrono::seconds(4));
        // The holder writes before it lets go of the lock. The save may read the file only once it
        // has the lock, otherwise it would add its color to the old list and #222222 would be
        // lost.
        write_file(home.history_file(), detail::history_text({"#222222", "#111111"}));
        held.reset();
    });
    {
        StderrCapture quiet;
        EXPECT_TRUE(c.save_history());
    }
    holder.join();
    EXPECT_EQ(read_file(home.history_file()), detail::history_text({"#333333", "#222222", "#111111"}));
}

// Behind a holder that shows no sign of finishing (it wrote no pid, its process has
// ended, or it is stopped) a save gives up after a while: it writes neither the
// settings nor the history and says why for each.
TEST(HistoryLock, ASaveGivesUpBehindAHolderThatDoesNotRunAndWritesNothing) {
    auto ended = platform::Child::spawn({.argv = {"true"}});
    ASSERT_TRUE(ended);
    // The id is noted before the wait. Once the child has ended and been waited for, the number no
    // longer names a running process, which is what the "ended" case needs.
    const pid_t ended_pid = ended->pid();
    ASSERT_TRUE(ended->wait_for(std::chrono::seconds(5)));
    auto stopped = test::stopped_process();
    ASSERT_TRUE(stopped);
    struct Case {
        const char* name;
        // 0 makes a lock without a process id in it. Such a holder and an ended one both appear as
        // "another process"; only the stopped one, which still exists, is named by its number.
        pid_t pid;
        std::string holder;
    };
    // The stopped holder first: the shorter it has to stay as it is, the less
    // can happen to it meanwhile.
    const Case cases[] = {
        {"stopped", stopped->pid(), fmt::format("process {} (stopped)", stopped->pid())},
        {"no pid", 0, "another process"},
        {"ended", ended_pid, "another process"},
    };
    const std::string settings = "# mine\n[magnifier]\naperture = 21\n";
    const std::string history = detail::history_text({"#111111"});
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Home home;
        write_file(home.config_file(), settings);
        write_file(home.history_file(), history);
        Config c = [] {
            StderrCapture quiet;
            return Config::load_impl(true);
        }();
        // Both the settings and the history now differ from the files, so a write of either one
        // would show in the comparisons below.
        c.magnifier.aperture = 33;
        c.push_history("#333333");
        // The descriptor keeps the lock for the whole case and releases it at the end of the loop
        // body, before the next case takes its own.
        const platform::UniqueFd held = test::hold_history_lock(home.history_file(), k.pid);
        StderrCapture err;
        c.save();
        const auto why = fmt::format("the lock \"{}\" was held by {} for 10 s; the file is left as it is",
                                     lock_of(home).string(), k.holder);
        // One lock guards both files, so a single save reports two errors, the history first and
        // then the settings. Each names its own file and the same reason.
        EXPECT_EQ(
            err.lines(),
            (List{fmt::format("[     Error] Error writing \"{}\": {}", home.history_file().string(), why),
                  fmt::format("[     Error] Error writing \"{}\": {}", home.config_file().string(), why)}));
        EXPECT_EQ(read_file(home.config_file()), settings);
        EXPECT_EQ(read_file(home.history_file()), history);
        if (k.pid == stopped->pid()) {
            int status = 0;
            // With WNOHANG, waitpid returns 0 for a child that has not ended; a stopped one is not
            // reported without WUNTRACED. Any other result means the holder did not stay stopped,
            // which would explain a message that does not match above.
            const pid_t r = ::waitpid(k.pid, &status, WNOHANG);
            EXPECT_EQ(r, 0) << "the stopped holder ended meanwhile: "
                            << (r == k.pid && WIFSIGNALED(status) ? strsignal(WTERMSIG(status))
                                                                  : "no signal");
        }
    }
}

// Something that is no lock file of the user's where the lock belongs: no save
// writes, and each says what stands there.
TEST(HistoryLock, ALockPathThatIsNoFileStopsTheSave) {
    struct Case {
        const char* name;
        void (*make)(const fs::path&);
        // The braces stand for the quoted lock path, which is known only after Home has been
        // created in the loop.
        std::string why;
    };
    // A folder and a symbolic link already fail when the lock is opened, and the message ends with
    // the system's reason. The link is refused without being followed, whatever it points to. A
    // FIFO is turned away by its file type, so that message has no system error in it.
    const Case cases[] = {
        {"folder", [](const fs::path& p) { fs::create_directory(p); },
         "cannot open the lock {}: Is a directory"},
        {"symbolic link", [](const fs::path& p) { fs::create_symlink("elsewhere", p); },
         "cannot open the lock {}: Too many levels of symbolic links"},
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "the lock {} is not a regular file of this user"},
    };
    const std::string history = detail::history_text({"#111111"});
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Home home;
        write_file(home.history_file(), history);
        k.make(lock_of(home));
        auto r = save_list({"#333333"});
        ASSERT_FALSE(r);
        const std::string quoted = "\"" + lock_of(home).string() + "\"";
        // The inner format fills the path into the reason. It needs fmt::runtime because the text
        // comes from the table and cannot be checked at compile time.
        EXPECT_EQ(r.error(),
                  fmt::format("Error writing \"{}\": {}; the file is left as it is",
                              home.history_file().string(), fmt::format(fmt::runtime(k.why), quoted)));
        EXPECT_EQ(read_file(home.history_file()), history);
    }
}

}  // namespace
}  // namespace zolt::core::config
