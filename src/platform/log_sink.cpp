/*
 * Passes each message to the sink held in one atomic pointer, by default one that adds a line feed
 * and writes to standard error under a mutex.
 */
#include "platform/log_sink.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

namespace zolt::platform {
namespace {

void default_sink(LogLevel /*level*/, std::string_view message) {
    std::string line(message);
    line += '\n';
    write_stderr(line);
}

// Set at compile time, so logging works even while other static objects are being constructed.
constinit std::atomic<LogSink> g_sink{&default_sink};

std::mutex& stderr_lock() {
    static std::mutex m;
    return m;
}

}  // namespace

void set_log_sink(LogSink sink) noexcept {
    g_sink.store(sink ? sink : &default_sink, std::memory_order_release);
}

void emit_log(LogLevel level, std::string_view message) {
    g_sink.load(std::memory_order_acquire)(level, message);
}

void write_stderr(std::string_view text) {
    std::lock_guard lock(stderr_lock());
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        // A write may take only part of the text; the lock is held until the rest is out.
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nothing sensible to do when stderr is gone
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace zolt::platform
