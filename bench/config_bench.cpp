// Loading and saving the default configuration, as the daemon does at every
// overlay launch (load) and after a pick that changed a setting (save).

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/config/config.hpp"
#include "core/terminal.hpp"
#include "support/bench_home.hpp"

namespace {
namespace fs = std::filesystem;
using zolt::core::config::Config;

// A private home whose config.toml is the built-in template.
struct BenchHome : zolt::bench::BenchHome {
    BenchHome() { (void)Config::load_impl(true); }  // creates config.toml from the template
};

void BM_ParseTemplate(benchmark::State& state) {
    const auto text = zolt::core::config::default_config_toml();
    for (auto _ : state) benchmark::DoNotOptimize(Config::from_toml_str(text));
}
BENCHMARK(BM_ParseTemplate);

void BM_LoadDefault(benchmark::State& state) {
    BenchHome home;
    for (auto _ : state) benchmark::DoNotOptimize(Config::load_impl(true));
}
BENCHMARK(BM_LoadDefault)->Unit(benchmark::kMicrosecond);

void BM_SaveDefault(benchmark::State& state) {
    BenchHome home;
    Config cfg = Config::load_impl(true);
    for (auto _ : state) {
        cfg.font.size = cfg.font.size == 48.0F ? 52.0F : 48.0F;
        cfg.save();
    }
}
BENCHMARK(BM_SaveDefault)->Unit(benchmark::kMillisecond);

// history.toml of N colors as the save writes it, loaded as a start-up loads it
// (file read, parse, typed read).
void BM_LoadHistory(benchmark::State& state) {
    BenchHome home;
    std::vector<std::string> colors;
    for (std::int64_t n = 0; n < state.range(0); ++n) colors.push_back(fmt::format("#{:06X}", n & 0xFFFFFF));
    Config cfg;
    cfg.history.colors = std::move(colors);
    if (!cfg.save_history()) {
        state.SkipWithError("history not written");
        return;
    }
    const auto path = Config::get_history_path();
    for (auto _ : state) benchmark::DoNotOptimize(Config::load_history_colors(path, {}));
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(path)));
}
BENCHMARK(BM_LoadHistory)
    ->RangeMultiplier(10)
    ->Range(1'000, 100'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
