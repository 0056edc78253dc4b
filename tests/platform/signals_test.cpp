// SIGTERM and SIGINT as the daemon takes them: handed to a listener once one
// listens, and otherwise ending the process at once, an open menu's process
// group first. Each case runs in a process of its own (a death test).

#include "platform/signals.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/spawn.hpp"
#include "support/menu_group.hpp"
#include "support/temp_dir.hpp"

namespace zolt::platform {
namespace {

using namespace std::chrono_literals;

// A process group that ignores SIGTERM, as a menu program may; its leader's
// pid (the group's number) is written to `pid_file`.
Child deaf_group(const std::filesystem::path& pid_file) {
    auto child = Child::spawn(
        {.argv = {"/bin/sh", "-c",
                  "trap '' TERM; /bin/sleep 600 & echo $$ > " + pid_file.string() + ".new && /bin/mv " +
                      pid_file.string() + ".new " + pid_file.string() + "; wait"},
         .own_group = true});
    if (!child) _exit(3);
    if (test::wait_for_menu(pid_file, 10s) != child->pid()) _exit(4);
    return std::move(*child);
}

TEST(QuitSignalsDeathTest, WithNobodyListeningTheSignalEndsTheProcessAndTheGroupAtOnce) {
    test::TempDir dir;
    const auto pid_file = dir.path() / "pid";
    for (const int sig : {SIGTERM, SIGINT}) {
        std::filesystem::remove(pid_file);
        EXPECT_EXIT(
            {
                install_quit_signals();
                Child group = deaf_group(pid_file);
                kill_group_on_quit(group.pid());
                ::kill(::getpid(), sig);
                std::this_thread::sleep_for(5s);
                _exit(0);
            },
            testing::KilledBySignal(sig), "");
        const pid_t group = test::wait_for_menu(pid_file, 1s);
        ASSERT_GT(group, 0);
        EXPECT_TRUE(test::group_ends(group, 5s)) << sig;
        if (!test::live_group_members(group).empty()) ::kill(-group, SIGKILL);
    }
}

// Listens, takes `first`, checks it was handed over, then takes `second`.
void listen_then(int first, int second) {
    install_quit_signals();
    auto fd = listen_for_quit_signals();
    if (!fd) _exit(3);
    ::kill(::getpid(), first);
    pollfd p{fd->get(), POLLIN, 0};
    // Still here, with the signal handed over.
    if (::poll(&p, 1, 5000) != 1 || quit_signal() != first) _exit(4);
    if (second == 0) {
        end_by_quit_signal();
        _exit(5);
    }
    ::kill(::getpid(), second);
    std::this_thread::sleep_for(5s);
    _exit(0);
}

TEST(QuitSignalsDeathTest, TheFirstGoesToTheListenerAndASecondEndsTheProcess) {
    EXPECT_EXIT(listen_then(SIGINT, SIGTERM), testing::KilledBySignal(SIGTERM), "");
}

TEST(QuitSignalsDeathTest, TheProcessEndsByTheSignalThatCameOnceItIsDone) {
    EXPECT_EXIT(listen_then(SIGTERM, 0), testing::KilledBySignal(SIGTERM), "");
    EXPECT_EXIT(listen_then(SIGINT, 0), testing::KilledBySignal(SIGINT), "");
    // Without a quit signal it returns.
    EXPECT_EXIT(
        {
            end_by_quit_signal();
            _exit(7);
        },
        testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace zolt::platform
