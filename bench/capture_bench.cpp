// Converting a 3840 x 2160 screencopy buffer into a tile, beside a plain memcpy
// of the same bytes: the copies should stay close to memcpy, the quarter turn
// (cache-blocked) within a few times it. Also the portal's own work on its
// screenshot of the rig's desktop (3200 x 1080 RGB PNG): decoded row by row
// into the capture's words, against decoding to RGBA and converting after.

#include <benchmark/benchmark.h>
#include <wayland-client-protocol.h>

#include <cstring>
#include <vector>

#include "core/capture/capture.hpp"
#include "core/capture/wlr.hpp"
#include "platform/png.hpp"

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

// A capture as the screencopy tier makes one: a fresh 4K buffer sized, then
// filled by the conversion. The buffer's first touch is part of the cost.
void BM_FreshCapture(benchmark::State& state) {
    const auto src = buffer(4);
    const wlr::BufferInfo info{W, H, W * 4, WL_SHM_FORMAT_XRGB8888};
    for (auto _ : state) {
        RawCapture out;
        out.pixels.resize(std::size_t{W} * H);
        out.width = W;
        out.height = H;
        wlr::convert(src.data(), info, Transform::Normal, out.pixels.data());
        benchmark::DoNotOptimize(out.pixels.data());
    }
    report(state, src.size());
}
BENCHMARK(BM_FreshCapture)->Unit(benchmark::kMillisecond);

// A rotated output's capture turned into its tile, which takes a buffer of its own.
void BM_TileFromRotatedCapture(benchmark::State& state) {
    RawCapture capture;
    capture.pixels.resize(std::size_t{W} * H);
    for (std::size_t i = 0; i < capture.pixels.size(); ++i) capture.pixels[i] = static_cast<uint32_t>(i * 31);
    capture.width = W;
    capture.height = H;
    for (auto _ : state) {
        const MonitorTile tile =
            MonitorTile::from_capture(capture, nullptr, "", 0, 0, int32_t{H}, int32_t{W}, Transform::Rot90);
        benchmark::DoNotOptimize(tile.pixels.data());
    }
    report(state, capture.pixels.size() * 4);
}
BENCHMARK(BM_TileFromRotatedCapture)->Unit(benchmark::kMillisecond);

// The box average the picker runs once per frame.
void BM_SampleAverage(benchmark::State& state) {
    PhysicalCanvas canvas;
    canvas.tiles.push_back(MonitorTile::single(RawCapture{PixelWords(std::size_t{W} * H, 0x123456), W, H}));
    for (auto _ : state)
        benchmark::DoNotOptimize(canvas.sample_average(1000, 1000, static_cast<int32_t>(state.range(0))));
}
BENCHMARK(BM_SampleAverage)->Arg(2)->Arg(32);

const std::vector<uint8_t>& portal_png() {
    static const std::vector<uint8_t> file = [] {
        constexpr uint32_t w = 3200, h = 1080;
        std::vector<uint8_t> rgba(std::size_t{w} * h * 4);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                uint8_t* p = rgba.data() + (std::size_t{y} * w + x) * 4;
                p[0] = static_cast<uint8_t>(x < 1920 ? 0x33 : x * 7);
                p[1] = static_cast<uint8_t>(x < 1920 ? 0x66 : y * 5);
                p[2] = static_cast<uint8_t>(x < 1920 ? 0x99 : x + y);
                p[3] = 255;
            }
        return *zolt::platform::png::encode_rgba(w, h, rgba);
    }();
    return file;
}

void BM_PortalDecodeWords(benchmark::State& state) {
    for (auto _ : state) {
        auto px = zolt::platform::png::decode_words(portal_png());
        benchmark::DoNotOptimize(px->words.data());
        RawCapture capture{std::move(px->words), px->width, px->height};
        benchmark::DoNotOptimize(capture.pixels.data());
    }
}
BENCHMARK(BM_PortalDecodeWords)->Unit(benchmark::kMillisecond);

void BM_PortalDecodeRgbaThenConvert(benchmark::State& state) {
    for (auto _ : state) {
        auto img = zolt::platform::png::decode_rgba(portal_png());
        RawCapture capture = rgba_to_capture(RgbaImage{img->width, img->height, std::move(img->rgba)});
        benchmark::DoNotOptimize(capture.pixels.data());
    }
}
BENCHMARK(BM_PortalDecodeRgbaThenConvert)->Unit(benchmark::kMillisecond);

}  // namespace
