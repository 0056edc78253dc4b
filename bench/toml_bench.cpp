// Parsing and printing a configuration-sized TOML document (about 300 lines of
// commented tables, inline tables and arrays), and one edit with its re-read.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "core/toml/toml.hpp"

namespace toml = zolt::core::toml;

namespace {

// Writes 4 heading lines, then 19 for each of 16 sections (3 opening lines, 10 keys, 6 for the
// list and its blank line), 308 in all.
std::string config_like() {
    std::string t = "# ====\n# SETTINGS\n# ====\n\n";
    for (int s = 0; s < 16; ++s) {
        t += fmt::format(
            "# Section {} documents what its keys do.\n# A second line of comment.\n[section{}]\n", s, s);
        for (int k = 0; k < 10; ++k) {
            // Each form comes up twice per section, with k in the key's name so that no key
            // repeats within its table: k = 2 and k = 7 give the strings #3D3602 and #3D3607.
            switch (k % 5) {
                case 0:
                    t += fmt::format("int_key_{}     = {}      # an integer\n", k, k * 7);
                    break;
                case 1:
                    t += fmt::format("float_key_{}   = {}.25   # a float\n", k, k);
                    break;
                case 2:
                    t += fmt::format("string_key_{}  = \"#3D36{:02}\"  # a color\n", k, k);
                    break;
                case 3:
                    t += fmt::format("bool_key_{}    = {}\n", k, k % 2 == 0 ? "true" : "false");
                    break;
                default:
                    // Doubled braces are fmt's escape for literal ones, so k = 9 prints { label =
                    // "Label 9", precision = 1 }.
                    t += fmt::format("meta_{} = {{ label = \"Label {}\", precision = {} }}\n", k, k, k % 4);
            }
        }
        t += "list = [\n    \"hex\",\n    \"rgb\",\n    \"hsl\",\n]\n\n";
    }
    return t;
}

// Generated once and kept, so parsing, printing and editing are all measured on the same text.
const std::string& doc_text() {
    static const std::string text = config_like();
    return text;
}

void BM_Parse(benchmark::State& state) {
    const std::string& text = doc_text();
    for (auto _ : state) {
        // The document is local to the pass, so destroying it is timed as well.
        auto doc = toml::parse(text);
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["lines"] = static_cast<double>(std::count(text.begin(), text.end(), '\n'));
}
BENCHMARK(BM_Parse);

void BM_Print(benchmark::State& state) {
    // Parsed outside the loop, which leaves only the printing in the figure.
    auto doc = toml::parse(doc_text());
    for (auto _ : state) {
        std::string out = doc->print();
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_Print);

void BM_SetValue(benchmark::State& state) {
    auto doc = toml::parse(doc_text());
    std::int64_t n = 0;
    for (auto _ : state) {
        // The key must be one that the generator writes: section6 starts with int_key_5 = 35.
        // Counting up makes each pass store a new value, and the edits build up in one document.
        auto r = doc->set_value({"section6", "int_key_5"}, toml::Value::of_integer(++n));
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_SetValue);

// history.toml with N colors written on one line, read as the loader reads it.
void BM_HistoryOneLine(benchmark::State& state) {
    std::string text = "colors = [";
    // Each color adds 11 bytes, so 1,000 of them make a text of 11,012. The comma left after the
    // last one is valid in a TOML array.
    for (std::int64_t n = 0; n < state.range(0); ++n) text += fmt::format("\"#{:06X}\", ", n & 0xFFFFFF);
    text += "]\n";
    for (auto _ : state) {
        auto doc = toml::parse(text);
        auto list = toml::read_string_array(*doc->root().find("colors"));
        benchmark::DoNotOptimize(list);
    }
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_HistoryOneLine)
    ->RangeMultiplier(10)
    ->Range(1'000, 100'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// One inline table of N keys: every key is checked against the others.
void BM_InlineTableKeys(benchmark::State& state) {
    std::string text = "t = { ";
    // The separator goes before every key but the first, since TOML 1.0 allows no trailing comma
    // in an inline table: N = 2 gives t = { k0 = 0, k1 = 1 }.
    for (std::int64_t n = 0; n < state.range(0); ++n) text += fmt::format("{}k{} = {}", n ? ", " : "", n, n);
    text += " }\n";
    for (auto _ : state) {
        auto doc = toml::parse(text);
        benchmark::DoNotOptimize(doc);
    }
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
// The steps between the ends are powers of ten, so the sizes are 400, 1,000, 10,000 and 40,000.
BENCHMARK(BM_InlineTableKeys)
    ->RangeMultiplier(10)
    ->Range(400, 40'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
