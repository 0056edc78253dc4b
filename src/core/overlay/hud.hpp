#pragma once
// The help panel: a frosted card listing the controls, the compositor and the
// current format. Its static content is cached between frames; three pulsing
// slashes, a row-shift glitch and a color fringe play over it. These helpers
// are the panel's pure parts; OverlayApp::paint_hud puts them together.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/config.hpp"
#include "core/overlay/types.hpp"

namespace zolt::core::overlay {

struct GlitchSlice;
struct ChromaSlice;

namespace hud {

// Offsets at and below which the panel is not painted at all.
inline constexpr double kNotPainted = -670.0;

// The panel's place for a slide offset and scale, with its part inside a
// width x height buffer.
struct Geometry {
    int32_t x = 0;
    int32_t y = 0;
    size_t w = 0;                            // W
    size_t h = 0;                            // H
    int32_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;  // visible columns [x0, x1) and rows [y0, y1)

    [[nodiscard]] int32_t cw() const { return x1 - x0; }
    [[nodiscard]] int32_t ch() const { return y1 - y0; }
    [[nodiscard]] DamageRect rect() const { return {x, y, w, h}; }
};
[[nodiscard]] Geometry geometry(double offset, double scale, uint32_t width, uint32_t height);

// round(v * s) clamped to signed 32-bit: every panel distance.
[[nodiscard]] int32_t scaled(double v, double s);

// The 32-bit xorshift generator the effects draw from.
struct XorShift {
    uint32_t state;
    uint32_t next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
};

struct GlitchStart {
    std::vector<GlitchSlice> slices;
    uint64_t ms = 0;
};
// Rolls for a new glitch from the panel's clock t (whole ms since creation);
// nothing when neither the heavy nor the light chance hits.
[[nodiscard]] std::optional<GlitchStart> roll_glitch(uint64_t t, uint32_t heavy_chance, uint32_t light_chance,
                                                     int32_t ch);

struct ChromaStart {
    std::vector<ChromaSlice> slices;
    uint64_t ms = 0;
};
[[nodiscard]] std::optional<ChromaStart> roll_chroma(uint64_t t, uint32_t chance, int32_t ch);

// The glitch's strength at e ms of a glitch lasting `length` ms: rises over
// the first 15 %, falls over the last 15 %.
[[nodiscard]] double glitch_envelope(uint32_t e, uint64_t length);

// The shift of one glitch slice at e ms with that envelope.
[[nodiscard]] int32_t glitch_shift(const GlitchSlice& s, uint32_t e, double envelope);

// The channel separation of one fringe slice at e ms of a fringe lasting `length` ms.
[[nodiscard]] int32_t chroma_distance(const ChromaSlice& s, float e, uint64_t length);

// Red from d pixels to the left, blue from d pixels to the right, each with
// the pixel's own brightness taken out; works in place with a 32-entry delay line.
void fringe_row(std::span<uint32_t> row, int32_t d);

// Darkens every third row of the visible part, starting at its top.
void scanlines(std::span<uint32_t> buf, uint32_t width, const Geometry& g, float intensity);

// The rectangle a slice's rows cover inside the visible part.
[[nodiscard]] DamageRect band(const Geometry& g, size_t row, size_t height);

[[nodiscard]] DamageRect union_of(const DamageRect& a, const DamageRect& b);

// The footer's format label, upper-cased. Upper-casing goes through ICU and
// allocates, so the result is kept and made again only when the effective
// format or its label text changes.
class FormatLabel {
  public:
    [[nodiscard]] std::string_view get(const config::TemplatesConfig& templates);

  private:
    bool valid_ = false;
    std::string key_;                        // the effective format it was made for
    std::optional<std::string> meta_label_;  // that format's own label, if it had one
    std::string upper_;
};

}  // namespace hud
}  // namespace zolt::core::overlay
