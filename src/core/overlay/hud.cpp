/*
 * Paints the head-up panel into a 32-bit pixel frame and records which part of the screen changed.
 * A frame starts from the panel's rectangle, then static content is drawn or copied from a cache,
 * then pulsing slashes, shifted rows and color fringes go on top, and one damage rectangle is
 * pushed at the end. The effects are random but seeded from time, so the free functions give the
 * same result for the same arguments. The members keep the running effects, the cached pixels and
 * the last painted rectangle between frames. The cache has to be filled before the slashes and
 * effects are drawn, or they would be frozen into it.
 */
#include "core/overlay/hud.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include "build_info.hpp"
#include "core/overlay/glass.hpp"
#include "core/overlay/overlay.hpp"
#include "core/overlay/primitives.hpp"
#include "core/overlay/shapes.hpp"
#include "platform/num.hpp"
#include "platform/unicode.hpp"

namespace zolt::core::overlay {

namespace hud {

using num::clamp_cast;
using num::round_sat;
using num::sat_cast;

// Rounding happens per value, so a sum of scaled parts can differ from the scaled sum: at 1.21, 30
// and 2 give 36 + 2 = 38, while 32 gives 39.
int32_t scaled(double v, double s) { return round_sat<int32_t>(v * s); }

// Keeps two rectangles: x, y, w, h is the whole panel and may lie partly or fully outside the
// frame, while x0..x1 and y0..y1 is the part inside it. Offset -200 at scale 1 gives x = -80, x0 =
// 0 and x1 = 420. The far edges are added in 64 bits so that a saturated x cannot overflow. A
// panel wholly outside ends with equal edges, hence a visible width or height of zero.
Geometry geometry(double offset, double s, uint32_t width, uint32_t height) {
    Geometry g;
    g.w = size_t(std::max<int64_t>(round_sat<int64_t>(500.0 * s), 0));
    g.h = size_t(std::max<int64_t>(round_sat<int64_t>(528.0 * s), 0));
    g.x = round_sat<int32_t>((offset + 120.0) * s);
    g.y = scaled(132.0, s);
    const int64_t W = clamp_cast<int64_t>(g.w), H = clamp_cast<int64_t>(g.h);
    g.x0 = int32_t(std::clamp<int64_t>(g.x, 0, width));
    g.x1 = int32_t(std::clamp<int64_t>(int64_t{g.x} + W, 0, width));
    g.y0 = int32_t(std::clamp<int64_t>(g.y, 0, height));
    g.y1 = int32_t(std::clamp<int64_t>(int64_t{g.y} + H, 0, height));
    return g;
}

// Decides from the time alone whether a glitch starts. Heavy is tested first and wins if both
// chances hit; a chance of 0 never hits and 100 or more always does. Heavy gives 1 to 3 slices, 10
// to 39 rows high, moved by 5 to 24 pixels; light gives one slice, 4 to 18 rows high, moved by 1
// to 5. The order of the draws matters, since inserting or moving one changes the values that
// follow.
std::optional<GlitchStart> roll_glitch(uint64_t t, uint32_t heavy_chance, uint32_t light_chance, int32_t ch) {
    XorShift X{static_cast<uint32_t>(t) ^ 0x7EA8BA5Eu};
    const uint32_t r1 = X.next() % 100, r2 = X.next() % 100;
    bool heavy = false;
    uint32_t n = 0;
    if (r1 < heavy_chance) {
        heavy = true;
        n = X.next() % 3 + 1;
    } else if (r2 < light_chance) {
        n = 1;
    } else {
        return std::nullopt;
    }
    GlitchStart g;
    g.slices.reserve(n);
    // Slice rows count from the top of the visible part. The lower bound of 1 avoids a modulus of
    // zero when no row is visible.
    const uint32_t rows = uint32_t(std::max(ch, 1));
    for (uint32_t i = 0; i < n; ++i) {
        GlitchSlice s{};
        s.height = heavy ? X.next() % 30 + 10 : X.next() % 15 + 4;
        s.row = X.next() % rows;
        const int32_t m = int32_t(heavy ? X.next() % 20 + 5 : X.next() % 5 + 1);
        s.dx = (X.next() & 1) ? m : -m;
        g.slices.push_back(s);
    }
    // Lasts 150 to 549 ms.
    g.ms = X.next() % 400 + 150;
    return g;
}

// Works like roll_glitch with a different seed constant, so the two rolls at the same time do not
// share a sequence. A hit gives 4 to 9 slices of strength 6 to 23 and height 12 to 46, lasting 400
// to 2499 ms.
std::optional<ChromaStart> roll_chroma(uint64_t t, uint32_t chance, int32_t ch) {
    XorShift X{static_cast<uint32_t>(t) ^ 0xCAFEBABEu};
    if (!(X.next() % 100 < chance)) return std::nullopt;
    ChromaStart c;
    const uint32_t n = X.next() % 6 + 4;
    c.slices.reserve(n);
    const uint32_t rows = uint32_t(std::max(ch, 1));
    for (uint32_t i = 0; i < n; ++i) {
        ChromaSlice s{};
        s.strength = X.next() % 18 + 6;
        s.row = X.next() % rows;
        s.height = X.next() % 35 + 12;
        c.slices.push_back(s);
    }
    c.ms = X.next() % 2100 + 400;
    return c;
}

double glitch_envelope(uint32_t e, uint64_t length) {
    // A floating-point phase: whole-number division would hold it at 0 for the
    // whole glitch and leave the envelope flat.
    const double p = length == 0 ? 1.0 : double(e) / double(length);
    // Ramps up over the first 15% of the time, holds 1, and ramps down over the last 15%. With a
    // length of 200, e = 15 gives p = 0.075, u = 0.5 and a result of 0.5; from e = 30 to 170 the
    // result is 1. An e past the length makes 1 - p negative, which clamps to 0.
    const double u = std::clamp(std::min(p, 1.0 - p) / 0.15, 0.0, 1.0);
    return u * u * (3.0 - 2.0 * u);
}

// Adds a jitter of -3 to 3 pixels to the slice's own shift, then scales both, so the slice starts
// and ends in place. With dx = 10, j = 5 and an envelope of 0.5 the shift is 12 * 0.5 = 6. The
// seed mixes elapsed time and row, so the jitter changes from one millisecond to the next and
// differs between rows.
int32_t glitch_shift(const GlitchSlice& s, uint32_t e, double envelope) {
    uint32_t seed = e ^ static_cast<uint32_t>(s.row) ^ 0x0BADC0DEu;
    // A xorshift state of zero stays zero, which would end the jitter.
    if (seed == 0) seed = 1;
    XorShift X{seed};
    const int64_t j = X.next() % 7;
    return round_sat<int32_t>(static_cast<float>(double(int64_t{s.dx} + j - 3) * envelope));
}

// The distance is the strength plus a small irregular movement, both fading linearly to zero over
// the length. At half time a strength of 10 contributes 5 pixels. The movement is held within 12
// pixels either way, and the result is never below 1, so a running slice keeps a slight fringe
// until it expires.
int32_t chroma_distance(const ChromaSlice& s, float e, uint64_t length) {
    const float fade = std::clamp(1.0f - e / static_cast<float>(length), 0.0f, 1.0f);
    const float T = e * 0.001f;
    const float S = static_cast<float>(s.strength);
    // G shifts the phase of the terms below, so slices of different strength do not move in step.
    const float G = S * 1.618f;
    const int32_t wobble = sat_cast<int32_t>(std::sin(0.28f * T + G) * 4.0f);
    // q steps about 18 times a second; hashing it gives a jitter that holds between steps instead
    // of changing on each frame.
    const uint32_t q = sat_cast<uint32_t>(18.0f * T + 5.3f * G);
    const uint32_t j = ((q * 0x9E3779B1u) ^ static_cast<uint32_t>(s.strength)) % 7;
    // The phase f takes about 5.9 s to run from 0 to 1, and the burst grows during its last 0.17,
    // about one second. Strength 10 starts at f = 0.69 and so reaches the burst after about 0.8 s.
    const float v = 0.17f * T + 0.29f * G;
    const float f = v - std::trunc(v);
    int32_t burst = 0;
    if (f > 0.83f) {
        const float b = (f - 0.83f) / 0.17f;
        burst = sat_cast<int32_t>(b * b * 7.0f);
    }
    const int32_t shift = round_sat<int32_t>(static_cast<float>(int64_t{wobble} + j + burst - 3) * fade);
    int32_t d = std::clamp(shift, -12, 12) + round_sat<int32_t>(S * fade);
    if (d < 2) d = 1;
    return d;
}

// Moves red by the brightness difference to the pixel d to the left, and blue by the difference to
// the pixel d to the right; green stays. A red of 100 in a pixel of brightness 100, with a left
// neighbour of brightness 160, becomes 160, while evenly colored areas do not change. The first
// and last d pixels lack a neighbour and are left alone, so a row of 2d pixels or fewer has
// nothing to do.
void fringe_row(std::span<uint32_t> P, int32_t d) {
    const int64_t L = int64_t(P.size());
    if (d < 1 || L <= 2 * int64_t{d}) return;
    // The row is rewritten in place, so the pixels to the left are already altered when they are
    // needed. This ring keeps their original values: a slot is read as the left neighbour, then
    // reused for the current pixel. The right neighbour is still unwritten and can be read from
    // the row.
    const int32_t m = std::min(d, 32);
    uint32_t line[32];
    std::copy_n(P.begin(), m, line);
    auto Y = [](uint32_t p) { return int32_t((((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF)) / 3); };
    for (int64_t c = d; c <= L - d - 1; ++c) {
        const int64_t i = c - d;
        const uint32_t left = line[i % m];
        const uint32_t self = P[size_t(c)];
        line[i % m] = self;
        const uint32_t right = P[size_t(c + d)];
        const int32_t yc = Y(self);
        const int32_t r = std::clamp(int32_t((self >> 16) & 0xFF) + Y(left) - yc, 0, 255);
        const int32_t b = std::clamp(int32_t(self & 0xFF) + Y(right) - yc, 0, 255);
        P[size_t(c)] = uint32_t(r) << 16 | (self & 0xFF00u) | uint32_t(b);
    }
}

// Darkens every third row of the visible part, counted from its top. An intensity of 0.25 gives a
// = 192, so a channel of 200 becomes 200 * 192 / 256 = 150. An intensity of 0 gives 256 and
// returns early; 1 or more gives black lines.
void scanlines(std::span<uint32_t> buf, uint32_t width, const Geometry& g, float intensity) {
    const int32_t a = std::max(sat_cast<int32_t>((1.0f - intensity) * 256.0f), 0);
    if (a > 255) return;
    const uint32_t ua = uint32_t(a);
    for (int32_t r = g.y0; r < g.y1; r += 3) {
        uint32_t* row = buf.data() + size_t(r) * width;
        // Red and blue scaled in one product: each channel times ua stays
        // below 2^16, so neither reaches into the other's byte, and the loop
        // is left free of shifts per channel for the compiler to vectorise.
        for (int32_t c = g.x0; c < g.x1; ++c) {
            // Green needs no shift back: its product with ua already has the scaled value in bits
            // 8 to 15, where green belongs. For 200 * 192 = 0x9600 that is 0x96, or 150. The top
            // byte of the pixel comes out as zero.
            const uint32_t p = row[c];
            row[c] = (((p & 0xFF00FFu) * ua >> 8) & 0xFF00FFu) | (((p >> 8 & 0xFFu) * ua) & 0xFF00u);
        }
    }
}

// Turns rows counted from the visible top into a frame rectangle across the visible width. With y0
// = 100 and 50 visible rows, row 40 of height 30 gives y = 140 and height 10. A row past the end
// gives height 0, which can happen when the visible part shrank after the slice was rolled.
DamageRect band(const Geometry& g, size_t row, size_t height) {
    const size_t ch = size_t(std::max(g.ch(), 0));
    const size_t r = std::min(row, ch);
    return {g.x0, clamp_cast<int32_t>(int64_t{g.y0} + int64_t(r)), size_t(std::max(g.cw(), 0)),
            std::min(height, ch - r)};
}

// The smallest rectangle around both, including any gap between them. Empty rectangles are not
// skipped: their position still stretches the result.
DamageRect union_of(const DamageRect& a, const DamageRect& b) {
    const int64_t l = std::min<int64_t>(a.x, b.x), t = std::min<int64_t>(a.y, b.y);
    const int64_t r = std::max<int64_t>(int64_t{a.x} + clamp_cast<int64_t>(a.width),
                                        int64_t{b.x} + clamp_cast<int64_t>(b.width));
    const int64_t btm = std::max<int64_t>(int64_t{a.y} + clamp_cast<int64_t>(a.height),
                                          int64_t{b.y} + clamp_cast<int64_t>(b.height));
    return {clamp_cast<int32_t>(l), clamp_cast<int32_t>(t), size_t(std::max<int64_t>(r - l, 0)),
            size_t(std::max<int64_t>(btm - t, 0))};
}

// Rebuilds the uppercase label only when the selected key or its own label changed, including when
// that label appears or goes away. Anything else that templates.label() came to depend on would
// have to join the comparison. The returned view points into upper_, so it must not be kept past a
// later call.
std::string_view FormatLabel::get(const config::TemplatesConfig& templates) {
    const std::string_view key = templates.resolved_selected_key();
    const config::FormatMeta* meta = templates.meta.find(key);
    const std::string* own = meta != nullptr && meta->label ? &*meta->label : nullptr;
    const bool same = valid_ && key_ == key &&
                      (own != nullptr ? meta_label_ && *meta_label_ == *own : !meta_label_.has_value());
    if (!same) {
        key_.assign(key);
        meta_label_ = own != nullptr ? std::optional<std::string>(*own) : std::nullopt;
        const std::string label = templates.label(key);
        upper_ = platform::to_upper(label);
        valid_ = true;
    }
    return upper_;
}

namespace {

struct Row {
    std::string_view key;
    std::string_view action;
};
// Listed top to bottom as drawn. A key with arrows must contain kArrows byte for byte, or it is
// drawn as plain text instead of triangles.
constexpr Row kRows[] = {
    {"LMB / ENTER", "CAPTURE PIXEL"},      {"RMB / ESC", "ABORT ACTION"},
    {"MMB / SPACE", "STASH TO DECK"},      {"◄ ▲ ▼ ►", "PRECISION NUDGE"},
    {"SHFT + ◄ ▲ ▼ ►", "HYPER JUMP"},      {"1 ... 0", "SWITCH COLOR FORMAT"},
    {"SCROLL", "ADJUST APERTURE"},         {"SHFT + SCROLL", "ADJUST MAGNIFIER"},
    {"CTRL + SCROLL", "ADJUST CODE SIZE"}, {"ALT + SCROLL", "ADJUST AIM FIELD"},
    {"SIGUSR1 zolt", "WAYLAND TRIGGER"},   {"~", "HUD [ ON / OFF ]"},
};
constexpr std::string_view kArrows = "◄ ▲ ▼ ►";
constexpr std::string_view kShift = "SHFT + ";

}  // namespace
}  // namespace hud

// The panel's static content, drawn afresh.
void OverlayApp::draw_hud_content(std::span<uint32_t> buf, uint32_t width, uint32_t height, int32_t x,
                                  int32_t y, size_t W, size_t H) {
    using hud::scaled;
    const double s = scale;
    // Results are widened to 64 bits so that sums with the panel's position cannot overflow; at()
    // clamps them back when drawing.
    auto R = [s](double v) { return int64_t{scaled(v, s)}; };
    auto at = [](int64_t v) { return num::clamp_cast<int32_t>(v); };
    const int64_t xl = x, yl = y, Wl = num::clamp_cast<int64_t>(W), Hl = num::clamp_cast<int64_t>(H);
    auto& tr = hud_renderer;
    auto text_width = [&tr](std::string_view t, float k) {
        return tr.measure_text_bounds(t, 1.0f, 1.0f).first * k;
    };
    auto draw = [&](int64_t tx, int64_t ty, std::string_view t, uint32_t color, float k) {
        tr.draw_text_scaled(buf, width, height, at(tx), at(ty), t, color, std::nullopt, k, 1.0f, 1.0f);
    };

    // 1. Frosted glass from the tile's own pixels (never from what is already drawn).
    const auto& tl = tile();
    const float opacity = std::clamp(config.hud.opacity, 0.0f, 1.0f);
    if (tl.words().size() >= size_t(width) * height) {
        glass::draw_frosted_rect(buf, width, height, x, y, num::clamp_cast<int32_t>(Wl),
                                 num::clamp_cast<int32_t>(Hl), tl.words(), glass_scratch_a, glass_scratch_b,
                                 config.physics.blur_radius, config.colors.background, opacity);
    } else {
        // A tile smaller than the buffer cannot serve as the glass's source image.
        primitives::fill_rect(buf, width, height, x, y, Wl, Hl, config.colors.background);
    }
    // 2. Outline.
    primitives::draw_rect(buf, width, height, x, y, W, H, 0x1AFFFFFF);
    // 3. Top bar.
    const int64_t bar = num::round_sat<int64_t>(std::max(2.0 * s, 1.0));
    primitives::fill_rect(buf, width, height, x, y, Wl, bar, 0xFF3B3B);
    // 4. Title.
    draw(xl + R(75), yl + R(30), "HEAD-UP-DISPLAY", 0x80FFFFFF, 0.4f);
    // 5. Compositor, right-aligned.
    const int64_t lw = num::sat_cast<int64_t>(text_width(compositor_label, 0.35f));
    draw(xl + Wl - (lw + R(40)), yl + R(30) + R(2), compositor_label, 0x5EEAD4, 0.35f);
    // 6. Divider.
    const int64_t div_x = xl + R(40), div_w = Wl - R(80);
    primitives::fill_rect(buf, width, height, at(div_x), at(yl + R(60)), div_w, 1, 0x15FFFFFF);
    // 7. Rows.
    const float ax0 = std::round(static_cast<float>(xl) + 55.0f * static_cast<float>(s));
    for (size_t k = 0; k < std::size(hud::kRows); ++k) {
        const auto& row = hud::kRows[k];
        // The row pitch is rounded once and then multiplied, which keeps the gaps equal. At scale
        // 1.1 the pitch is 35, so row 11 sits 385 pixels below row 0.
        const int64_t yk = yl + R(80) + int64_t(k) * R(32);
        draw(xl + R(40), yk, "[", 0x60FFCC00, 0.4f);
        // Width of the key as drawn, needed to put the closing bracket after it.
        double wk;
        if (row.key.find(hud::kArrows) != std::string_view::npos) {
            float a = ax0;
            if (row.key.starts_with(hud::kShift)) {
                draw(num::sat_cast<int32_t>(a), yk, hud::kShift, 0xFFCC00, 0.4f);
                a += text_width(hud::kShift, 0.4f);
            }
            const float z = static_cast<float>(R(14)), g = static_cast<float>(R(8));
            const float top = static_cast<float>(yk + num::round_sat<int64_t>(4.0 * s));
            using shapes::Direction;
            const Direction dirs[] = {Direction::Left, Direction::Up, Direction::Down, Direction::Right};
            for (int i = 0; i < 4; ++i)
                shapes::draw_aa_triangle(buf, width, height, dirs[i], a + static_cast<float>(i) * (z + g),
                                         top, z);
            // The prefix's width plus four triangles with three gaps: at scale 1 the triangles
            // take 4 * 22 - 8 = 80 pixels.
            wk = double(a - ax0) + std::ceil(double(4.0f * (z + g) - g));
        } else {
            draw(xl + R(55), yk, row.key, 0xFFCC00, 0.4f);
            wk = text_width(row.key, 0.4f);
        }
        draw(xl + R(55) + R(5) + num::sat_cast<int64_t>(wk), yk, "]", 0x60FFCC00, 0.4f);
        draw(xl + R(270), yk, row.action, 0xC0C0C0, 0.4f);
    }
    // 8. Footer.
    const int64_t yf = yl + Hl - R(45);
    constexpr std::string_view kFormat = "FORMAT: ";
    draw(xl + R(40), yf, kFormat, 0xFFCC00, 0.28f);
    const std::string_view label = hud_label.get(config.templates);
    draw(xl + R(40) + num::round_sat<int64_t>(text_width(kFormat, 0.28f)), yf, label, 0x12FF0E, 0.28f);
    primitives::fill_rect(buf, width, height, at(div_x), at(yf - R(10)), div_w, 1, 0x0AFFFFFF);
    // Made once: the version never changes while the program runs.
    static const std::string brand = fmt::format("ZOLT v{} // DIGITAL SENSOR", build_info::VERSION);
    const int64_t bw = num::sat_cast<int64_t>(text_width(brand, 0.28f));
    draw(xl + Wl - (bw + R(40)), yf, brand, 0x8072FF, 0.28f);
    // 9. Scanlines.
    hud::scanlines(buf, width, hud::geometry(hud_offset, scale, width, height),
                   config.hud.scanlines_intensity);
}

bool OverlayApp::hud_painted() const {
    // The negated comparison mirrors the early return in paint_hud, so both agree even if the
    // offset is not a number.
    return !finished && !blink && !(hud_offset <= hud::kNotPainted) && !hud_first_frame;
}

// The old panel area an older buffer still shows and no record covers: after
// still frames (whose records are only the slashes) the panel moves or goes.
std::optional<DamageRect> OverlayApp::hud_stale_area(uint32_t width, uint32_t height) const {
    // A full record already covers the previous rectangle, so only a partial one can leave an area
    // over.
    if (!hud_partial_record || !hud_prev_rect) return std::nullopt;
    if (hud_painted() && hud::geometry(hud_offset, scale, width, height).rect() == *hud_prev_rect)
        return std::nullopt;
    return hud_prev_rect;
}

// The early return pushes no damage and leaves the previous rectangle, the cache and running
// effects as they were.
void OverlayApp::paint_hud(std::span<uint32_t> buf, uint32_t width, uint32_t height, TimePoint t) {
    if (hud_offset <= hud::kNotPainted || hud_first_frame) return;
    const hud::Geometry g = hud::geometry(hud_offset, scale, width, height);
    const int32_t x = g.x, y = g.y, cw = g.cw(), ch = g.ch();
    const size_t W = g.w, H = g.h;
    const int64_t Wl = num::clamp_cast<int64_t>(W), Hl = num::clamp_cast<int64_t>(H);
    const bool visible = cw > 0 && ch > 0;
    const size_t ti = tile_index();

    // Content: from the cache when still, else drawn afresh.
    const bool cached = !hud_sliding && hud_cache_valid && hud_cache_tile == ti && hud_cache.size() == W * H;
    // Only the visible part is copied. The cache is laid out as the whole panel, so with x = -80
    // each row starts at its column 80. The test above compares just flags, tile and size: a
    // change of label, colors or position must clear hud_cache_valid to show up.
    if (cached) {
        for (int32_t r = g.y0; r < g.y1; ++r) {
            const size_t src = size_t(r - y) * W + size_t(int64_t{g.x0} - x);
            std::memcpy(buf.data() + size_t(r) * width + size_t(g.x0), hud_cache.data() + src,
                        size_t(cw) * sizeof(uint32_t));
        }
    } else {
        if (int64_t{x} + Wl > 0 && int64_t{y} + Hl > 0) draw_hud_content(buf, width, height, x, y, W, H);
        // A sliding panel is not cached, because the glass depends on what lies beneath its
        // position and changes as it moves.
        if (!hud_sliding && visible) {
            hud_cache.resize(W * H);
            for (int32_t r = g.y0; r < g.y1; ++r) {
                const size_t dst = size_t(r - y) * W + size_t(int64_t{g.x0} - x);
                primitives::copy_past_cache(hud_cache.data() + dst,
                                            buf.data() + size_t(r) * width + size_t(g.x0), size_t(cw));
            }
            hud_cache_valid = true;
            hud_cache_tile = ti;
        }
    }

    // Times before the creation count as 0; a negative count would turn into a huge unsigned
    // value.
    const uint64_t tms =
        t > hud_created
            ? uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(t - hud_created).count())
            : 0;
    const float slash_w = hud_renderer.measure_text_bounds("/", 1.0f, 1.0f).first * 0.4f;
    // Slashes: a red "///" whose strokes pulse in a wave.
    if (int64_t{x} + Wl > 0 && int64_t{y} + Hl > 0 && std::cmp_less(y, height) && std::cmp_less(x, width)) {
        // The wave runs at 4 radians a second, a cycle of about 1.6 s, and each stroke trails the
        // one before by 0.5 radians, or 125 ms. At time 0 the first stroke has strength 0.6 and
        // the second about 0.41.
        const double theta = double(tms) / 1000.0 * 4.0;
        for (int k = 0; k < 3; ++k) {
            const float dim = static_cast<float>(0.2 + 0.8 * (0.5 + 0.5 * std::sin(theta - 0.5 * k)));
            const int64_t sx =
                int64_t{x} + hud::scaled(40, scale) + num::round_sat<int64_t>(float(k) * slash_w);
            hud_renderer.draw_text_scaled(buf, width, height, num::clamp_cast<int32_t>(sx),
                                          num::clamp_cast<int32_t>(int64_t{y} + hud::scaled(30, scale)),
                                          "\x01/", 0xFF3B3B, std::nullopt, 0.4f, 1.0f, dim);
        }
    }

