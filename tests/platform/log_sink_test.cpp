/*
 * Checks where log lines go: to stderr with no sink installed, otherwise to a callback that gets
 * the level and the formatted text. The callback appends to a global list under a mutex, since the
 * runtime test logs from a worker while the test thread polls. A guard empties the list and
 * installs the callback for one test, then removes it on destruction.
 */
#include "platform/log_sink.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/runtime.hpp"
#include "support/stderr_capture.hpp"

namespace {
using namespace zolt::platform;

std::mutex g_mutex;
std::vector<std::pair<LogLevel, std::string>> g_lines;

void collect(LogLevel level, std::string_view message) {
    std::lock_guard lock(g_mutex);
    g_lines.emplace_back(level, std::string(message));
}

struct SinkGuard {
    SinkGuard() {
        std::lock_guard lock(g_mutex);
        g_lines.clear();
        set_log_sink(&collect);
    }
    ~SinkGuard() { set_log_sink(nullptr); }
};

TEST(LogSink, WithoutSinkLinesGoToStderrAsTheyAre) {
    zolt::test::StderrCapture cap;
    log_warn("bus {} lost", 3);
    log_error("plain");
    EXPECT_EQ(cap.stop(), "bus 3 lost\nplain\n");
}

TEST(LogSink, InstalledSinkGetsLevelAndFormattedText) {
    SinkGuard guard;
    log_warn("D-Bus connection lost: {}", "reset");
    log_error("{}-{}", 1, "x");
    std::lock_guard lock(g_mutex);
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0], std::make_pair(LogLevel::warn, std::string("D-Bus connection lost: reset")));
    EXPECT_EQ(g_lines[1], std::make_pair(LogLevel::error, std::string("1-x")));
}

// A task that throws on a worker is reported through the sink, and the worker lives on.
TEST(LogSink, ThrowingRuntimeTaskReachesSink) {
    SinkGuard guard;
    // Declared after the guard, so it is destroyed first and the sink is still installed while the
    // runtime shuts down.
    runtime::Runtime rt(1);
    rt.spawn([]() -> runtime::Task<> {
        throw std::runtime_error("boom");
        // Never reached, but it makes the lambda a coroutine, so the exception is raised inside
        // the task and not by the call that creates it.
        co_return;
    }());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        {
            std::lock_guard lock(g_mutex);
            if (!g_lines.empty()) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard lock(g_mutex);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0], std::make_pair(LogLevel::error, std::string("Run-time task failed: boom")));
}

}  // namespace
