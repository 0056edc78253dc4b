#pragma once
// The lock that history and configuration saves take (zolt.lock beside
// history.toml), held by a test in place of another writer, and a process that
// is stopped, to be named as a holder that makes no progress.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/fd.hpp"
#include "platform/spawn.hpp"

namespace zolt::test {

inline std::filesystem::path history_lock_file(const std::filesystem::path& history_file) {
    return history_file.parent_path() / "zolt.lock";
}

// Takes the lock of the history at `history_file` on a descriptor of this test's own
// (two open files exclude each other within one process too), with `pid` written
// into it as a holder writes its own (0: none). Released when the descriptor goes.
inline platform::UniqueFd hold_history_lock(const std::filesystem::path& history_file, pid_t pid) {
    const std::filesystem::path lock = history_lock_file(history_file);
    std::filesystem::create_directories(lock.parent_path());
    platform::UniqueFd fd(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_TRUE(fd) << lock;
    if (!fd) return fd;
    EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
    const std::string text = pid != 0 ? fmt::format("{}\n", pid) : std::string();
    EXPECT_EQ(::ftruncate(fd.get(), 0), 0);
    EXPECT_EQ(::pwrite(fd.get(), text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    return fd;
}

// A `sleep` stopped by SIGSTOP; killed with its Child.
inline std::optional<platform::Child> stopped_process() {
    auto child = platform::Child::spawn({.argv = {"sleep", "300"}});
    EXPECT_TRUE(child) << child.error().message;
    if (!child) return std::nullopt;
    EXPECT_EQ(::kill(child->pid(), SIGSTOP), 0);
    return std::move(*child);
}

}  // namespace zolt::test
