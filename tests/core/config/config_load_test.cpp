// Where the files live and what a load does with a missing, valid, broken or
// unreadable configuration file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/config/config.hpp"
#include "core/config/config_detail.hpp"
#include "core/config/config_test_support.hpp"

namespace zolt::core::config {
namespace {
namespace fs = std::filesystem;
using test::Home;
using test::read_file;
using test::ScopedEnv;
using test::StderrCapture;
using test::write_file;

const std::string BROKEN = "[magnifier\naperture = 3\n";

// Adds plain quotes without escaping, so it equals detail::quote_path only while the path holds no
// quote, backslash, control character or invalid UTF-8. The temporary folders used here have to
// meet that.
std::string q(const fs::path& p) { return "\"" + p.string() + "\""; }

// Each row gives the three variables and the two paths that must follow from them. An absent and
// an empty HOME both end in /tmp. One process walks through all rows, so the paths have to be
// worked out from the current environment on each call; a result kept from the first row would
// fail the second.
TEST(ConfigPaths, EnvironmentRules) {
    struct Case {
        std::optional<std::string> xdg_config, xdg_state, home;
        const char* config;
        const char* history;
    };
    const Case cases[] = {
        {"/x/cfg", "/x/state", "/h", "/x/cfg/zolt/config.toml", "/x/state/zolt/history.toml"},
        {std::nullopt, std::nullopt, "/h", "/h/.config/zolt/config.toml",
         "/h/.local/state/zolt/history.toml"},
        // Empty or relative XDG values are not base folders: the home is used.
        {"", "", "/h", "/h/.config/zolt/config.toml", "/h/.local/state/zolt/history.toml"},
        {"rel/cfg", "rel/state", "/h", "/h/.config/zolt/config.toml", "/h/.local/state/zolt/history.toml"},
        // Not UTF-8: unset.
        {"/x/\xff", "/x/\xfe", "/h", "/h/.config/zolt/config.toml", "/h/.local/state/zolt/history.toml"},
        {std::nullopt, std::nullopt, std::nullopt, "/tmp/.config/zolt/config.toml",
         "/tmp/.local/state/zolt/history.toml"},
        {std::nullopt, std::nullopt, "", "/tmp/.config/zolt/config.toml",
         "/tmp/.local/state/zolt/history.toml"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        ScopedEnv a("XDG_CONFIG_HOME", c.xdg_config);
        ScopedEnv b("XDG_STATE_HOME", c.xdg_state);
        ScopedEnv h("HOME", c.home);
        EXPECT_EQ(Config::get_config_path(), fs::path(c.config));
        EXPECT_EQ(Config::get_history_path(), fs::path(c.history));
        // The expected flag is read off the expected path instead of having a column of its own.
        // One flag serves both files because in every row the configuration and the history fall
        // back to /tmp together or not at all.
        const bool shared = std::string_view(c.config).starts_with("/tmp/");
        EXPECT_EQ(detail::config_location().shared, shared);
        EXPECT_EQ(detail::history_location().shared, shared);
    }
}

TEST(ConfigPaths, QuotedPaths) {
    EXPECT_EQ(detail::quote_path("/a b/c.toml"), "\"/a b/c.toml\"");
    EXPECT_EQ(detail::quote_path("/a\"b\\c\n\t\x01.toml"), "\"/a\\\"b\\\\c\\n\\t\\u{1}.toml\"");
    EXPECT_EQ(detail::quote_path("/é/\xff.toml"), "\"/é/\\xFF.toml\"");
}

// The history file exists before the configuration does, which shows that the two are loaded
// independently: creating the template must not reset the saved colors, and these replace the
// built-in ones instead of being added to them.
TEST(ConfigLoad, MissingFileIsCreatedFromTemplate) {
    Home home;
    write_file(home.history_file(), "colors = [\"#123456\"]\n");
    StderrCapture err;
    Config c = Config::load_impl(true);
    auto lines = err.lines();
    EXPECT_EQ(read_file(home.config_file()), default_config_toml());
    // The creation message appears even though load_impl(true) suppresses the "Target confirmed"
    // line and the template warning, as the second half of ValidFileIsUsedAndLeftAlone shows.
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0], "[    Config] Initialized new config from template: " + q(home.config_file()));
    Config expected = DEFAULT_INSTANCE().clone();
    expected.history.colors = {"#123456"};
    EXPECT_EQ(c, expected);
}

TEST(ConfigLoad, ValidFileIsUsedAndLeftAlone) {
    Home home;
    const std::string text = "# mine\n[magnifier]\naperture = 21\n[templates]\nselected = \"css\"\n";
    write_file(home.config_file(), text);
    {
        StderrCapture err;
        Config c = Config::load_impl(false);
        auto lines = err.lines();
        // A fatal assertion, because the next checks index the lines: with fewer than two of them
        // the test has to stop here.
        ASSERT_EQ(lines.size(), 2U);
        EXPECT_EQ(lines[0], "[    Config] Target confirmed: " + q(home.config_file()));
        EXPECT_EQ(lines[1],
                  "[   Warning] templates.selected = \"css\" is not in [templates.copy]; using \"html\"");
        EXPECT_EQ(c.magnifier.aperture, 21U);
        // The warning says "html" is used, yet the field keeps the user's "css". The replacement
        // is worked out on demand by resolved_selected, so a later save does not lose what the
        // user wrote.
        EXPECT_EQ(c.templates.selected, "css");
        EXPECT_EQ(c.templates.copy.entries.size(), 12U);
        EXPECT_EQ(c.templates.meta.size(), 12U);  // merged with the built-in labels
        // No history file was written in this home, so the colors are the built-in ones.
        EXPECT_EQ(c.history.colors, default_history_colors());
    }
    {
        // The same file loaded with true: neither the confirmation nor the warning is printed, and
        // the unknown selection is still kept as written.
        StderrCapture err;
        Config c = Config::load_impl(true);
        EXPECT_EQ(err.text(), "");
        EXPECT_EQ(c.templates.selected, "css");
    }
    EXPECT_EQ(read_file(home.config_file()), text);
}

// An empty file is valid TOML with every key missing, so it is neither broken nor absent. Treating
// it as absent would write the template into it and print the creation message; the size of 0
// rules that out.
TEST(ConfigLoad, EmptyFileReadsAsTemplateAndStaysEmpty) {
    Home home;
    write_file(home.config_file(), "");
    StderrCapture err;
    EXPECT_EQ(Config::load_impl(true), DEFAULT_INSTANCE());
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(fs::file_size(home.config_file()), 0U);
}

// Follows the whole repair: report the parse error, move the file to the first free backup number,
// write the template, go on with the defaults. Number 01 is taken beforehand, so the backup has to
// become 02 and leave the older one intact.
TEST(ConfigLoad, BrokenFileIsBackedUpAndReplaced) {
    Home home;
    const fs::path dir = home.config_file().parent_path();
    write_file(home.config_file(), BROKEN);
    write_file(dir / "config_broken_01.toml", "older backup");
    write_file(home.history_file(), "colors = [\"#ABCDEF\"]\n");

    StderrCapture err;
    Config c = Config::load_impl(false);
    auto lines = err.lines();
    // The parse report may span several lines, so the total is left open. Only the first line and
    // the last two are fixed, and three is the least number for which these are different lines.
    ASSERT_GE(lines.size(), 3U);
    EXPECT_EQ(lines.front(), "[     Error] Error parsing " + q(home.config_file()) +
                                 ": TOML parse error at line 1, column 11");
    EXPECT_EQ(lines[lines.size() - 2],
              "[    Config] Broken config moved to " + q(dir / "config_broken_02.toml"));
    EXPECT_EQ(lines.back(), "[   Warning] Falling back to defaults. Backup created.");

    EXPECT_EQ(read_file(dir / "config_broken_01.toml"), "older backup");
    EXPECT_EQ(read_file(dir / "config_broken_02.toml"), BROKEN);
    EXPECT_EQ(read_file(home.config_file()), default_config_toml());
    // A broken configuration does not cost the user the history, which lives in its own file and
    // is still read.
    EXPECT_EQ(c.history.colors, std::vector<std::string>{"#ABCDEF"});
    EXPECT_EQ(c.magnifier, DEFAULT_INSTANCE().magnifier);

    // The first load left a valid template behind, so the second has nothing to report. Output
    // here would mean that the repair does not settle and runs again at every start.
    StderrCapture again;
    (void)Config::load_impl(true);
    EXPECT_EQ(again.text(), "");
}

TEST(ConfigLoad, BrokenFileStaysWhenAllBackupNamesAreTaken) {
    Home home;
    const fs::path dir = home.config_file().parent_path();
    write_file(home.config_file(), BROKEN);
    // The format {:02} gives 01 to 99, which uses up every two-digit backup name.
    for (int n = 1; n <= 99; ++n) write_file(dir / fmt::format("config_broken_{:02}.toml", n), "");
    // Two rounds, because a load that cannot make a backup must leave the broken text in place.
    // The second round then meets the same state and has to give the same messages, with no
    // template written over the user's text in between.
    for (int round = 0; round < 2; ++round) {
        StderrCapture err;
        EXPECT_EQ(Config::load_impl(true).magnifier, DEFAULT_INSTANCE().magnifier);
        auto lines = err.lines();
        // rfind with start position 0 can only match at the very beginning, so the result 0 means
        // "starts with".
        EXPECT_EQ(lines.front().rfind("[     Error] Error parsing ", 0), 0U);
        EXPECT_EQ(lines.back(), "[     Error] Too many broken config files! Backup skipped.");
        EXPECT_EQ(read_file(home.config_file()), BROKEN);
    }
}

// A file that cannot be read is handled differently from one that cannot be parsed: one error
// line, the defaults, and no backup or template. In the latin1 row the byte 0xE9 is followed by a
// newline, which cannot continue a UTF-8 sequence. The rest of that text would parse, so getting
// aperture 15 instead of 3 shows that the whole file was rejected.
TEST(ConfigLoad, UnreadableFileIsReportedAndLeftAlone) {
    struct Case {
        const char* name;
        bool folder;
        std::string bytes;
        std::string reason;
    };
    const Case cases[] = {
        {"folder", true, "", "Is a directory"},
        {"latin1", false, "# caf\xe9\n[magnifier]\naperture = 3\n", "stream did not contain valid UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Home home;
        if (c.folder) {
            fs::create_directories(home.config_file());
        } else {
            write_file(home.config_file(), c.bytes);
        }
        StderrCapture err;
        EXPECT_EQ(Config::load_impl(false), DEFAULT_INSTANCE());
        auto lines = err.lines();
        // load_impl(false) would confirm its target on success, so a single line also proves that
        // no confirmation was printed for a file that was not read.
        ASSERT_EQ(lines.size(), 1U);
        EXPECT_EQ(lines[0],
                  "[     Error] Error reading " + detail::quote_path(home.config_file()) + ": " + c.reason);
        if (c.folder) {
            EXPECT_TRUE(fs::is_directory(home.config_file()));
        } else {
            EXPECT_EQ(read_file(home.config_file()), c.bytes);
        }
        EXPECT_FALSE(fs::exists(home.config_file().parent_path() / "config_broken_01.toml"));
    }
}

// A source that is absent or has an empty path gives a false result. The second part lets several
// threads compete for the same numbers, so choosing a free name and taking it must not be two
// steps that another thread can come between.
TEST(ConfigBackup, NeverReplacesAnExistingBackup) {
    test::TempDir dir;
    EXPECT_FALSE(Config::backup_broken_file(dir.path() / "absent.toml", "config"));
    EXPECT_FALSE(Config::backup_broken_file("", "config"));

    // Eight broken files backed up at once into one folder: every one gets a
    // number of its own and no content is lost.
    constexpr int N = 8;
    for (int i = 0; i < N; ++i)
        write_file(dir.path() / fmt::format("f{}.toml", i), fmt::format("content {}", i));
    {
        StderrCapture err;
        // Declared after the capture, so it is destroyed first: the threads are joined at the
        // closing brace while stderr is still captured. Swapping the two lines would let a thread
        // write after the capture has ended.
        std::vector<std::jthread> threads;
        for (int i = 0; i < N; ++i) {
            // The index is captured by value because the loop variable changes while the threads
            // run. The folder outlives them all and can be taken by reference.
            threads.emplace_back([&dir, i] {
                EXPECT_TRUE(Config::backup_broken_file(dir.path() / fmt::format("f{}.toml", i), "history"));
            });
        }
    }
    std::vector<std::string> contents;
    for (int n = 1; n <= N; ++n)
        contents.push_back(read_file(dir.path() / fmt::format("history_broken_{:02}.toml", n)));
    // Which thread gets which number is open, so the contents are compared as a sorted set.
    // Sorting as text matches the order of the indices only for single digits: with N above 10,
    // "content 10" would sort before "content 2" and the loop below would fail.
    std::sort(contents.begin(), contents.end());
    for (int i = 0; i < N; ++i)
        EXPECT_EQ(contents[static_cast<std::size_t>(i)], fmt::format("content {}", i));
}

// Four loads race to move and replace the same file. A load that arrives late must not back up or
// overwrite the fresh template as if it were the broken text.
TEST(ConfigLoad, ConcurrentLoadsOfOneBrokenFileLoseNothing) {
    Home home;
    write_file(home.config_file(), BROKEN);
    {
        StderrCapture err;
        // As in the backup test, the threads are joined before the capture ends, and the files are
        // looked at only after this block, when no load is running any more.
        std::vector<std::jthread> threads;
        for (int i = 0; i < 4; ++i) threads.emplace_back([] { (void)Config::load_impl(true); });
    }
    // The broken text survives in a backup and the file is the template.
    const fs::path dir = home.config_file().parent_path();
    EXPECT_EQ(read_file(dir / "config_broken_01.toml"), BROKEN);
    EXPECT_EQ(read_file(home.config_file()), default_config_toml());
}

// The /tmp fallback is shared by every user: folders must be ours, files of
// other users and symbolic links are not read.
TEST(ConfigShared, ForeignFilesAndLinksAreNotRead) {
    test::TempDir dir;  // under /tmp, owned by us
    const fs::path file = dir.path() / ".config" / "zolt" / "config.toml";
    // The second member is the shared flag. With true the ownership and link rules apply, so the
    // test can use a folder of its own instead of the real fallback path.
    const detail::Location loc{file, true};

    auto before = detail::read_text(loc);
    ASSERT_FALSE(before);
    EXPECT_TRUE(before.error().not_found);  // no folder yet: missing, so a load creates it
    ASSERT_TRUE(detail::ensure_folder(loc));
    // Both levels that were created are closed to group and others. Masking with perms::all leaves
    // out the set-id and sticky bits, so only the nine access bits are compared.
    EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(file.parent_path().parent_path()).permissions() & fs::perms::all,
              fs::perms::owner_all);

    write_file(file, "[system]\nmenu_command = [\"evil\"]\n");
    ASSERT_TRUE(detail::read_text(loc));

    // Giving a file to another user needs root, and the calls further down that set the owner back
    // to 0 make it "ours" only for root. The test therefore has to run as root.
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    auto foreign = detail::read_text(loc);
    ASSERT_FALSE(foreign);
    // not_found would make a load create the template at this path, so a refused file must not
    // look like a missing one.
    EXPECT_FALSE(foreign.error().not_found);
    EXPECT_EQ(foreign.error().message, "file is owned by another user");
    // A file of our own in a folder of someone else is refused too.
    ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
    ASSERT_EQ(::chown(file.parent_path().c_str(), 65534, 65534), 0);
    // Reading, creating the folder and writing all have to refuse with this same text. read_text
    // carries it in the message member of its error, while the other two return the string itself.
    const std::string not_ours = detail::quote_path(file.parent_path()) + " is not a folder of this user";
    auto in_foreign_folder = detail::read_text(loc);
    ASSERT_FALSE(in_foreign_folder);
    EXPECT_FALSE(in_foreign_folder.error().not_found);
    EXPECT_EQ(in_foreign_folder.error().message, not_ours);
    auto folder = detail::ensure_folder(loc);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), not_ours);
    auto written = detail::write_text(loc, "x");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), not_ours);
    EXPECT_EQ(read_file(file), "[system]\nmenu_command = [\"evil\"]\n");
    // The folder is ours again, so the refusal below can only come from the link.
    ASSERT_EQ(::chown(file.parent_path().c_str(), 0, 0), 0);

    fs::remove(file);
    write_file(dir.path() / "elsewhere.toml", "[pick]\n");
    fs::create_symlink(dir.path() / "elsewhere.toml", file);
    auto linked = detail::read_text(loc);
    ASSERT_FALSE(linked);
    EXPECT_FALSE(linked.error().not_found);
    // A write replaces the link instead of writing through it.
    ASSERT_TRUE(detail::write_text(loc, "new"));
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(read_file(dir.path() / "elsewhere.toml"), "[pick]\n");

    // In the user's own folder a linked configuration stays linked.
    const detail::Location own{dir.path() / "own.toml", false};
    fs::create_symlink(dir.path() / "elsewhere.toml", own.path);
    ASSERT_TRUE(detail::write_text(own, "linked"));
    EXPECT_TRUE(fs::is_symlink(own.path));
    EXPECT_EQ(read_file(dir.path() / "elsewhere.toml"), "linked");
}

