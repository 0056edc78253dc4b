// Picker frames at 3840x2160, scale 2: a full paint, the repair after one
// pointer move, the help panel drawn fresh and from its cache, the worst
// frames the settings allow (the largest fireflies farewell, the help panel
// fresh over the smallest frosted-glass radius, and both of those with the
// largest magnifier moving), and a plain memcpy of one
// frame as the yardstick. A counting allocator reports the allocations made
// per frame.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <vector>

#include "core/overlay/overlay.hpp"
#include "core/terminal.hpp"
#include "support/counting_allocator.hpp"

namespace {

using namespace zolt::core::overlay;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kW = 3840, kH = 2160;

FontBytes font() {
    std::ifstream in("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf", std::ios::binary);
    return std::make_shared<std::vector<uint8_t>>((std::istreambuf_iterator<char>(in)),
                                                  std::istreambuf_iterator<char>());
}

zolt::core::config::Config bench_config(bool hud, int32_t blur_radius = 14, uint32_t magnifier_size = 141) {
    zolt::core::config::Config c;
    c.magnifier = {15, 5, magnifier_size, 40, 0, 20, true};
    c.colors = {0x00E0E0E0, 0x00FF3B3B, 0x00101018, 0x00F0F0F0, 0x00303030};
    c.hud = {hud, 0, 0, 0, 0.25f, 0.85f};
    c.font.size = 20.0f;
    c.font.dim_zeros = 0.4f;
    c.font.padding_left = c.font.padding_right = "  ";
    c.physics = {blur_radius, 0.55f, 250.0, 28.0, 1.0, "converge"};
    c.templates.selected = "html";
    c.templates.keys = {"html"};
    c.templates.copy.entries.insert_or_assign("html", "#{R}{G}{B}");
    c.templates.show.line_spacing = 1.5f;
    c.pick.enabled = true;
    return c;
}

zolt::core::capture::PhysicalCanvas canvas() {
    zolt::core::capture::MonitorTile t;
    t.width = kW;
    t.height = kH;
    t.scale = 2.0;
    t.logical_width = int32_t(kW / 2);
    t.logical_height = int32_t(kH / 2);
    t.pixels.resize(size_t(kW) * kH);
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x)
            t.pixels[size_t(y) * kW + x] = (x & 0xFF) << 16 | (y & 0xFF) << 8 | ((x ^ y) & 0xFF);
    zolt::core::capture::PhysicalCanvas c;
    c.tiles.push_back(std::move(t));
    return c;
}

struct Rig {
    std::shared_ptr<Clock::time_point> now =
        std::make_shared<Clock::time_point>(Clock::time_point{} + std::chrono::hours(1));
    OverlayApp app;
    std::vector<uint32_t> buf = std::vector<uint32_t>(size_t(kW) * kH);
    explicit Rig(bool hud, int32_t blur_radius = 14, uint32_t magnifier_size = 141)
        : app(OverlayApp::create(canvas(), bench_config(hud, blur_radius, magnifier_size), font(), font(),
                                 "COMPOSITOR: WAYLAND", 2.0, [p = now] { return *p; })) {
        zolt::core::terminal::VERBOSITY = 1;
        point(3000, 1500);
        for (int i = 0; i < 200; ++i) frame();  // springs and panel settled, caches warm
    }
    void point(double x, double y) {
        app.cursor = {x, y};
        app.pointer = {x, y};
        app.last_activity = *now;
    }
    bool frame() {
        *now += std::chrono::milliseconds(16);
        return app.render(buf, kW, kH);
    }
    // A pointer moving back and forth between (x, y) and (x + 1, y): both
    // positions once, so the glyphs of both aimed colors are cached.
    void visit_both(double x, double y) {
        point(x + 1, y);
        frame();
        point(x, y);
        frame();
    }
    bool step_aside(double x, double y) {
        point(app.cursor && app.cursor->first == x ? x + 1 : x, y);
        return frame();
    }
};

void report_allocations(benchmark::State& state, uint64_t before) {
    state.counters["allocs/frame"] =
        benchmark::Counter(double(zolt::bench::allocations.load() - before) / double(state.iterations()));
}

void BM_Memcpy(benchmark::State& state) {
    std::vector<uint32_t> src(size_t(kW) * kH, 0x123456), dst(size_t(kW) * kH);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size() * sizeof(uint32_t));
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMicrosecond);

