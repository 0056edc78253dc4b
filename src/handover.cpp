#include "handover.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/terminal.hpp"
#include "daemon/dbus_tray.hpp"
#include "platform/dbus.hpp"
#include "platform/escape.hpp"
#include "platform/runtime.hpp"

namespace zolt {
namespace {
using namespace std::chrono_literals;
namespace rt = platform::runtime;
namespace dbus = platform::dbus;
using daemon::dbus_tray::TRAY_BUS_NAME;

// An old daemon that hangs, or a bus that does not answer, must not hold the
// new one up for long.
constexpr auto CALL_BOUND = 1000ms;
// How long an old daemon that gave up its bus name may take to end.
constexpr auto EXIT_BOUND = 2000ms;
constexpr std::string_view LOCK_NAME = "zolt-daemon.lock";

// The older daemon that was asked to quit; pid 0 when the bus did not say.
struct Asked {
    pid_t pid = 0;
};

// Silence is the rule (no bus, nobody there), but a bus that never answered is worth a line.
void note_silent_bus(const Error& e) {
    if (e.code != ETIMEDOUT) return;
    std::string text = e.message;
    for (const auto& cause : e.causes) text += ": " + cause;
    core::terminal::log_warn("Single-instance hand-over skipped: {}", text);
}

pid_t pid_of(dbus::Connection& bus, const std::string& unique_name) {
    auto m = bus.new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "GetConnectionUnixProcessID");
    if (!m) return 0;
    m->append(unique_name);
    auto reply = bus.call(*m, CALL_BOUND);
    if (!reply) return 0;
    auto pid = reply->read_uint32();
    return pid && *pid <= INT32_MAX ? static_cast<pid_t>(*pid) : 0;
}

// The unique name owning the tray's name, "" when none does.
Result<std::string> tray_owner(dbus::Connection& bus) {
    auto owned = bus.name_has_owner(TRAY_BUS_NAME, CALL_BOUND);
    if (!owned) return std::unexpected(std::move(owned.error()));
    if (!*owned) return std::string();
    auto owner = bus.get_name_owner(TRAY_BUS_NAME, CALL_BOUND);
    // It may have gone between the two questions.
    if (!owner && !bus.name_has_owner(TRAY_BUS_NAME, CALL_BOUND).value_or(true)) return std::string();
    return owner;
}

rt::Task<std::optional<Asked>> check_and_kill_existing_instance(dbus::Connection& bus) {
    auto owner = tray_owner(bus);
    if (!owner) {
        note_silent_bus(owner.error());
        co_return std::nullopt;
    }
    if (owner->empty()) co_return std::nullopt;
    const Asked asked{pid_of(bus, *owner)};
    core::terminal::log_info("Found existing instance. Asking it to quit politely...");
    if (auto quit =
            bus.new_method_call(TRAY_BUS_NAME, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Quit"))
        (void)bus.call(*quit, CALL_BOUND);
    for (int poll = 0; poll < 20; ++poll) {
        co_await rt::sleep_for(100ms);
        // Gone, or taken over by a daemon started beside this one: either way
        // the one asked has let go.
        auto now = tray_owner(bus);
        if (now && *now != *owner) {
            core::terminal::log_info("Old instance successfully terminated. Taking over...");
            co_return asked;
        }
    }
    core::terminal::log_warn(
        "Old instance didn't quit in time. Proceeding anyway, but resources might conflict.");
    co_return asked;
}

std::optional<Asked> hand_over() {
    auto bus = dbus::Connection::open_session(CALL_BOUND);
    if (!bus) {
        note_silent_bus(bus.error());
        return std::nullopt;
    }
    rt::Runtime runtime(2);
    auto asked = runtime.block_on(check_and_kill_existing_instance(*bus));
    return asked ? *asked : std::nullopt;
}

// The lock's folder: the user's runtime folder, when it names one.
std::optional<std::filesystem::path> lock_path() {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    if (!dir || *dir != '/') return std::nullopt;
    return std::filesystem::path(dir) / LOCK_NAME;
}

}  // namespace

bool check_and_kill_existing_instance_blocking() { return hand_over().has_value(); }

Result<std::optional<platform::LockFile>> become_the_only_daemon() {
    const auto asked = hand_over();
    const auto path = lock_path();
    if (!path) {
        core::terminal::log_warn(
            "XDG_RUNTIME_DIR is not set: only the tray's bus name keeps a second daemon from running.");
        return std::nullopt;
    }
    auto lock = platform::LockFile::open(*path);
    if (!lock) {
        core::terminal::log_warn("Cannot use the daemon lock {}: {}",
                                 platform::escape_controls(path->string()), lock.error().message());
        return std::nullopt;
    }
    // The daemon asked to quit may still be on its way out; any other holder
    // is a daemon that started beside this one and won.
    const auto deadline = std::chrono::steady_clock::now() + EXIT_BOUND;
    for (;;) {
        auto taken = lock->try_lock();
        if (!taken) {
            core::terminal::log_warn("Cannot use the daemon lock {}: {}",
                                     platform::escape_controls(path->string()), taken.error().message());
            return std::nullopt;
        }
        if (*taken) return std::move(*lock);
        // A holder that has not written its pid yet is looked at again.
        const pid_t holder = lock->holder();
        const bool leaving = asked && (asked->pid == 0 || holder == asked->pid);
        if ((!leaving && holder != 0) || std::chrono::steady_clock::now() >= deadline) {
            if (holder == 0) return fail("Another zolt daemon is already running.");
            return fail("Another zolt daemon is already running (pid {}).", holder);
        }
        std::this_thread::sleep_for(20ms);
    }
}

}  // namespace zolt