    // New effects start only while the panel slides or has just arrived; those already running
    // play out afterwards.
    const bool trigger = hud_sliding || hud_just_arrived;
    std::optional<DamageRect> expired;
    auto join = [](std::optional<DamageRect>& acc, const DamageRect& r) {
        acc = acc ? hud::union_of(*acc, r) : r;
    };
    auto ms_since = [t](TimePoint from) {
        return t > from ? uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(t - from).count())
                        : 0;
    };

    // Row-shift glitch.
    if (hud_glitch && ms_since(hud_glitch_start) >= hud_glitch_ms) {
        // The rows are recorded before the slices are dropped, because the screen still shows them
        // distorted and needs one more update there.
        for (const auto& s : *hud_glitch) join(expired, hud::band(g, s.row, s.height));
        hud_glitch.reset();
    }
    if (!hud_glitch && trigger) {
        if (auto st =
                hud::roll_glitch(tms, config.hud.heavy_glitch_chance, config.hud.light_glitch_chance, ch)) {
            hud_glitch = std::move(st->slices);
            hud_glitch_ms = st->ms;
            // Elapsed time is 0 on this frame, so the envelope is 0 and the first visible shift
            // comes later.
            hud_glitch_start = t;
        }
    }
    if (hud_glitch && cw >= 5 && visible) {
        const uint32_t e = static_cast<uint32_t>(ms_since(hud_glitch_start));
        const double env = hud::glitch_envelope(e, hud_glitch_ms);
        for (const auto& s : *hud_glitch) {
            const int32_t k = hud::glitch_shift(s, e, env);
            const int32_t ak = k < 0 ? -k : k;
            // A rotation must be shorter than the cw - 4 pixels it acts on, or its middle pointer
            // would leave the row.
            if (k == 0 || ak > 255 || ak >= cw - 4) continue;
            const size_t end = std::min(s.row + s.height, size_t(ch));
            for (size_t r = s.row; r < end; ++r) {
                // Two pixels at either side of the visible row stay in place. Pixels pushed out at
                // one end come back at the other: a shift of 6 puts the last 6 first.
                uint32_t* p = buf.data() + (size_t(g.y0) + r) * width + size_t(g.x0) + 2;
                const size_t n = size_t(cw - 4);
                if (k > 0)
                    std::rotate(p, p + (n - size_t(ak)), p + n);
                else
                    std::rotate(p, p + size_t(ak), p + n);
            }
        }
    }