void BM_FullPaint(benchmark::State& state) {
    Rig rig(false);
    const uint64_t before = zolt::bench::allocations.load();
    for (auto _ : state) {
        // As for a buffer the picker has not painted yet. Marking it as showing
        // no tile keeps the map's entry, so the loop itself allocates nothing.
        rig.app.buffer_tiles[rig.buf.data()] = SIZE_MAX;
        benchmark::DoNotOptimize(rig.frame());
    }
    report_allocations(state, before);
}
BENCHMARK(BM_FullPaint)->Unit(benchmark::kMicrosecond);

void BM_RepairPointerMove(benchmark::State& state) {
    Rig rig(false);
    rig.visit_both(3000, 1500);
    const uint64_t before = zolt::bench::allocations.load();
    for (auto _ : state) benchmark::DoNotOptimize(rig.step_aside(3000, 1500));
    report_allocations(state, before);
}
BENCHMARK(BM_RepairPointerMove)->Unit(benchmark::kMicrosecond);

void BM_HelpPanelFresh(benchmark::State& state) {
    Rig rig(true);
    const uint64_t before = zolt::bench::allocations.load();
    for (auto _ : state) {
        rig.app.hud_cache_valid = false;
        benchmark::DoNotOptimize(rig.frame());
    }
    report_allocations(state, before);
}
BENCHMARK(BM_HelpPanelFresh)->Unit(benchmark::kMicrosecond);

void BM_HelpPanelCached(benchmark::State& state) {
    Rig rig(true);
    const uint64_t before = zolt::bench::allocations.load();
    for (auto _ : state) benchmark::DoNotOptimize(rig.frame());
    report_allocations(state, before);
}
BENCHMARK(BM_HelpPanelCached)->Unit(benchmark::kMicrosecond);

// The help panel drawn fresh over the frosted glass at radius 0 and 1, the
// radii without downsampling (the costliest), and at the default 14.
void BM_HelpPanelFreshGlassRadius(benchmark::State& state) {
    Rig rig(true, static_cast<int32_t>(state.range(0)));
    const uint64_t before = zolt::bench::allocations.load();
    for (auto _ : state) {
        rig.app.hud_cache_valid = false;
        benchmark::DoNotOptimize(rig.frame());
    }
    report_allocations(state, before);
}
BENCHMARK(BM_HelpPanelFreshGlassRadius)->Arg(14)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// Everything at once that one frame can ask for: the largest magnifier
// following a pointer move, over the help panel drawn fresh (a format switch)
// on the smallest frosted-glass radius.
void BM_WorstFrame(benchmark::State& state) {
    Rig rig(true, 0, 901);
    rig.visit_both(2400, 1300);
    const uint64_t before = zolt::bench::allocations.load();
    for (auto _ : state) {
        rig.app.hud_cache_valid = false;
        benchmark::DoNotOptimize(rig.step_aside(2400, 1300));
    }
    report_allocations(state, before);
}
BENCHMARK(BM_WorstFrame)->Unit(benchmark::kMicrosecond);

// A whole frame of the fireflies farewell with the largest magnifier (901
// pixels): five picks in flight towards a far cursor, 0.2 s in, when every dot
// is alive and the first ones are at or near full size.
void BM_FrameFirefliesLargest(benchmark::State& state) {
    Rig rig(false);
    BlinkAnimation anim;
    for (uint32_t i = 0; i < 5; ++i)
        anim.squares.push_back({0x3080C0u + i * 0x101010u, static_cast<float>(i) * 0.0525f});
    anim.centre = {1500.0f, 1000.0f};
    anim.size = static_cast<float>(state.range(0));
    anim.per_square = 0.5f;
    anim.total = 0.71f;
    anim.style = BlinkStyle::Fireflies;
    rig.point(2600, 1400);
    rig.app.blink = anim;
    const uint64_t before = zolt::bench::allocations.load();
    for (auto _ : state) {
        // The same moment every time (the frame moves the clock on by 16 ms);
        // the painter repairs the previous frame's path as it would.
        rig.app.blink->start = *rig.now - std::chrono::milliseconds(200) + std::chrono::milliseconds(16);
        benchmark::DoNotOptimize(rig.frame());
    }
    report_allocations(state, before);
}
BENCHMARK(BM_FrameFirefliesLargest)->Arg(901)->Arg(141)->Unit(benchmark::kMicrosecond);

}  // namespace
