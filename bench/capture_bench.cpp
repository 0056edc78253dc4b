// Converting a 3840 x 2160 screencopy buffer into a tile, beside a plain memcpy
// of the same bytes: the copies should stay close to memcpy, the quarter turn
// (cache-blocked) within a few times it.

#include <benchmark/benchmark.h>
#include <wayland-client-protocol.h>

#include <cstring>
#include <vector>

#include "core/capture/capture.hpp"
#include "core/capture/wlr.hpp"

namespace {

using namespace zolt::core::capture;

constexpr uint32_t W = 3840, H = 2160;

std::vector<uint8_t> buffer(uint32_t bpp) {
    std::vector<uint8_t> b(std::size_t{W} * H * bpp);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 31 + (i >> 12));
    return b;
}

void report(benchmark::State& state, std::size_t bytes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void BM_Memcpy(benchmark::State& state) {
    const auto src = buffer(4);
    std::vector<uint32_t> dst(std::size_t{W} * H);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    report(state, src.size());
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

void convert_bench(benchmark::State& state, uint32_t format, Transform t) {
    const uint32_t bpp = wlr::bytes_per_pixel(format);
    const auto src = buffer(bpp);
    std::vector<uint32_t> dst(std::size_t{W} * H);
    const wlr::BufferInfo info{W, H, W * bpp, format};
    for (auto _ : state) {
        wlr::convert(src.data(), info, t, dst.data());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    report(state, dst.size() * 4);
}

void BM_Xrgb8888Copy(benchmark::State& s) { convert_bench(s, WL_SHM_FORMAT_XRGB8888, Transform::Normal); }
void BM_Argb8888Mask(benchmark::State& s) { convert_bench(s, WL_SHM_FORMAT_ARGB8888, Transform::Normal); }
void BM_Bgr888(benchmark::State& s) { convert_bench(s, WL_SHM_FORMAT_BGR888, Transform::Normal); }
void BM_Rgb888(benchmark::State& s) { convert_bench(s, WL_SHM_FORMAT_RGB888, Transform::Normal); }
void BM_Xrgb8888Rotate90(benchmark::State& s) { convert_bench(s, WL_SHM_FORMAT_XRGB8888, Transform::Rot90); }
BENCHMARK(BM_Xrgb8888Copy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Argb8888Mask)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bgr888)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rgb888)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Xrgb8888Rotate90)->Unit(benchmark::kMillisecond);

// The box average the picker runs once per frame.
void BM_SampleAverage(benchmark::State& state) {
    PhysicalCanvas canvas;
    canvas.tiles.push_back(
        MonitorTile::single(RawCapture{std::vector<uint32_t>(std::size_t{W} * H, 0x123456), W, H}));
    for (auto _ : state)
        benchmark::DoNotOptimize(canvas.sample_average(1000, 1000, static_cast<int32_t>(state.range(0))));
}
BENCHMARK(BM_SampleAverage)->Arg(2)->Arg(32);

}  // namespace
