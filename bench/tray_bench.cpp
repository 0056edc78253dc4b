// The tray menu's GetLayout with the largest shown slice (a hundred history
// colors, every swatch already cached): building the tree, building it into a
// reply message (the whole server-side work of one call), and a full call from
// a client over a private dbus-daemon.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/config/config.hpp"
#include "core/terminal.hpp"
#include "daemon/dbus_menu.hpp"
#include "daemon/dbus_tray.hpp"
#include "platform/runtime.hpp"
#include "support/bench_home.hpp"
#include "support/private_bus.hpp"

namespace {

namespace dbus = zolt::platform::dbus;
namespace rt = zolt::platform::runtime;
using zolt::daemon::EventChannel;
using zolt::daemon::EventSender;
using zolt::daemon::dbus_menu::DBusMenu;
using zolt::daemon::dbus_menu::LauncherGate;

// The order matters: the config is filled first, sync_state hands it over before the menu exists,
// and one throwaway get_layout call comes last, so the timed calls do not pay for the swatches.
std::shared_ptr<DBusMenu> full_menu() {
    zolt::core::terminal::VERBOSITY = 1;
    auto config = zolt::core::config::Config::from_toml_str("").value();
    config.history.colors.clear();
    // Adds i to each of the three color channels, from #123456 up to #7597B9 at i = 99. No channel
    // passes FF, so nothing carries into its neighbor and the hundred colors all differ.
    for (int i = 0; i < 100; ++i)
        config.history.colors.push_back(fmt::format("#{:06X}", 0x123456 + i * 0x010101));
    config.history.show = 100;
    config.history.reverse_order = true;
    DBusMenu::sync_state(config);
    auto menu = std::make_shared<DBusMenu>(EventSender::from_channel(EventChannel::create()),
                                           std::make_shared<LauncherGate>([](EventSender) {}));
    (void)menu->get_layout({});  // fills the swatch cache
    return menu;
}

void BM_GetLayoutBuild(benchmark::State& state) {
    auto menu = full_menu();
    // The menu is built before the loop, so only the tree is timed; DoNotOptimize keeps the
    // compiler from dropping the unused result.
    for (auto _ : state) benchmark::DoNotOptimize(menu->get_layout({}));
}
BENCHMARK(BM_GetLayoutBuild)->Unit(benchmark::kMicrosecond);

// A bus with a served menu and a client.
struct Served {
    // Members are destroyed in reverse order, so the bus, declared first, outlives the runtime and
    // both connections.
    zolt::test::PrivateBus bus;
    rt::Runtime runtime{2};
    dbus::Connection server;
    dbus::Connection client;
    dbus::Slot slot;
    rt::BusDriver driver;
    std::shared_ptr<DBusMenu> menu = full_menu();

