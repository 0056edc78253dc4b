/*
 * Closes owned descriptors, writes against a deadline, and uses an eventfd counter as a wake-up
 * flag: wake adds to it, woken looks without consuming, and drain_wake resets it.
 */
#include "platform/fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace zolt::platform {

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

Result<void> write_all_until(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline) {
    const int flags = ::fcntl(fd, F_GETFL);
    // The flag belongs to the open file description, so duplicates of fd turn non-blocking too,
    // and it stays set afterwards.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail_errno(errno);
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n >= 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return fail_errno(errno);
        // The clock is read only when the descriptor is full.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail("the reader did not take the data in time");
        pollfd pfd{fd, POLLOUT, 0};
        // With 7.4 ms left, the cast gives 7 and poll waits up to 8, so it does not time out
        // before the deadline; the cap keeps the value within int.
        const int rc = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
        if (rc < 0 && errno != EINTR) return fail_errno(errno);
    }
    return {};
}

Result<UniqueFd> make_wake_fd() {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return fail_errno(errno, "eventfd");
    return UniqueFd(fd);
}

void wake(int fd) noexcept {
    const std::uint64_t one = 1;
    // A full counter (EAGAIN) still leaves the descriptor readable.
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void drain_wake(int fd) noexcept {
    std::uint64_t count = 0;
    // One read zeroes the counter however many wakes came before; an empty one gives EAGAIN, which
    // ends the loop.
    while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

bool woken(int fd) noexcept {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, 0);
    } while (rc < 0 && errno == EINTR);
    return rc > 0 && (p.revents & POLLIN) != 0;
}

}  // namespace zolt::platform
