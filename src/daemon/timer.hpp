#pragma once
// `Perf`: a timing logger for the steps of a daemon action. Each line gives
// the milliseconds since the logger was made and since its previous line,
// under the tag "Perf" (printed only at VERBOSITY 2).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace zolt::daemon::timer {

class Perf {
  public:
    using Clock = std::chrono::steady_clock;

    Perf() : Perf(Clock::now()) {}
    // A logger that started at `start` (for replaying recorded instants).
    explicit Perf(Clock::time_point start) : start_(start), last_(start) {}

    // Writes "{total:>4}ms (+{step:>3}ms) | {message}" and moves the step mark,
    // also when the line is not printed.
    void log(std::string_view message);
    // The same, for a line written at `now`.
    void log(std::string_view message, Clock::time_point now);

    // The text of one line (for the given instant); moves nothing.
    [[nodiscard]] std::string line(std::string_view message, Clock::time_point now) const;

  private:
    Clock::time_point start_;
    Clock::time_point last_;
};

}  // namespace zolt::daemon::timer

namespace zolt::daemon {
using timer::Perf;
}
