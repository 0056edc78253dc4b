/*
 * Checks how an errno value becomes an Error: the formatted text, a colon and the system's
 * description form the message, and the number stays in code. Wrapping such an error in context
 * moves the old message into the causes.
 */
#include "platform/error.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {
using zolt::Error;

TEST(FailErrno, MessageIsTextThenTheSystemsCause) {
    struct Case {
        Error error;
        std::string message;
        int code;
    };
    // With no text at all the system's description stands alone, without a leading colon. The last
    // case goes through fail_errno, which wraps the same kind of error as a failed result.
    const std::vector<Case> cases = {
        {zolt::errno_error(EBADF, "cannot map {} bytes", 4096), "cannot map 4096 bytes: Bad file descriptor",
         EBADF},
        {zolt::errno_error(ENOENT, "eventfd"), "eventfd: No such file or directory", ENOENT},
        {zolt::errno_error(EPIPE), "Broken pipe", EPIPE},
        {zolt::fail_errno(EACCES, "cannot open {}: {}", "a", 1).error(),
         "cannot open a: 1: Permission denied", EACCES},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message, c.message);
        EXPECT_EQ(c.error.code, c.code) << c.message;
        EXPECT_TRUE(c.error.causes.empty());
    }
}

// An outer message keeps the errno of the failure beneath it.
TEST(FailErrno, ContextKeepsTheCode) {
    Error e = zolt::errno_error(ENOSPC, "cannot size shared memory").context("Failed to resize memfd");
    EXPECT_EQ(e.message, "Failed to resize memfd");
    ASSERT_EQ(e.causes.size(), 1u);
    // The inner message is kept whole, with its system text, so the cause stays readable under the
    // new one.
    EXPECT_EQ(e.causes[0], "cannot size shared memory: No space left on device");
    EXPECT_EQ(e.code, ENOSPC);
}

TEST(FailErrno, RealSyscallCause) {
    // Closing a fresh pipe yields a descriptor number that was valid a moment ago and is now
    // certain to be refused.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    ::close(fds[1]);
    // Mapping a closed descriptor.
    void* p = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fds[0], 0);
    // mmap reports failure with MAP_FAILED, which is not null.
    ASSERT_EQ(p, MAP_FAILED);
    auto r = zolt::fail_errno(errno, "cannot map descriptor {}", fds[0]);
    EXPECT_EQ(r.error().message, "cannot map descriptor " + std::to_string(fds[0]) + ": Bad file descriptor");
    EXPECT_EQ(r.error().code, EBADF);
}

}  // namespace
