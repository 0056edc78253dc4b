#pragma once
// A program the test talks to while it runs (a daemon, an open overlay): its
// standard output and error are collected as they come, so the test can wait
// for a line, act, and then wait for the exit with everything it printed.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/error.hpp"
#include "platform/spawn.hpp"
#include "support/process.hpp"

namespace zolt::test {

class BackgroundProcess {
  public:
    // Starts argv with exactly the environment envp; standard input is the null device.
    static Result<std::unique_ptr<BackgroundProcess>> start(const std::vector<std::string>& argv,
                                                            const std::vector<std::string>& envp);
    ~BackgroundProcess();  // kills the program if it still runs
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    [[nodiscard]] pid_t pid() const { return child_->pid(); }
    // True once standard error holds `text` (from `from` on); false when the
    // time passes or the program has ended without printing it.
    bool wait_for_stderr(std::string_view text, std::chrono::milliseconds timeout, size_t from = 0);
    // How often `text` appears in standard error so far.
    [[nodiscard]] size_t count_in_stderr(std::string_view text) const;
    [[nodiscard]] std::string err() const;
    // Sends a signal (nothing once the program has been reaped).
    void signal(int sig);
    // Waits for the exit (killing the program when `timeout` passes) and
    // returns its status and everything it printed.
    ProcessResult wait(std::chrono::milliseconds timeout);

  private:
    BackgroundProcess() = default;
    void read_loop(std::stop_token st, int out_fd, int err_fd);

    std::optional<platform::Child> child_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::string out_, err_;
    bool eof_ = false;
    bool reaped_ = false;
    std::jthread reader_;
};

}  // namespace zolt::test
