#pragma once
// The few diagnostics the platform layer cannot return as errors (a task that
// threw on a run-time worker, a handler that threw inside sd-bus, a lost bus
// connection) go through a sink the program installs at start-up. The platform
// knows nothing of the program's labelled terminal lines; until a sink is
// installed, each message is written to standard error as it is, on its own line.

#include <fmt/format.h>

#include <cstdint>
#include <string_view>
#include <utility>

namespace zolt::platform {

enum class LogLevel : uint8_t { warn, error };

using LogSink = void (*)(LogLevel level, std::string_view message);

// Installs `sink` (nullptr restores the default). Called before other threads
// exist; the sink itself may be called from any thread.
void set_log_sink(LogSink sink) noexcept;

void emit_log(LogLevel level, std::string_view message);

template <class... Args>
void log_warn(fmt::format_string<Args...> f, Args&&... args) {
    emit_log(LogLevel::warn, fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
void log_error(fmt::format_string<Args...> f, Args&&... args) {
    emit_log(LogLevel::error, fmt::format(f, std::forward<Args>(args)...));
}

// Writes text to standard error in one write while holding the process-wide
// stderr lock, so lines of different threads never interleave.
void write_stderr(std::string_view text);

}  // namespace zolt::platform