TEST(ConfigLoad, TemplateThatCannotBeWrittenIsReported) {
    Home home;
    // The file size limit makes the write of the template fail half-way.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Writing past the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored the write fails with EFBIG instead, the "File too large" in the expected message.
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit is lowered. The hard limit stays as it was, so the old value can be put
    // back without extra rights. The template has 12053 bytes, so 4096 cuts it off.
    small.rlim_cur = 4096;  // room for the log line, not for the template
    std::vector<std::string> lines;
    Config c;
    {
        StderrCapture err;  // before the limit: its own temporary file is written
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        c = Config::load_impl(true);
        ::setrlimit(RLIMIT_FSIZE, &old);
        lines = err.lines();
    }
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(c, DEFAULT_INSTANCE());
    EXPECT_EQ(lines, std::vector<std::string>{"[     Error] Error writing " + q(home.config_file()) +
                                              ": File too large"});
    // The half-written template must not stay behind. A later load would take it for the user's
    // configuration and might find it cut off in the middle of a value.
    EXPECT_FALSE(fs::exists(home.config_file()));
}

TEST(ConfigLoad, TemplateHeadingNamesTheProductInCapitals) {
    const std::string_view text = default_config_toml();
    const auto first = text.find('\n');
    const auto second = text.find('\n', first + 1);
    // Takes the second line without its newline. For "a\nbc\nd" the newlines are at 1 and 4, so
    // two characters from position 2 give "bc".
    EXPECT_EQ(text.substr(first + 1, second - first - 1),
              "#       TINTAVO SCREEN COLOR PICKER (zolt) - CONFIGURATION MANIFESTO");
    // The length in bytes is fixed here and in the defaults test of config_read_test.cpp, so an
    // edit that changes the size of the template has to update both numbers.
    EXPECT_EQ(text.size(), 12053U);
}

