#pragma once
// A program run in the background for a test (a daemon under test, a fake bus
// peer): its output is collected as it comes, waits for a text are bounded,
// lines can be sent to its standard input, and it is stopped by its pid.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/spawn.hpp"

namespace zolt::test {

class Background {
  public:
    // Starts argv with exactly `env`; standard input is a pipe.
    Background(const std::vector<std::string>& argv, const std::vector<std::string>& env);
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    [[nodiscard]] bool started() const { return child_.has_value(); }
    [[nodiscard]] const std::string& start_error() const { return start_error_; }
    [[nodiscard]] pid_t pid() const { return child_ ? child_->pid() : -1; }

    // Waits until standard output (or error) holds `text` at least `times` times.
    bool wait_out(const std::string& text, size_t times = 1,
                  std::chrono::milliseconds bound = std::chrono::seconds(10));
    bool wait_err(const std::string& text, size_t times = 1,
                  std::chrono::milliseconds bound = std::chrono::seconds(10));
    // Waits until either stream holds `text`.
    bool wait_either(const std::string& text, std::chrono::milliseconds bound = std::chrono::seconds(10));
    // Reads what has arrived within `quiet` without waiting for anything.
    void settle(std::chrono::milliseconds quiet);

    [[nodiscard]] const std::string& out() const { return out_; }
    [[nodiscard]] const std::string& err() const { return err_; }
    [[nodiscard]] static size_t count(const std::string& haystack, const std::string& needle);

    void send(const std::string& line);
    // Sends a signal while the program runs (not after wait_exit or stop).
    void signal(int sig);
    // Waits (bounded) for the program to end by itself; nullopt when it did not.
    std::optional<platform::ExitStatus> wait_exit(std::chrono::milliseconds bound = std::chrono::seconds(10));
    // SIGTERM, then a bounded wait; SIGKILL after it.
    void stop();

  private:
    bool wait_in(const std::string& which, const std::string& text, size_t times,
                 std::chrono::milliseconds bound);
    // One poll round over both streams; false when nothing arrived.
    bool pump(std::chrono::milliseconds bound);

    std::optional<platform::Child> child_;
    std::string start_error_;
    std::string out_;
    std::string err_;
    bool out_open_ = true;
    bool err_open_ = true;
};

}  // namespace zolt::test
