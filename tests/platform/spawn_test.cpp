#include "platform/spawn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace zolt::platform {
namespace {

using namespace std::chrono_literals;

Output run(SpawnOptions o, std::string_view input = {}, std::chrono::milliseconds timeout = 10s) {
    auto child = Child::spawn(o);
    EXPECT_TRUE(child) << (child ? "" : child.error().message);
    if (!child) return {};
    auto out = child->communicate(input, timeout);
    EXPECT_TRUE(out) << (out ? "" : out.error().message);
    return out ? *out : Output{};
}

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

std::string status_line(const std::string& status, std::string_view key) {
    const auto at = status.find(std::string(key) + ":");
    if (at == std::string::npos) return "";
    const auto end = status.find('\n', at);
    return status.substr(at, end - at);
}

TEST(Spawn, EnvironmentLosesLdLibraryPathOnly) {
    ::setenv("LD_LIBRARY_PATH", "/nowhere", 1);
    ::setenv("ZOLT_SPAWN_MARK", "kept=yes", 1);
    const auto out = run({.argv = {"env"}, .stdout_mode = Stdio::Pipe});
    ::unsetenv("LD_LIBRARY_PATH");
    ::unsetenv("ZOLT_SPAWN_MARK");
    EXPECT_EQ(out.out.find("LD_LIBRARY_PATH"), std::string::npos) << out.out;
    EXPECT_NE(out.out.find("\nZOLT_SPAWN_MARK=kept=yes\n"), std::string::npos) << out.out;

    const auto env = child_environment();
    for (const auto& e : env) EXPECT_FALSE(e.starts_with("LD_LIBRARY_PATH=")) << e;
}

TEST(Spawn, ExplicitEnvironmentIsTheWholeEnvironment) {
    const auto out = run({.argv = {"/usr/bin/env"},
                          .env = std::vector<std::string>{"A=1", "B=two words"},
                          .stdout_mode = Stdio::Pipe});
    EXPECT_EQ(out.out, "A=1\nB=two words\n");
}

TEST(Spawn, SignalMaskAndDispositionsAreClean) {
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGTERM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
    struct sigaction ignore {
    }, old_usr2{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGUSR2, &ignore, &old_usr2);
    ignore_sigpipe();

    const auto out = run({.argv = {"cat", "/proc/self/status"}, .stdout_mode = Stdio::Pipe});

    ::sigaction(SIGUSR2, &old_usr2, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    EXPECT_EQ(status_line(out.out, "SigBlk"), "SigBlk:\t0000000000000000");
    // The C library keeps its two internal signals (32 and 33) ignored in
    // every posix_spawn child; no program may use them, so only the rest count.
    const std::string ignored_line = status_line(out.out, "SigIgn");
    ASSERT_EQ(ignored_line.rfind("SigIgn:\t", 0), 0u) << ignored_line;
    const unsigned long long ignored = std::stoull(ignored_line.substr(8), nullptr, 16);
    const unsigned long long internal = (1ull << 31) | (1ull << 32);
    EXPECT_EQ(ignored & ~internal, 0u) << ignored_line;
}

TEST(Spawn, OnlyTheStandardStreamsAreInherited) {
    // Descriptors opened without close-on-exec, as careless libraries do.
    const int leaky = ::open("/dev/null", O_RDONLY);
    int leaky_pipe[2];
    ASSERT_EQ(::pipe(leaky_pipe), 0);
    ASSERT_GE(leaky, 0);

    const auto out = run({.argv = {"sh", "-c", "ls /proc/$$/fd"},
                          .stdin_mode = Stdio::Pipe,
                          .stdout_mode = Stdio::Pipe,
                          .stderr_mode = Stdio::Null});
    ::close(leaky);
    ::close(leaky_pipe[0]);
    ::close(leaky_pipe[1]);
    EXPECT_EQ(out.out, "0\n1\n2\n");
}

TEST(Spawn, StreamsAreCarriedExactlyBothWays) {
    // Larger than a pipe buffer in each direction, with NUL bytes and no final newline.
    std::string input;
    for (int i = 0; i < 300'000; ++i) input += static_cast<char>(i * 7 % 256);
    const auto out = run({.argv = {"cat"}, .stdin_mode = Stdio::Pipe, .stdout_mode = Stdio::Pipe}, input);
    EXPECT_TRUE(out.status.success());
    EXPECT_EQ(out.out.size(), input.size());
    EXPECT_TRUE(out.out == input);

    const auto err = run({.argv = {"sh", "-c", "echo out; echo err >&2"},
                          .stdout_mode = Stdio::Pipe,
                          .stderr_mode = Stdio::Pipe});
    EXPECT_EQ(err.out, "out\n");
    EXPECT_EQ(err.err, "err\n");
}

TEST(Spawn, DiscardedStreamsReadAsEmptyAndTakeWrites) {
    // Standard input reads the null device; output and errors are written to it.
    const auto out = run({.argv = {"sh", "-c", "cat && /bin/echo out && /bin/echo err >&2"},
                          .stdin_mode = Stdio::Null,
                          .stdout_mode = Stdio::Null,
                          .stderr_mode = Stdio::Null});
    EXPECT_TRUE(out.status.success()) << out.status.code;
}

TEST(Spawn, ExitStatusIsReported) {
    struct C {
        std::string script;
        int code;
        int signal;
        bool success;
    };
    const C cases[] = {
        {"exit 0", 0, 0, true},
        {"exit 1", 1, 0, false},
        {"exit 77", 77, 0, false},
        {"kill -TERM $$", -1, SIGTERM, false},
        {"kill -KILL $$", -1, SIGKILL, false},
    };
    for (const auto& c : cases) {
        const auto out = run({.argv = {"sh", "-c", c.script}});
        EXPECT_EQ(out.status.code, c.code) << c.script;
        EXPECT_EQ(out.status.signal, c.signal) << c.script;
        EXPECT_EQ(out.status.success(), c.success) << c.script;
    }
}

TEST(Spawn, MissingProgramFailsWithItsName) {
    auto child = Child::spawn({.argv = {"zolt-no-such-program-here"}});
    ASSERT_FALSE(child);
    EXPECT_NE(child.error().message.find("zolt-no-such-program-here"), std::string::npos);
    auto nothing = Child::spawn({.argv = {}});
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().message, "no program to start");
}

TEST(Spawn, BoundedWaitKillsAHangingChild) {
    auto child = Child::spawn({.argv = {"sleep", "60"}});
    ASSERT_TRUE(child);
    const pid_t pid = child->pid();
    auto status = child->wait_for(150ms);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, "the child did not exit within 150 ms and was killed");
    EXPECT_FALSE(process_exists(pid));

    // A child that keeps its output open and never exits.
    auto talker =
        Child::spawn({.argv = {"sh", "-c", "echo started; exec sleep 60"}, .stdout_mode = Stdio::Pipe});
    ASSERT_TRUE(talker);
    const pid_t talker_pid = talker->pid();
    auto out = talker->communicate({}, 150ms);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, "the child did not exit within 150 ms and was killed");
    EXPECT_FALSE(process_exists(talker_pid));
}