TEST(ConfigLinks, LinkedFilesAreReadAndWrittenThroughTheLink) {
    Home home;
    const fs::path dots = home.dir.path() / "dotfiles";
    write_file(dots / "zolt.toml", "# managed\n[magnifier]\naperture = 21\n");
    write_file(dots / "history.toml", "colors = [\"#010203\"]\n");
    fs::create_directories(home.config_file().parent_path());
    // The relative targets are resolved from the folder that holds the link, not from the working
    // directory. Both start with "../../", so each link's folder has to lie two levels below the
    // home.
    fs::create_directories(home.history_file().parent_path());
    // Relative links, as dotfile managers often make them.
    fs::create_symlink("../../dotfiles/zolt.toml", home.config_file());
    fs::create_symlink("../../dotfiles/history.toml", home.history_file());

    Config c = [] {
        StderrCapture quiet;
        return Config::load_impl(true);
    }();
    EXPECT_EQ(c.magnifier.aperture, 21U);
    EXPECT_EQ(c.history.colors, std::vector<std::string>{"#010203"});
    // One change for each file, so that save has to write both. The configuration is edited in
    // place, which keeps the "# managed" comment and changes 21 to 23, while the history is
    // written out again with the newest color first.
    c.magnifier.aperture = 23;
    c.push_history("#0A0B0C");
    {
        StderrCapture quiet;
        c.save();
    }
    EXPECT_TRUE(fs::is_symlink(home.config_file()));
    EXPECT_TRUE(fs::is_symlink(home.history_file()));
    EXPECT_NE(read_file(dots / "zolt.toml").find("# managed\n[magnifier]\naperture = 23\n"),
              std::string::npos);
    EXPECT_EQ(read_file(dots / "history.toml"), "colors = [\n    \"#0A0B0C\",\n    \"#010203\",\n]\n");
    // Nothing left behind in either folder.
    for (const fs::path& d : {dots, home.config_file().parent_path(), home.history_file().parent_path()}) {
        for (const auto& e : fs::directory_iterator(d)) {
            const std::string name = e.path().filename().string();
            // One list of names serves all three folders. Apart from the linked files and their
            // links only the lock file may remain, so a temporary file left over from a save would
            // be caught here.
            EXPECT_TRUE(name == "zolt.toml" || name == "history.toml" || name == "config.toml" ||
                        name == "zolt.lock")
                << name;
        }
    }
}

