// The daemon's per-launch work: the configuration reload before every overlay
// (template configuration), and the launcher menu's start for a full history
// (swatches on disk or written afresh, menu text built).

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/config/config.hpp"
#include "core/terminal.hpp"
#include "daemon/color_service.hpp"
#include "daemon/pipe_menu.hpp"
#include "support/bench_home.hpp"

namespace {
namespace fs = std::filesystem;
using namespace zolt::daemon;

// No display and no session bus: the figures are the service's own work.
struct BenchHome : zolt::bench::BenchHome {
    BenchHome() {
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("DISPLAY");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    }
};

void BM_ReloadConfig(benchmark::State& state) {
    BenchHome home;
    auto service = ColorService::create();  // writes the template configuration
    for (auto _ : state) benchmark::DoNotOptimize(service.reload_config());
}
BENCHMARK(BM_ReloadConfig)->Unit(benchmark::kMicrosecond);

dbus_menu::MenuSnapshot full_history() {
    dbus_menu::MenuSnapshot snap;
    for (uint32_t i = 0; i < 100; ++i) snap.history.push_back(fmt::format("#{:06X}", i * 0x020305U));
    for (const auto& key : zolt::core::config::default_keys()) snap.template_entries.emplace_back(key, key);
    snap.selected_template = "html";
    return snap;
}

// Swatches already on disk: the daemon's usual case after the first menu.
void BM_LauncherStartWarm(benchmark::State& state) {
    BenchHome home;
    const auto snap = full_history();
    const fs::path folder = home.dir / "zolt-colors";
    for (auto _ : state) {
        auto fd = pipe_menu::open_swatch_dir(folder);
        auto entries = pipe_menu::build_entries(snap, fd ? fd->get() : -1, folder);
        benchmark::DoNotOptimize(pipe_menu::menu_input(entries, true));
    }
}
BENCHMARK(BM_LauncherStartWarm)->Unit(benchmark::kMicrosecond);

// Every swatch written afresh (a new history of 100 colors).
void BM_LauncherStartCold(benchmark::State& state) {
    BenchHome home;
    const auto snap = full_history();
    const fs::path folder = home.dir / "zolt-colors";
    for (auto _ : state) {
        state.PauseTiming();
        std::error_code ec;
        fs::remove_all(folder, ec);
        state.ResumeTiming();
        auto fd = pipe_menu::open_swatch_dir(folder);
        auto entries = pipe_menu::build_entries(snap, fd ? fd->get() : -1, folder);
        benchmark::DoNotOptimize(pipe_menu::menu_input(entries, true));
    }
}
BENCHMARK(BM_LauncherStartCold)->Unit(benchmark::kMicrosecond);

}  // namespace
