/*
 * Formats timing lines from two marks, the start and the previous line, and moves the second after
 * each one.
 */
#include "daemon/timer.hpp"

#include <fmt/format.h>

#include "core/terminal.hpp"

namespace zolt::daemon::timer {
namespace {
// Truncates to whole milliseconds; the early return keeps a negative difference out of the
// unsigned cast.
uint64_t whole_ms(Perf::Clock::time_point from, Perf::Clock::time_point to) {
    if (to <= from) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}
}  // namespace

std::string Perf::line(std::string_view message, Clock::time_point now) const {
    return fmt::format("{:>4}ms (+{:>3}ms) | {}", whole_ms(start_, now), whole_ms(last_, now), message);
}

void Perf::log(std::string_view message) { log(message, Clock::now()); }

void Perf::log(std::string_view message, Clock::time_point now) {
    if (core::terminal::verbose()) core::terminal::log_step("Perf", line(message, now));
    last_ = now;
}

}  // namespace zolt::daemon::timer