TEST(ConfigLinks, DanglingLinksAreReportedNotReplaced) {
    Home home;
    // The folder "dotfiles" is never created, so both the target and its parent are missing. The
    // last two checks need this to show that neither a load nor a save creates them through the
    // link.
    const fs::path gone = home.dir.path() / "dotfiles" / "gone.toml";
    fs::create_directories(home.config_file().parent_path());
    fs::create_directories(home.history_file().parent_path());
    fs::create_symlink(gone, home.config_file());
    fs::create_symlink(gone, home.history_file());

    StderrCapture err;
    // Following the link gives "no such file", the same as for a missing configuration. The load
    // has to tell the two apart, or it would write the template in place of the link.
    Config c = Config::load_impl(true);
    EXPECT_EQ(c.magnifier, DEFAULT_INSTANCE().magnifier);
    c.push_history("#0A0B0C");
    c.save();
    const std::string text = err.text();
    // Load and save report into one capture, so the messages are searched for in the whole text
    // instead of being expected at fixed lines.
    EXPECT_NE(text.find("Error reading " + q(home.config_file()) + ": dangling symbolic link to " + q(gone)),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Error writing " + q(home.history_file()) + ": dangling symbolic link to " + q(gone)),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Initialized"), std::string::npos) << text;
    EXPECT_TRUE(fs::is_symlink(home.config_file()));
    EXPECT_TRUE(fs::is_symlink(home.history_file()));
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_FALSE(fs::exists(gone.parent_path()));
}

