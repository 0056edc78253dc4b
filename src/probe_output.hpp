#pragma once
// What the probe modes and a finished pick print and keep: format lookup, the
// relays (standard output, swatch lines, history, clipboard) and exit codes.
// Below the connectors, which end a one-shot pick through finish_pick.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "cli.hpp"
#include "core/config/config.hpp"
#include "core/formats.hpp"
#include "platform/error.hpp"
#include "platform/set_once.hpp"

namespace zolt::probe {

struct ResolvedFormat {
    std::optional<size_t> precision;
    size_t float_precision = 0;
    core::formats::Template template_;  // the format's clipboard template, compiled once

    // The format's text for one color.
    [[nodiscard]] std::string render(uint8_t r, uint8_t g, uint8_t b) const {
        return template_.render_with(core::formats::Color{r, g, b},
                                     core::formats::RenderOptions{precision, float_precision});
    }
};

Result<ResolvedFormat> resolve_format(const core::config::Config& config, std::string_view name);

// The format of a one-shot pick: the one named with -f, else the configured
// selection (with the fallback the start-up warning names), with -p applied.
Result<ResolvedFormat> resolve_pick_format(const core::config::Config& config,
                                           const cli::PickRequest& request);

// Set once by start-up for a one-shot pick: its format, resolved before the
// overlay opens, so that an edit of the configuration during the pick cannot
// take it away. finish_pick prints in it.
inline SetOnce<ResolvedFormat> PICK_FORMAT;

// Renders one sampled 0x00RRGGBB color and sends it to the chosen relays; returns the value.
std::string emit_pixel(const cli::PixelCoord& coord, uint32_t color, const ResolvedFormat& format,
                       const cli::RelayFlags& relays, core::config::Config& config, bool with_coords);

// The swatch of a color: ESC[38;2;R;G;Bm, two full blocks, ESC[0m.
std::string swatch(uint8_t r, uint8_t g, uint8_t b);
// "#RRGGBB" in upper-case hexadecimal.
std::string hex_text(uint8_t r, uint8_t g, uint8_t b);

// Writes text to standard output (buffered; flushed by flush_std).
void write_stdout(std::string_view text);

// Flushes standard output then standard error. Returns false when standard
// output could not be written (the caller reports it).
bool flush_std();

// Flushes, reports a failed standard output, and ends the process without
// running static destructors (capture and run-time threads may still be alive).
[[noreturn]] void exit_process(int code);

// Ends a one-shot pick: prints the picks, applies the relays and exits.
[[noreturn]] void finish_pick(core::config::Config& config, const std::vector<std::array<uint8_t, 4>>& colors,
                              const std::vector<std::pair<int32_t, int32_t>>& positions,
                              const std::vector<std::tuple<size_t, int32_t, int32_t>>& tile_points,
                              const cli::PickRequest& request);

// The text of one run's values for the clipboard, and the end of a run
// (clipboard relay, history save, flush); returns the exit code.
int end_of_run(const std::vector<std::string>& values, const cli::RelayFlags& relays, bool save_history,
               core::config::Config& config);

}  // namespace zolt::probe
