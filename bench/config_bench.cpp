// Loading and saving the default configuration, as the daemon does at every
// overlay launch (load) and after a pick that changed a setting (save).

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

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

}  // namespace