TEST(Spawn, ChildThatIgnoresItsInputCostsAnErrorNotTheProcess) {
    // The default disposition would end this test process on the write.
    ::signal(SIGPIPE, SIG_DFL);
    const std::string input(4 << 20, 'x');
    auto child = Child::spawn({.argv = {"true"}, .stdin_mode = Stdio::Pipe});
    ASSERT_TRUE(child);
    auto out = child->communicate(input, 10s);
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().message.find("write"), std::string::npos) << out.error().message;

    struct sigaction now {};
    ::sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
}

TEST(Spawn, DroppingAChildKillsAndReapsIt) {
    pid_t pid = -1;
    {
        auto child = Child::spawn({.argv = {"sleep", "60"}});
        ASSERT_TRUE(child);
        pid = child->pid();
        EXPECT_TRUE(process_exists(pid));
    }
    // Reaped, not a zombie: the pid is gone entirely.
    EXPECT_FALSE(process_exists(pid));
}

TEST(Spawn, WaitExitLeavesARunningChildRunning) {
    auto sleeper = Child::spawn({.argv = {"sleep", "60"}});
    ASSERT_TRUE(sleeper);
    EXPECT_EQ(sleeper->wait_exit(100ms), std::nullopt);
    EXPECT_TRUE(process_exists(sleeper->pid()));

    auto quick = Child::spawn({.argv = {"sh", "-c", "exit 7"}});
    ASSERT_TRUE(quick);
    const auto status = quick->wait_exit(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 7);
}

