#pragma once
// An owned file descriptor, and bounded writes into descriptors whose reader
// may be slow or gone.

#include <chrono>
#include <string_view>
#include <utility>

#include "platform/error.hpp"

namespace zolt::platform {

// Closes its descriptor when it goes out of scope.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset(int fd = -1) noexcept;

  private:
    int fd_ = -1;
};

// Writes all of `data` to `fd`, which is switched to non-blocking mode, and
// gives up once `deadline` has passed: a reader that stops reading never
// holds the writer for longer. Interrupted and partial writes are retried.
// A reader that has gone fails with EPIPE's text (SIGPIPE must be ignored).
[[nodiscard]] Result<void> write_all_until(int fd, std::string_view data,
                                           std::chrono::steady_clock::time_point deadline);

// A non-blocking, close-on-exec eventfd used to wake a thread that polls.
[[nodiscard]] Result<UniqueFd> make_wake_fd();
// Makes `fd` (from make_wake_fd) readable.
void wake(int fd) noexcept;
// Consumes pending wake-ups of `fd` without blocking.
void drain_wake(int fd) noexcept;
// Whether `fd` is readable now (a wake-up not yet drained); false for -1.
[[nodiscard]] bool woken(int fd) noexcept;

}  // namespace zolt::platform
