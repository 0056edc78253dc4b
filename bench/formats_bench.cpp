// Rendering compiled templates, as the magnifier does every frame and the
// probe modes do per sampled color.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/formats.hpp"

namespace {

using zolt::core::formats::Color;
using zolt::core::formats::RenderOptions;
using zolt::core::formats::Template;

// Built once, on the first call, and shared by every render case. The render function calls it
// before its loop, so filling the table is not timed.
const std::vector<Color>& colors() {
    static const std::vector<Color> all = [] {
        std::vector<Color> v;
        v.reserve(4096);
        for (unsigned i = 0; i < 4096; ++i) {
            // The casts keep the low byte, so each channel wraps at its own rate: i = 10 gives 114
            // (370 - 256), 126 (1010 >> 3) and 137.
            v.push_back(Color{static_cast<uint8_t>(i * 37), static_cast<uint8_t>(i * 101 >> 3),
                              static_cast<uint8_t>(i * 13 + 7)});
        }
        return v;
    }();
    return all;
}

// The template is compiled before the loop, so only rendering is timed, along with making and
// freeing the returned string.
void render(benchmark::State& state, const char* text, RenderOptions options) {
    const Template t = Template::compile(text);
    const auto& all = colors();
    std::size_t i = 0;
    for (auto _ : state) {
        // The mask wraps the index without a division: pass 4096 reads color 0 again. It must stay
        // the table's length minus one, and that length a power of two.
        std::string s = t.render_with(all[i++ & 4095], options);
        benchmark::DoNotOptimize(s);
    }
    state.SetItemsProcessed(state.iterations());
}

void compile(benchmark::State& state, const char* text) {
    for (auto _ : state) {
        Template t = Template::compile(text);
        benchmark::DoNotOptimize(t);
    }
}

const RenderOptions DEFAULTS{};
// Used with the same text as the oklch case, so the two figures differ only by these options.
const RenderOptions PRECISE{.precision = 6, .float_precision = 6};

}  // namespace

BENCHMARK_CAPTURE(render, html, "#{R}{G}{B}", DEFAULTS);
BENCHMARK_CAPTURE(render, rgb, "{rd}, {gd}, {bd}", DEFAULTS);
BENCHMARK_CAPTURE(render, float20, "{rf}, {gf}, {bf}", DEFAULTS);
BENCHMARK_CAPTURE(render, hsl, "hsl({h}, {s}%, {l}%)", DEFAULTS);
BENCHMARK_CAPTURE(render, hsv_pad, "{h_pad}, {s_pad}%, {v_pad}%", DEFAULTS);
BENCHMARK_CAPTURE(render, cmyk, "cmyk({c}%, {m}%, {y}%, {k}%)", DEFAULTS);
BENCHMARK_CAPTURE(render, oklch, "oklch({olp}% {oc} {ohn})", DEFAULTS);
BENCHMARK_CAPTURE(render, oklab_pad, "{olp_pad}% {oa_pad} {ob_pad}", DEFAULTS);
BENCHMARK_CAPTURE(render, oklch_p6, "oklch({olp}% {oc} {ohn})", PRECISE);
BENCHMARK_CAPTURE(render, everything,
                  "#{R}{G}{B} {rd_pad} {rf} {long_pad} {h} {s} {l} {v} {c} {m} {y} {k} {ol} {oa} {ob} {oc} "
                  "{ohn_pad}",
                  DEFAULTS);
BENCHMARK_CAPTURE(compile, oklch, "oklch({olp}% {oc} {ohn})");
BENCHMARK_CAPTURE(compile, braces, "{{x}} {a{R} {nl} {unknown} {G}{B}");

namespace {
// A template of N unclosed braces: compiling must stay linear in its length.
void BM_CompileOpenBraces(benchmark::State& state) {
    // Parentheses pick the constructor that repeats one character; braces would ask for a list of
    // characters.
    const std::string text(static_cast<std::size_t>(state.range(0)), '{');
    for (auto _ : state) {
        Template t = Template::compile(text);
        benchmark::DoNotOptimize(t);
    }
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
}  // namespace
// Runs at 10,000, 100,000 and 1,000,000 braces, and fits the times to a straight line.
BENCHMARK(BM_CompileOpenBraces)
    ->RangeMultiplier(10)
    ->Range(10'000, 1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
