// Drawing costs of the overlay at 3840x2160, scale 2: frosted glass under the
// help panel, the fireflies farewell, the code-text panel, and memcpy of one
// frame as the yardstick. Global operator new is replaced by a counting one so
// each benchmark reports how many allocations one iteration makes.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <random>
#include <vector>

#include "core/config/config.hpp"
#include "core/overlay/blink.hpp"
#include "core/overlay/glass.hpp"
#include "core/overlay/magnifier.hpp"
#include "core/text.hpp"
#include "support/counting_allocator.hpp"

namespace {

using namespace zolt::core;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kW = 3840, kH = 2160;
constexpr double kScale = 2.0;

const std::vector<uint32_t>& capture() {
    static const std::vector<uint32_t> img = [] {
        std::vector<uint32_t> v(kW * kH);
        std::mt19937 rng(7);
        for (std::size_t y = 0; y < kH; ++y)
            for (std::size_t x = 0; x < kW; ++x)
                v[y * kW + x] =
                    static_cast<uint32_t>((x * 255 / kW) << 16 | (y * 255 / kH) << 8 | (rng() & 0x3F));
        return v;
    }();
    return img;
}

// Allocations per iteration, measured over the timed loop.
struct AllocCounter {
    benchmark::State& state;
    std::size_t start = zolt::bench::allocations.load();
    ~AllocCounter() {
        const double iters = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
        state.counters["allocs_per_iter"] =
            static_cast<double>(zolt::bench::allocations.load() - start) / iters;
    }
};

void BM_FrameMemcpy(benchmark::State& state) {
    const auto& src = capture();
    std::vector<uint32_t> dst(kW * kH);
    {
        AllocCounter ac{state};
        for (auto _ : state) {
            std::memcpy(dst.data(), src.data(), kW * kH * 4);
            benchmark::DoNotOptimize(dst.data());
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kW * kH * 4));
}
BENCHMARK(BM_FrameMemcpy)->Unit(benchmark::kMicrosecond);

void BM_FrostedGlassHelpPanel(benchmark::State& state) {
    const auto& src = capture();
    std::vector<uint32_t> buf(src);
    std::vector<uint32_t> a, b;
    const auto W = static_cast<int32_t>(500 * kScale), H = static_cast<int32_t>(528 * kScale);
    const auto radius = static_cast<int32_t>(state.range(0));
    overlay::glass::draw_frosted_rect(buf, kW, kH, 60, 60, W, H, src, a, b, radius, 0x101418,
                                      0.7f);  // warm-up sizes the scratch
    AllocCounter ac{state};
    for (auto _ : state) {
        overlay::glass::draw_frosted_rect(buf, kW, kH, 60, 60, W, H, src, a, b, radius, 0x101418, 0.7f);
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FrostedGlassHelpPanel)->Arg(14)->Arg(3)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_Fireflies(benchmark::State& state) {
    std::vector<uint32_t> buf(capture());
    overlay::BlinkAnimation anim;
    for (uint32_t i = 0; i < 5; ++i)
        anim.squares.push_back({0x3080C0u + i * 0x101010u, static_cast<float>(i) * 0.0525f});
    anim.start = Clock::time_point{} + std::chrono::hours(1);
    anim.centre = {1500.0f, 1000.0f};
    anim.size = static_cast<float>(state.range(0));
    anim.per_square = 0.5f;
    anim.total = 0.71f;
    anim.style = overlay::BlinkStyle::Fireflies;
    // 0.2 s in: every dot is alive, the first ones mid-flight at full size or near it.
    const auto now = anim.start + std::chrono::milliseconds(200);
    const auto cursor = std::make_optional(std::make_pair(2600.0, 1400.0));
    AllocCounter ac{state};
    for (auto _ : state) {
        benchmark::DoNotOptimize(overlay::paint_blink(buf, kW, kH, anim, cursor, now));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Fireflies)->Arg(141)->Arg(901)->Unit(benchmark::kMicrosecond);

text::FontBytes mono_font() {
    std::ifstream in("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf", std::ios::binary);
    return std::make_shared<const std::vector<uint8_t>>(
        std::vector<uint8_t>{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
}

// The code-text panel as the painter draws it: the padded text of a three-line
// float format, centred in its box, at the cached font scale.
void BM_CodeTextPanel(benchmark::State& state) {
    std::vector<uint32_t> buf(capture());
    config::Config cfg = config::DEFAULT_INSTANCE();
    cfg.templates.selected = "float";
    cfg.templates.show.entries.insert_or_assign("float", "{rd}{nl}{gd}{nl}{bd}");
    overlay::magnifier::Magnifier mag{text::TextRenderer(mono_font(), cfg.font.size)};
    const std::string text{mag.prepare_text(cfg, 7, 128, 255)};
    mag.renderer.draw_text_scaled(buf, kW, kH, 1600, 900, text, 0xFFFFFF, std::size_t{200}, mag.font_scale(),
                                  cfg.templates.show.line_spacing,
                                  cfg.font.dim_zeros);  // fills the glyph cache
    AllocCounter ac{state};
    for (auto _ : state) {
        mag.renderer.draw_text_scaled(buf, kW, kH, 1600, 900, text, 0xFFFFFF, std::size_t{200},
                                      mag.font_scale(), cfg.templates.show.line_spacing, cfg.font.dim_zeros);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CodeTextPanel)->Unit(benchmark::kMicrosecond);

// The per-frame code text itself (template cached): rendering the color and
// framing the lines into the magnifier's own buffers.
void BM_PrepareCodeText(benchmark::State& state) {
    config::Config cfg = config::DEFAULT_INSTANCE();
    cfg.templates.selected = "rgb";
    overlay::magnifier::Magnifier mag{text::TextRenderer(nullptr, 48.0f)};
    (void)mag.prepare_text(cfg, 1, 2, 3);
    uint8_t v = 0;
    AllocCounter ac{state};
    for (auto _ : state) {
        ++v;
        benchmark::DoNotOptimize(mag.prepare_text(cfg, v, 128, 255));
    }
}
BENCHMARK(BM_PrepareCodeText);

// One frame of the code text with a very long number: the float format with
// `state.range(0)` places, rendered for a new color and drawn into the panel.
void BM_CodeTextLongPrecision(benchmark::State& state) {
    std::vector<uint32_t> buf(capture());
    config::Config cfg = config::DEFAULT_INSTANCE();
    cfg.templates.selected = "float";
    cfg.templates.float_precision = static_cast<std::size_t>(state.range(0));
    overlay::magnifier::Magnifier mag{text::TextRenderer(mono_font(), cfg.font.size)};
    (void)mag.prepare_text(cfg, 1, 2, 3);
    uint8_t v = 0;
    for (auto _ : state) {
        ++v;
        const std::string text{mag.prepare_text(cfg, v, 128, 255)};
        mag.renderer.draw_text_scaled(buf, kW, kH, 1600, 900, text, 0xFFFFFF, std::size_t{200},
                                      mag.font_scale(), cfg.templates.show.line_spacing, cfg.font.dim_zeros);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CodeTextLongPrecision)->Arg(20)->Arg(1000)->Arg(65535)->Unit(benchmark::kMicrosecond);

}  // namespace