TEST(Spawn, ClosingStdinEndsTheChildsInput) {
    auto cat = Child::spawn({.argv = {"cat"}, .stdin_mode = Stdio::Pipe});
    ASSERT_TRUE(cat);
    EXPECT_EQ(cat->wait_exit(100ms), std::nullopt) << "cat ended before its input did";
    cat->close_stdin();
    const auto status = cat->wait_exit(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
}

TEST(Spawn, TerminateAsksFirstAndKillsAChildThatIgnoresIt) {
    auto polite = Child::spawn({.argv = {"sleep", "60"}});
    ASSERT_TRUE(polite);
    EXPECT_EQ(polite->terminate(5s).signal, SIGTERM);

    auto stubborn =
        Child::spawn({.argv = {"sh", "-c", "trap '' TERM; echo ready; while :; do sleep 0.05; done"},
                      .stdout_mode = Stdio::Pipe});
    ASSERT_TRUE(stubborn);
    char c = 0;
    ASSERT_EQ(::read(stubborn->stdout_fd(), &c, 1), 1);  // the trap is set
    const pid_t pid = stubborn->pid();
    EXPECT_EQ(stubborn->terminate(200ms).signal, SIGKILL);
    EXPECT_FALSE(process_exists(pid));
}

// Ended: gone, or a zombie of an orphan that nobody reaps here.
bool ended_now(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = std::fopen(path, "r");
    if (!f) return true;
    char text[512] = {};
    const size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    const std::string stat(text, n);
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

// Ended within a bound: a killed process takes a moment to die.
bool ended(pid_t pid) {
    for (int i = 0; i < 1000 && !ended_now(pid); ++i) ::usleep(10'000);
    return ended_now(pid);
}

TEST(Spawn, AChildWithItsOwnGroupTakesTheGroupAlongWhenItEnds) {
    // The child's own child (which outlives its parent's exit), then the
    // child itself, as a wrapper script starts its program.
    const char* script =
        "sleep 60 & echo $!; exec sh -c 'trap \"\" TERM; echo go; while :; do sleep 0.05; done'";
    for (const char* end : {"terminate", "drop", "end_group"}) {
        SCOPED_TRACE(end);
        pid_t grandchild = -1;
        {
            auto child =
                Child::spawn({.argv = {"sh", "-c", script}, .stdout_mode = Stdio::Pipe, .own_group = true});
            ASSERT_TRUE(child);
            EXPECT_EQ(::getpgid(child->pid()), child->pid());
            std::string out;
            char buf[64];
            while (out.find("go\n") == std::string::npos) {
                const ssize_t n = ::read(child->stdout_fd(), buf, sizeof buf);
                ASSERT_GT(n, 0);
                out.append(buf, static_cast<size_t>(n));
            }
            grandchild = std::stoi(out);
            EXPECT_EQ(::getpgid(grandchild), child->pid());
            if (std::string(end) == "terminate") {
                EXPECT_EQ(child->terminate(200ms).signal, SIGKILL);
            } else if (std::string(end) == "end_group") {
                // The leader first, as when a menu program exits and leaves the rest behind.
                ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
                ASSERT_TRUE(child->wait_exit(10s));
                EXPECT_FALSE(ended_now(grandchild));
                child->end_group(200ms);
            }
        }
        EXPECT_TRUE(ended(grandchild)) << grandchild;
    }
}

// The number of a group whose leader was reaped and that has no member left is
// free: the kernel hands it to the next process that gets that pid, and if that
// one leads a group of its own, signalling the old group would reach it. The
// next pid is steered onto the old number through ns_last_pid (root only, as
// the rest of the suite runs).
TEST(Spawn, AGroupThatEmptiedIsNotSignalledOnceItsNumberIsReused) {
    auto spawned = Child::spawn({.argv = {"true"}, .own_group = true});
    ASSERT_TRUE(spawned);
    std::optional<Child> old = std::move(*spawned);
    const pid_t number = old->pid();
    ASSERT_TRUE(old->wait_exit(10s));
    std::optional<Child> stranger;
    // Other processes fork meanwhile: a few tries to get the number.
    for (int i = 0; i < 50 && !stranger; ++i) {
        {
            FILE* last = std::fopen("/proc/sys/kernel/ns_last_pid", "w");
            ASSERT_NE(last, nullptr) << "ns_last_pid: " << std::strerror(errno);
            std::fprintf(last, "%d", number - 1);
            ASSERT_EQ(std::fclose(last), 0) << std::strerror(errno);
        }
        auto next = Child::spawn({.argv = {"sleep", "30"}, .own_group = true});
        ASSERT_TRUE(next);
        if (next->pid() == number) stranger = std::move(*next);
    }
    ASSERT_TRUE(stranger) << "no process got pid " << number;
    ASSERT_EQ(::getpgid(number), number);
    old->kill();
    old->end_group(100ms);
    old.reset();
    ::usleep(100'000);
    EXPECT_FALSE(ended_now(number)) << "the old group's signal reached the process that got its number";
}

}  // namespace
}  // namespace zolt::platform
