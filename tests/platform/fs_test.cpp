// File-system primitives: atomic replacement, renames that never replace,
// folder modes and guarded reads.

#include "platform/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs_calls.hpp"
#include "platform/spawn.hpp"
#include "support/temp_dir.hpp"

namespace zolt::platform {
namespace {
namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// Counts direct entries, hidden ones included, so a result of 1 shows that only the target is left
// in the folder.
std::size_t entries_in(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(FsAtomicWrite, ReadersSeeOldOrNewNeverPart) {
    TempDir dir;
    const fs::path file = dir.path() / "config.toml";
    // Each text is a single repeated letter, so a short read or a mixture of the two differs from
    // both.
    const std::string a(256 * 1024, 'a');
    const std::string b(256 * 1024, 'b');
    ASSERT_TRUE(write_file_atomic(file, a));

    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::jthread reader([&] {
        while (!done) {
            auto text = read_file(file, {});
            // A failed read counts as torn too: the name must lead to a complete file at every
            // moment, with no gap between the old and the new one.
            if (!text || (*text != a && *text != b)) ++torn;
        }
    });
    // The file starts as a and round 0 writes b, so every round really changes the content.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(write_file_atomic(file, i % 2 == 0 ? b : a));
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(entries_in(dir.path()), 1U);  // no temporary files left behind
}

TEST(FsAtomicWrite, KeepsModeAndReplacesLinks) {
    TempDir dir;
    const fs::path file = dir.path() / "f";
    write_file(file, "old");
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    ASSERT_TRUE(write_file_atomic(file, "new"));
    EXPECT_EQ(test::read_file(file), "new");
    // The replacement is a new file, so the old mode of 0600 has to be carried over to it.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    const fs::path target = dir.path() / "target";
    write_file(target, "untouched");
    const fs::path link = dir.path() / "link";
    fs::create_symlink(target, link);
    // The rename puts the new file in place of the link itself. The file the link pointed to is
    // not written.
    ASSERT_TRUE(write_file_atomic(link, "replaced"));
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(test::read_file(link), "replaced");
    EXPECT_EQ(test::read_file(target), "untouched");

    // Missing parent folders are reported, not created.
    auto missing = write_file_atomic(dir.path() / "no" / "such" / "f", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

// A write that fails half-way (here: the file size limit) leaves the target
// as it was and no temporary file behind.
TEST(FsAtomicWrite, FailedWriteLeavesNothingBehind) {
    TempDir dir;
    const fs::path file = dir.path() / "history.toml";
    ASSERT_TRUE(write_file_atomic(file, "old"));
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Exceeding the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored the write returns EFBIG instead.
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit is lowered, so it can be raised again. The 4096 bytes written below
    // cannot fit in 16.
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = write_file_atomic(file, std::string(4096, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &old);
    // The limit and the signal handler apply to the whole process, so both are put back before an
    // assertion can leave the test.
    std::signal(SIGXFSZ, previous);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::errc::file_too_large);
    EXPECT_EQ(test::read_file(file), "old");
    EXPECT_EQ(entries_in(dir.path()), 1U);
}

// Replaces the flush and rename calls for one test.
struct SwappedCalls {
    // Initialised before the constructor body overwrites the shared calls, so it holds the
    // previous set, which the destructor puts back even when an assertion returns early.
    detail::AtomicWriteCalls saved = detail::atomic_write_calls();
    explicit SwappedCalls(detail::AtomicWriteCalls calls) { detail::atomic_write_calls() = calls; }
    ~SwappedCalls() { detail::atomic_write_calls() = saved; }
};

// What each flush saw: a folder, or a file and its whole content.
struct Flush {
    bool folder;
    std::string content;
    // What the target held at the moment of the flush, which tells whether the rename had happened
    // yet.
    std::string target_then;
};
// The replaced calls are plain function pointers and cannot capture anything, so the recorder
// shares its data with the test through these globals.
std::vector<Flush> g_flushes;
fs::path g_target;

// Stands in for fsync: it notes what the descriptor refers to and what the target holds, then does
// the real flush so that the write proceeds as usual.
int recording_fsync(int fd) {
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    Flush f{S_ISDIR(st.st_mode), "", test::read_file(g_target)};
    // The file is open for writing only; read it through a new descriptor.
    if (!f.folder) f.content = test::read_file("/proc/self/fd/" + std::to_string(fd));
    g_flushes.push_back(f);
    return ::fsync(fd);
}

TEST(FsAtomicWrite, FlushesTheWholeFileBeforeItReplacesTheTarget) {
    TempDir dir;
    g_target = dir.path() / "config.toml";
    ASSERT_TRUE(write_file_atomic(g_target, "old"));
    // Drops anything an earlier run left behind. The write of the old text above used the real
    // calls and recorded nothing.
    g_flushes.clear();
    {
        SwappedCalls swap({&recording_fsync, &::renameat});
        ASSERT_TRUE(write_file_atomic(g_target, "new content"));
    }
    // The order is file, rename, folder. At the first flush the new content is complete but the
    // target still reads old, so a crash cannot leave the name on unflushed data.
    ASSERT_EQ(g_flushes.size(), 2U);
    EXPECT_FALSE(g_flushes[0].folder);
    EXPECT_EQ(g_flushes[0].content, "new content");
    EXPECT_EQ(g_flushes[0].target_then, "old");
    // The folder is flushed after the rename, so the new name is durable too.
    EXPECT_TRUE(g_flushes[1].folder);
    EXPECT_EQ(g_flushes[1].target_then, "new content");
}

// Fails as the real call would, with -1 and errno set, so the writer's own error path runs.
int failing_fsync(int) {
    errno = EIO;
    return -1;
}
int failing_renameat(int, const char*, int, const char*) {
    errno = EXDEV;
    return -1;
}

// A step that fails after the temporary file exists removes it again and
// leaves the target as it was.
TEST(FsAtomicWrite, FailedFlushOrRenameLeavesNothingBehind) {
    struct Case {
        detail::AtomicWriteCalls calls;
        std::errc error;
    };
    // Each case breaks one step and keeps the other real: first the flush, then the rename after a
    // flush that worked.
    const std::vector<Case> cases = {
        {{&failing_fsync, &::renameat}, std::errc::io_error},
        {{&::fsync, &failing_renameat}, std::errc::cross_device_link},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path file = dir.path() / "history.toml";
        ASSERT_TRUE(write_file_atomic(file, "old"));
        // Declared outside the inner scope so that the real calls are back before the result is
        // checked.
        FsResult<> r;
        {
            SwappedCalls swap(c.calls);
            r = write_file_atomic(file, "new");
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(test::read_file(file), "old");
        EXPECT_EQ(entries_in(dir.path()), 1U);
    }
}

// Opening a FIFO to read normally waits for a writer, and /dev/zero has no end, so either could
// hang a plain read. Both must be refused by their type.
TEST(FsRead, SpecialFilesAreRefusedWithoutBlocking) {
    TempDir dir;
    const fs::path fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto r = read_file(fifo);  // no writer: a blocking open would never return
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), not_regular_file_error());
    EXPECT_EQ(r.error().message(), "not a regular file");
    auto dev = read_file("/dev/zero");
    ASSERT_FALSE(dev);
    EXPECT_EQ(dev.error(), not_regular_file_error());
}

TEST(FsRenameNoReplace, RefusesExistingTarget) {
    TempDir dir;
    write_file(dir.path() / "a", "A");
    write_file(dir.path() / "b", "B");
    // A plain rename would silently replace b. Here the call fails and both files keep their
    // content.
    auto r = rename_noreplace(dir.path() / "a", dir.path() / "b");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::errc::file_exists);
    EXPECT_EQ(test::read_file(dir.path() / "a"), "A");
    EXPECT_EQ(test::read_file(dir.path() / "b"), "B");
    ASSERT_TRUE(rename_noreplace(dir.path() / "a", dir.path() / "c"));
    EXPECT_FALSE(fs::exists(dir.path() / "a"));
    EXPECT_EQ(test::read_file(dir.path() / "c"), "A");
}

TEST(FsCreateDirectories, UsesModeForNewFoldersOnly) {
    TempDir dir;
    fs::create_directory(dir.path() / "old");
    fs::permissions(dir.path() / "old", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    // The umask is fixed so the result does not depend on the environment; 022 takes nothing away
    // from 0700. It belongs to the whole process and is restored before the first assertion.
    const mode_t old_mask = ::umask(022);
    auto r = create_directories(dir.path() / "old" / "x" / "y", 0700);
    ::umask(old_mask);
    ASSERT_TRUE(r);
    EXPECT_EQ(fs::status(dir.path() / "old" / "x").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(dir.path() / "old" / "x" / "y").permissions() & fs::perms::all,
              fs::perms::owner_all);
    // The existing parent keeps its 0750 although 0700 was asked for.
    EXPECT_EQ(fs::status(dir.path() / "old").permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    // A folder that already exists is a success, not an error.
    EXPECT_TRUE(create_directories(dir.path() / "old", 0700));

    write_file(dir.path() / "file", "");
    // A regular file in the middle of the path cannot hold a folder, so the call fails.
    auto blocked = create_directories(dir.path() / "file" / "sub", 0700);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), std::errc::not_a_directory);
}

// Links are followed and any owner is accepted unless an option says otherwise, so each guard is
// compared with the plain read that succeeds.
TEST(FsRead, GuardsAgainstLinksAndStrangers) {
    TempDir dir;
    const fs::path file = dir.path() / "f";
    write_file(file, "content");
    const fs::path link = dir.path() / "l";
    fs::create_symlink(file, link);

    EXPECT_EQ(read_file(link, {}).value(), "content");
    auto nofollow = read_file(link, {.follow_symlinks = false});
    ASSERT_FALSE(nofollow);
    // This is ELOOP, the error an open with O_NOFOLLOW gives when the last part of the path is a
    // link.
    EXPECT_EQ(nofollow.error(), std::errc::too_many_symbolic_link_levels);

    // Giving a file to another user needs privilege on Linux, so this step passes only with that
    // right.
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    EXPECT_TRUE(read_file(file, {}));
    auto foreign = read_file(file, {.require_own_file = true});
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), foreign_owner_error());

