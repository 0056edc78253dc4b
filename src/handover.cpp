#include "handover.hpp"

#include <chrono>

#include "core/terminal.hpp"
#include "daemon/dbus_tray.hpp"
#include "platform/dbus.hpp"
#include "platform/runtime.hpp"

namespace zolt {
namespace {
using namespace std::chrono_literals;
namespace rt = platform::runtime;
using daemon::dbus_tray::TRAY_BUS_NAME;

// An old daemon that hangs must not hold the new one up for long.
constexpr auto CALL_BOUND = 1000ms;

rt::Task<bool> check_and_kill_existing_instance(platform::dbus::Connection& bus) {
    auto owned = bus.name_has_owner(TRAY_BUS_NAME, CALL_BOUND);
    if (!owned || !*owned) co_return true;
    core::terminal::log_info("Found existing instance. Asking it to quit politely...");
    if (auto quit =
            bus.new_method_call(TRAY_BUS_NAME, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Quit"))
        (void)bus.call(*quit, CALL_BOUND);
    for (int poll = 0; poll < 20; ++poll) {
        co_await rt::sleep_for(100ms);
        auto still = bus.name_has_owner(TRAY_BUS_NAME, CALL_BOUND);
        if (still && !*still) {
            core::terminal::log_info("Old instance successfully terminated. Taking over...");
            co_return true;
        }
    }
    core::terminal::log_warn(
        "Old instance didn't quit in time. Proceeding anyway, but resources might conflict.");
    co_return true;
}

}  // namespace

void check_and_kill_existing_instance_blocking() {
    auto bus = platform::dbus::Connection::open_session();
    if (!bus) return;
    rt::Runtime runtime(2);
    (void)runtime.block_on(check_and_kill_existing_instance(*bus));
}

}  // namespace zolt