    Served() {
        server = dbus::Connection::open_address(bus.address()).value();
        client = dbus::Connection::open_address(bus.address()).value();
        slot = menu->serve(server).value();
        // Attached last, when the menu is already exported on this connection.
        driver = rt::BusDriver(runtime, server);
    }
    // Left to the reverse member order, the menu would go first, while its slot and the driver
    // still existed. Dropping the slot and then the driver ends the serving before anything it
    // uses is destroyed.
    ~Served() {
        slot.reset();
        driver = rt::BusDriver();
    }
    dbus::Message call() {
        auto m =
            client.new_method_call(server.unique_name(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout")
                .value();
        // Parent 0 is the root, depth -1 means no limit, and an empty name list asks for all
        // properties.
        m.append(int32_t{0}).append(int32_t{-1}).append_strings({});
        return m;
    }
};

// A GetLayout call as the server receives it (replies to it are built, never sent).
dbus::Message received_call(Served& s) {
    // Declared before probe, since the handler writes to it by reference and must be gone first.
    dbus::Message captured;
    auto probe = s.server
                     .export_object("/Probe",
                                    [&](dbus::Message& m) {
                                        captured = m;
                                        // The client is blocked in call until this reply arrives.
                                        // The request is stored before that, so captured is set
                                        // once call returns with an answer.
                                        if (auto r = s.server.new_method_return(m)) (void)s.server.send(*r);
                                        return true;
                                    })
                     .value();
    auto m = s.client.new_method_call(s.server.unique_name(), "/Probe", "com.canonical.dbusmenu", "GetLayout")
                 .value();
    m.append(int32_t{0}).append(int32_t{-1}).append_strings({});
    (void)s.client.call(m, std::chrono::seconds(5));
    return captured;
}

void BM_GetLayoutServerSide(benchmark::State& state) {
    Served s;
    dbus::Message request = received_call(s);
    for (auto _ : state) {
        // Each pass needs a new reply but reads the same request, so its read position is put back
        // to the start. The two integers, parent and depth, are read only to reach the names
        // behind them.
        auto reply = s.server.new_method_return(request).value();
        (void)request.rewind();
        (void)request.read_int32();
        (void)request.read_int32();
        auto names = request.read_strings().value_or(std::vector<std::string>{});
        s.menu->get_layout(names).write(reply);
        benchmark::DoNotOptimize(reply.status());
    }
}
BENCHMARK(BM_GetLayoutServerSide)->Unit(benchmark::kMicrosecond);

void BM_GetLayoutRoundTrip(benchmark::State& state) {
    Served s;
    for (auto _ : state) {
        dbus::Message m = s.call();
        auto reply = s.client.call(m, std::chrono::seconds(5));
        if (!reply) state.SkipWithError(reply.error().message.c_str());
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(BM_GetLayoutRoundTrip)->Unit(benchmark::kMicrosecond);

// GetAll on the tray item, as tray hosts call it, with a history of 100,000
// colors and both files unchanged since they were written (aged past the
// settling time the item gives fresh changes).
struct ServedItem {
    zolt::bench::BenchHome home;
    zolt::test::PrivateBus bus;
    rt::Runtime runtime{2};
    dbus::Connection server;
    dbus::Connection client;
    dbus::Slot slot;
    rt::BusDriver driver;
    std::shared_ptr<zolt::daemon::dbus_tray::TrayItem> item;

    ServedItem() {
        auto config = zolt::core::config::Config::load_impl(true);  // writes the template
        std::vector<std::string> colors;
        // The product wraps modulo 2^32 and the mask keeps its low 24 bits, so i = 1 gives
        // #3779B1. The multiplier is odd, so no two values of i below 2^24 share a color.
        for (int i = 0; i < 100000; ++i) colors.push_back(fmt::format("#{:06X}", (i * 2654435761u) & 0xFFFFFF));
        config.history.colors = std::move(colors);
        (void)config.save_history();
        // Must follow save_history, the last write. It is part of the set-up, outside the timed
        // loop.
        std::this_thread::sleep_for(std::chrono::milliseconds(3100));
        server = dbus::Connection::open_address(bus.address()).value();
        client = dbus::Connection::open_address(bus.address()).value();
        item = std::make_shared<zolt::daemon::dbus_tray::TrayItem>(
            EventSender::from_channel(EventChannel::create()), std::make_shared<LauncherGate>([](EventSender) {}));
        slot = item->serve(server).value();
        driver = rt::BusDriver(runtime, server);
    }
    ~ServedItem() {
        slot.reset();
        driver = rt::BusDriver();
    }
};

void BM_ItemGetAllHistory100k(benchmark::State& state) {
    ServedItem s;
    for (auto _ : state) {
        auto m = s.client
                     .new_method_call(s.server.unique_name(), "/StatusNotifierItem",
                                      "org.freedesktop.DBus.Properties", "GetAll")
                     .value();
        m.append("org.kde.StatusNotifierItem");
        auto reply = s.client.call(m, std::chrono::seconds(10));
        if (!reply) state.SkipWithError(reply.error().message.c_str());
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(BM_ItemGetAllHistory100k)->Unit(benchmark::kMicrosecond);

}  // namespace