    // Color fringe.
    if (hud_chroma && ms_since(hud_chroma_start) >= hud_chroma_ms) {
        for (const auto& s : *hud_chroma) join(expired, hud::band(g, s.row, s.height));
        hud_chroma.reset();
    }
    if (!hud_chroma && trigger) {
        if (auto st = hud::roll_chroma(tms, config.hud.chromatic_chance, ch)) {
            hud_chroma = std::move(st->slices);
            hud_chroma_ms = st->ms;
            hud_chroma_start = t;
        }
    }
    if (hud_chroma && visible) {
        const float e = t > hud_chroma_start
                            ? std::chrono::duration<float, std::milli>(t - hud_chroma_start).count()
                            : 0.0f;
        const size_t L = size_t(std::max(cw - 4, 0));
        // Slices may overlap; shared rows are then fringed again from the pixels the earlier slice
        // produced, and also from any rows shifted above.
        for (const auto& s : *hud_chroma) {
            const int32_t d = hud::chroma_distance(s, e, hud_chroma_ms);
            if (int64_t(L) <= 2 * int64_t{d}) continue;
            const size_t end = std::min(s.row + s.height, size_t(ch));
            for (size_t r = s.row; r < end; ++r)
                hud::fringe_row(buf.subspan((size_t(g.y0) + r) * width + size_t(g.x0) + 2, L), d);
        }
    }