    auto folder = read_file(dir.path(), {});
    ASSERT_FALSE(folder);
    // A folder gets its own error, distinct from the one for FIFOs and devices.
    EXPECT_EQ(folder.error(), std::errc::is_a_directory);
    EXPECT_EQ(read_file(dir.path() / "none", {}).error(), std::errc::no_such_file_or_directory);

    EXPECT_TRUE(is_own_directory(dir.path()));
    EXPECT_FALSE(is_own_directory(file));
    fs::create_directory_symlink(dir.path(), dir.path() / "dl");
    // A link to a folder does not count, even when the folder it leads to would.
    EXPECT_FALSE(is_own_directory(dir.path() / "dl"));
}

// What a lock holder's pid tells: a process that runs (sleeping counts), one
// stopped by a signal, one ended but not reaped, and one reaped.
TEST(ProcessState, TellsRunningStoppedAndGone) {
    EXPECT_EQ(process_state(::getpid()), ProcessState::Running);
    auto sleeper = Child::spawn({.argv = {"sleep", "60"}});
    ASSERT_TRUE(sleeper) << sleeper.error().message;
    const pid_t pid = sleeper->pid();
    EXPECT_EQ(process_state(pid), ProcessState::Running);
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    // Signals take effect after kill returns, so the state is polled, for about one second at most
    // (200 times 5 ms).
    for (int i = 0; i < 200 && process_state(pid) != ProcessState::Stopped; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(process_state(pid), ProcessState::Stopped);
    // SIGKILL also ends a stopped process, so no SIGCONT is needed first. Until it is reaped its
    // pid still exists, yet it must already count as gone.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    for (int i = 0; i < 200 && process_state(pid) != ProcessState::Gone; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(process_state(pid), ProcessState::Gone) << "ended, not yet reaped";
    sleeper->kill();
    EXPECT_EQ(process_state(pid), ProcessState::Gone);
    // Zero is what read_pid_record gives when there is no pid, so a lock without a readable holder
    // counts as having none.
    EXPECT_EQ(process_state(0), ProcessState::Gone);
}

// The holder's pid as a lock file carries it; what is no pid reads as 0.
TEST(PidRecord, ReadsWhatAHolderWrote) {
    TempDir dir;
    // This descriptor stays open while the file is rewritten by path below, and each read through
    // it must see the current text from the start.
    UniqueFd fd(::open((dir.path() / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    EXPECT_EQ(read_pid_record(fd.get()), 0);
    write_pid_record(fd.get());
    EXPECT_EQ(read_pid_record(fd.get()), ::getpid());
    // Empty text, a lone newline, text that starts with a letter and a number too large for a
    // 32-bit pid all give 0 and not a partial or wrapped value.
    for (const char* text : {"", "\n", "x12\n", "99999999999\n"}) {
        write_file(dir.path() / "lock", text);
        EXPECT_EQ(read_pid_record(fd.get()), 0) << text;
    }
    write_file(dir.path() / "lock", "4321\n");
    EXPECT_EQ(read_pid_record(fd.get()), 4321);
}

}  // namespace
}  // namespace zolt::platform
