/*
 * Checks writing to a pipe under a deadline and the descriptor used to wake a poll. The write
 * tests pair a pipe with a reader that drains it, one that stalls and one that has gone; the wake
 * test polls without waiting.
 */
#include "platform/fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/spawn.hpp"

namespace zolt::platform {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Pipe {
    UniqueFd read, write;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read.reset(fds[0]);
        write.reset(fds[1]);
    }
};

// Reads until end of file or an error. End of file comes only once every write end is closed, so
// callers must close theirs first.
std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

TEST(WriteAllUntil, DeliversEveryByteToAReader) {
    Pipe p;
    const std::string text = "#FF8000\n\u2713";
    // The text is 11 bytes, as the check mark takes three in UTF-8. It fits in the pipe, so
    // writing can finish before anything reads.
    ASSERT_TRUE(write_all_until(p.write.get(), text, Clock::now() + 5s));
    p.write.reset();
    EXPECT_EQ(read_all(p.read.get()), text);
}

// A reader that never reads, and one that has gone, end the write with an
// error instead of blocking or killing the process.
TEST(WriteAllUntil, StuckOrMissingReaderFails) {
    // By default a write to a pipe without readers raises SIGPIPE, which would end the test
    // process before EPIPE could be returned.
    ignore_sigpipe();
    const std::string big(1 << 20, 'x');  // more than a pipe holds
    {
        Pipe p;
        auto r = write_all_until(p.write.get(), big, Clock::now() + 200ms);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "the reader did not take the data in time");
    }
    {
        Pipe p;
        // With the read end closed the write fails at once, long before its 5 s deadline.
        p.read.reset();
        auto r = write_all_until(p.write.get(), "#000000", Clock::now() + 5s);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "Broken pipe");
    }
}

TEST(WakeFd, WakesOnceUntilDrained) {
    auto fd = make_wake_fd();
    ASSERT_TRUE(fd);
    // A zero timeout makes poll answer immediately with the current state.
    auto readable = [&] {
        pollfd pfd{fd->get(), POLLIN, 0};
        return ::poll(&pfd, 1, 0) == 1;
    };
    EXPECT_FALSE(readable());
    wake(fd->get());
    wake(fd->get());
    EXPECT_TRUE(readable());
    // One drain clears both wakes, so repeated wakes before a drain count as one.
    drain_wake(fd->get());
    EXPECT_FALSE(readable());
}

}  // namespace
}  // namespace zolt::platform
