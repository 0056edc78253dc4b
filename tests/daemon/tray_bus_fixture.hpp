#pragma once
// A private session bus with the tray's objects served on a connection driven
// by a run time, a client connection for calls, the events the objects send,
// and a launcher that stays "open" until the test closes it.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/config/config.hpp"
#include "daemon/dbus_menu.hpp"
#include "daemon/event_sender.hpp"
#include "platform/dbus.hpp"
#include "platform/runtime.hpp"
#include "support/private_bus.hpp"
#include "support/process.hpp"

namespace zolt::test {

// Counts launcher starts and keeps each start's sender until released.
struct FakeLauncher {
    std::mutex m;
    int starts = 0;
    std::vector<daemon::EventSender> held;

    daemon::dbus_menu::LauncherGate::Launcher function() {
        return [this](daemon::EventSender s) {
            std::lock_guard g(m);
            ++starts;
            held.push_back(std::move(s));
        };
    }
    int count() {
        std::lock_guard g(m);
        return starts;
    }
    void close_all() {
        std::lock_guard g(m);
        held.clear();
    }
};

struct TrayBusFixture : ::testing::Test {
    PrivateBus bus;
    platform::runtime::Runtime runtime{2};
    platform::dbus::Connection server;
    platform::dbus::Connection client;
    platform::runtime::BusDriver driver;
    std::shared_ptr<daemon::EventChannel> channel = daemon::EventChannel::create();
    daemon::EventSender sender = daemon::EventSender::from_channel(channel);
    FakeLauncher launcher;
    std::shared_ptr<daemon::dbus_menu::LauncherGate> gate =
        std::make_shared<daemon::dbus_menu::LauncherGate>(launcher.function());
    std::vector<platform::dbus::Slot> slots;

    void SetUp() override {
        ASSERT_FALSE(bus.address().empty()) << bus.error();
        auto s = platform::dbus::Connection::open_address(bus.address());
        ASSERT_TRUE(s) << s.error().message;
        server = *s;
        auto c = platform::dbus::Connection::open_address(bus.address());
        ASSERT_TRUE(c) << c.error().message;
        client = *c;
    }
    void TearDown() override {
        slots.clear();
        driver = platform::runtime::BusDriver();
        launcher.close_all();
    }
    void start_driver() { driver = platform::runtime::BusDriver(runtime, server); }

    platform::dbus::Message method(const char* path, const char* iface, const char* member) {
        auto m = client.new_method_call(server.unique_name(), path, iface, member);
        EXPECT_TRUE(m) << m.error().message;
        return *m;
    }
    Result<platform::dbus::Message> call(platform::dbus::Message& m) {
        return client.call(m, std::chrono::seconds(5));
    }

    // Events sent so far (waits up to `bound` for at least `at_least`).
    std::vector<daemon::UserEvent> events(size_t at_least = 0,
                                          std::chrono::milliseconds bound = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (got_.size() < at_least && std::chrono::steady_clock::now() < deadline) {
            for (auto& e : channel->drain()) got_.push_back(std::move(e));
            if (got_.size() < at_least) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        for (auto& e : channel->drain()) got_.push_back(std::move(e));
        return std::exchange(got_, {});
    }

    // busctl against the private bus.
    ProcessResult busctl(std::vector<std::string> args) {
        std::vector<std::string> argv{"/usr/bin/busctl", "--address=" + bus.address()};
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessOptions o;
        o.env = base_env();
        o.timeout = std::chrono::seconds(10);
        return run_process(argv, o);
    }

  private:
    std::vector<daemon::UserEvent> got_;
};

// The default configuration with the given history and formats.
inline core::config::Config menu_config(std::vector<std::string> colors, size_t show, bool reverse) {
    auto c = core::config::Config::from_toml_str("");
    EXPECT_TRUE(c);
    c->history.colors = std::move(colors);
    c->history.show = show;
    c->history.reverse_order = reverse;
    return *c;
}

}  // namespace zolt::test
