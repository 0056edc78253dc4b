#pragma once
// The program's only channel for diagnostics: labelled lines on standard error.
// Standard output is reserved for results.

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/log_sink.hpp"

namespace zolt::core::terminal {

// 2 or more lets every level print; below 2 only warnings and errors print.
// Written by start-up before other threads exist; atomic so later reads are race-free.
inline std::atomic<uint8_t> VERBOSITY{2};

// True when info, step, success and plain lines print.
inline bool verbose() { return VERBOSITY.load(std::memory_order_relaxed) >= 2; }

// Each level takes a finished message, or a format string and its arguments,
// which are formatted only when the line will print.
void log_info(std::string_view message);
void log_step(std::string_view tag, std::string_view message);
void log_success(std::string_view message);
void log_warn(std::string_view message);
void log_error(std::string_view message);
void log_plain(std::string_view message);

template <class... Args>
void log_info(fmt::format_string<Args...> f, Args&&... args) {
    if (verbose()) log_info(std::string_view(fmt::format(f, std::forward<Args>(args)...)));
}
template <class... Args>
void log_step(std::string_view tag, fmt::format_string<Args...> f, Args&&... args) {
    if (verbose()) log_step(tag, std::string_view(fmt::format(f, std::forward<Args>(args)...)));
}
template <class... Args>
void log_success(fmt::format_string<Args...> f, Args&&... args) {
    if (verbose()) log_success(std::string_view(fmt::format(f, std::forward<Args>(args)...)));
}
template <class... Args>
void log_warn(fmt::format_string<Args...> f, Args&&... args) {
    log_warn(std::string_view(fmt::format(f, std::forward<Args>(args)...)));
}
template <class... Args>
void log_error(fmt::format_string<Args...> f, Args&&... args) {
    log_error(std::string_view(fmt::format(f, std::forward<Args>(args)...)));
}
template <class... Args>
void log_plain(fmt::format_string<Args...> f, Args&&... args) {
    if (verbose()) log_plain(std::string_view(fmt::format(f, std::forward<Args>(args)...)));
}

// Logs a peer's "cause: detail" reason as two information lines,
// "{indent}{cause}:" and "{indent}{detail}"; a reason without ": ", or with
// nothing before it, as one line.
void log_reason(std::string_view reason, std::string_view indent);

void print_logo();

// Writes text to standard error in one write under the process-wide stderr
// lock. Used by the log operations and by the command line's own unlabelled
// messages.
using platform::write_stderr;

// Routes the platform layer's warnings and errors into log_warn and log_error.
void install_platform_log_sink();

// The label "[" + tag right-aligned in ten columns + "]" (exposed for tests).
std::string make_label(std::string_view tag);

}  // namespace zolt::core::terminal