TEST(ConfigLinks, SpecialFilesAreRefused) {
    Home home;
    fs::create_directories(home.config_file().parent_path());
    fs::create_directories(home.history_file().parent_path());

    // A device behind a link: refused, not read as an empty configuration.
    fs::create_symlink("/dev/null", home.config_file());
    {
        StderrCapture err;
        (void)Config::load_impl(true);
        EXPECT_EQ(err.lines(), std::vector<std::string>{"[     Error] Error reading " +
                                                        q(home.config_file()) + ": not a regular file"});
    }
    fs::remove(home.config_file());

    // A FIFO: refused at once instead of waiting for a writer.
    ASSERT_EQ(::mkfifo(home.config_file().c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(home.history_file().c_str(), 0600), 0);
    // The load runs in its own thread so that the test can notice when it hangs. The future from
    // std::async waits for its task when destroyed, so leaving the test early would hang as well;
    // that is why the branch below first frees the reader.
    auto load = std::async(std::launch::async, [] {
        StderrCapture err;
        (void)Config::load_impl(true);
        return err.lines();
    });
    if (load.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ADD_FAILURE() << "a load blocked on a FIFO";
        // Unblock the reader so the test ends.
        while (load.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
            for (const fs::path& p : {home.config_file(), home.history_file()}) {
                // With O_NONBLOCK, opening a FIFO for writing succeeds only if a reader has it
                // open and fails at once otherwise. Opening and closing it gives a blocked reader
                // the end of the file. Both paths are tried because the load could block on the
                // history after the configuration is freed.
                int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) ::close(fd);
            }
        }
    }
    auto lines = load.get();
    // The configuration is reported before the history. The third line is counted, but its text is
    // not checked.
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[0], "[     Error] Error reading " + q(home.config_file()) + ": not a regular file");
    EXPECT_EQ(lines[1], "[     Error] Error reading " + q(home.history_file()) + ": not a regular file");

    // A folder at the history path: a save reports it and leaves it.
    fs::remove(home.history_file());
    fs::create_directories(home.history_file());
    Config c;
    c.history.colors = {"#000000"};
    auto saved = c.save_history();
    ASSERT_FALSE(saved);
    // save_history hands the error back as plain text without the log prefix, and leaves it to the
    // caller to print it.
    EXPECT_EQ(saved.error(), "Error writing " + q(home.history_file()) + ": Is a directory");
    EXPECT_TRUE(fs::is_directory(home.history_file()));
}

}  // namespace
}  // namespace zolt::core::config