    // Damage record: the whole panel unless it stood still, then the slashes and effects.
    const DamageRect P = g.rect();
    const std::optional<DamageRect> old = hud_prev_rect;
    hud_prev_rect = P;
    DamageRect rec;
    // Content copied from the cache at an unchanged place matches the last frame, so only the
    // slashes and effects need updating. The margin is 4 pixels on each side: a stroke width of
    // 5.5 gives 17 + 8 = 25 pixels.
    if (cached && old && *old == P) {
        const int32_t ink = num::ceil_sat<int32_t>(0.4 * double(hud_renderer.ink_height()));
        rec = DamageRect{num::clamp_cast<int32_t>(int64_t{x} + hud::scaled(40, scale) - 4),
                         num::clamp_cast<int32_t>(int64_t{y} + hud::scaled(30, scale) - 4),
                         size_t(std::max<int64_t>(num::ceil_sat<int64_t>(3.0 * double(slash_w)) + 8, 0)),
                         size_t(std::max<int64_t>(int64_t{ink} + 8, 0))};
        // Running slices move between frames, so their bands join the record. It is one rectangle,
        // so a slice near the bottom stretches it down from the slashes.
        if (hud_glitch)
            for (const auto& s : *hud_glitch) rec = hud::union_of(rec, hud::band(g, s.row, s.height));
        if (hud_chroma)
            for (const auto& s : *hud_chroma) rec = hud::union_of(rec, hud::band(g, s.row, s.height));
        if (expired) rec = hud::union_of(rec, *expired);
        hud_partial_record = true;
    } else {
        // Joining the old place gets the area the panel left repainted: a move from x = 100 to 120
        // at width 500 records 520 pixels from 100.
        rec = old ? hud::union_of(*old, P) : P;
        hud_partial_record = false;
    }
    damage.push(rec);
}

}  // namespace zolt::core::overlay
