/*
 * Gives each test a complete OverlayApp built from fixed inputs, so that results depend on the
 * test's own numbers and steps. A test adjusts a copy of the base configuration, builds a canvas
 * from computed pixels and passes both to make_app with a clock. The app reads time through a
 * function that shares its time point with that clock, so moving the clock between calls moves the
 * app's time too. Expected colors can be worked out again from the same pixel formula that filled
 * the tiles.
 */
#pragma once
// Shared pieces of the picker tests: a hand-driven clock, a small
// configuration, a two-monitor capture with distinct pixels, and the fonts.

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/overlay/overlay.hpp"

namespace zolt::test {

using core::overlay::TimePoint;

// A clock that moves only when the test says so.
struct ManualClock {
    // Copies of the clock share this one time point. It starts an hour past the epoch, so a time
    // read from it differs from a default TimePoint.
    std::shared_ptr<TimePoint> t = std::make_shared<TimePoint>(TimePoint{} + std::chrono::hours(1));
    core::overlay::NowFn fn() const {
        // The pointer is captured by value, so the function sees later advances and stays valid
        // even after the clock object is gone.
        return [p = t] { return *p; };
    }
    void advance_ms(int64_t ms) const { *t += std::chrono::milliseconds(ms); }
    void advance(std::chrono::nanoseconds d) const { *t += d; }
};

inline core::config::Config overlay_config() {
    core::config::Config c;
    auto& m = c.magnifier;
    m.aperture = 15;
    m.aim_size = 5;
    m.size = 141;
    m.offset_x = 40;
    m.offset_y = 0;
    m.jump_threshold = 20;
    m.show_aim = true;
    c.colors = {0x00E0E0E0, 0x00FF3B3B, 0x00101018, 0x00F0F0F0, 0x00303030};
    c.hud.show = false;
    c.hud.heavy_glitch_chance = 30;
    c.hud.light_glitch_chance = 50;
    c.hud.chromatic_chance = 40;
    c.hud.scanlines_intensity = 0.25f;
    c.hud.opacity = 0.85f;
    c.font.size = 20.0f;
    c.font.dim_zeros = 0.4f;
    c.font.padding_left = "  ";
    c.font.padding_right = "  ";
    c.physics.blur_radius = 14;
    c.physics.glass_opacity = 0.55f;
    c.physics.stiffness = 250.0;
    c.physics.damping = 28.0;
    c.physics.pop_effect = 1.0;
    c.physics.blink_effect = "converge";
    c.templates.selected = "html";
    c.templates.float_precision = 3;
    c.templates.deck_separator = " ";
    // "hsl" is listed here but has no copy entry below; the format selection test relies on that
    // gap.
    c.templates.keys = {"html", "rgb", "hsl"};
    c.templates.copy.entries.insert_or_assign("html", "#{R}{G}{B}");
    c.templates.copy.entries.insert_or_assign("rgb", "rgb({r}, {g}, {b})");
    c.templates.show.line_spacing = 1.5f;
    c.templates.show.entries.insert_or_assign("html", "#{R}{G}{B}");
    c.pick.enabled = true;
    // Zero turns the idle watchdog off, so tests can let the clock run without ending the session.
    c.system.auto_cancel = 0;
    return c;
}

// A pixel pattern that differs from pixel to pixel and from tile to tile.
inline uint32_t pattern(uint32_t tile, uint32_t x, uint32_t y) {
    // Packs red, green and blue as 0xRRGGBB, each cut to 8 bits. For tile 0 at (10, 3): red 70,
    // green 15 + 3 = 18, blue 9 * 3 = 27, giving 0x46121B.
    return ((x * 7 + tile * 90) & 0xFF) << 16 | ((y * 5 + x / 8 * 3) & 0xFF) << 8 | ((x ^ y) * 3 & 0xFF);
}

inline core::capture::MonitorTile make_tile(uint32_t index, uint32_t w, uint32_t h, double scale, int32_t x,
                                            int32_t y) {
    core::capture::MonitorTile t;
    t.width = w;
    t.height = h;
    t.pixels.resize(size_t(w) * h);
    for (uint32_t r = 0; r < h; ++r)
        for (uint32_t c = 0; c < w; ++c) t.pixels[size_t(r) * w + c] = pattern(index, c, r);
    t.scale = scale;
    t.x = x;
    t.y = y;
    // The logical size is the pixel size divided by the scale, with any fraction cut off: 200 x
    // 100 pixels at scale 2 become 100 x 50.
    t.logical_width = int32_t(w / scale);
    t.logical_height = int32_t(h / scale);
    t.name = "T" + std::to_string(index);
    return t;
}

// Tile 0: w x h at scale 1 at the origin; tile 1: half as many logical pixels at scale 2 to its right.
inline core::capture::PhysicalCanvas two_tiles(uint32_t w, uint32_t h) {
    core::capture::PhysicalCanvas c;
    c.tiles.push_back(make_tile(0, w, h, 1.0, 0, 0));
    c.tiles.push_back(make_tile(1, w / 2, h / 2, 2.0, int32_t(w), 0));
    return c;
}

// A file that cannot be opened gives an empty byte vector rather than an error.
inline core::overlay::FontBytes load_font(const char* path) {
    std::ifstream in(path, std::ios::binary);
    auto bytes = std::make_shared<std::vector<uint8_t>>((std::istreambuf_iterator<char>(in)),
                                                        std::istreambuf_iterator<char>());
    return bytes;
}

inline core::overlay::FontBytes mono_font() {
    // Read once per process on first use; later calls share the same bytes.
    static auto f = load_font("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf");
    return f;
}

// Configuration and canvas are taken by value, so a test can change and reuse its own after the
// call. Without fonts the app gets an empty byte vector.
inline core::overlay::OverlayApp make_app(const ManualClock& clock, core::config::Config cfg,
                                          core::capture::PhysicalCanvas canvas, double scale = 1.0,
                                          bool fonts = true) {
    auto font = fonts ? mono_font() : std::make_shared<const std::vector<uint8_t>>();
    return core::overlay::OverlayApp::create(std::move(canvas), std::move(cfg), font, font,
                                             "COMPOSITOR: WAYLAND", scale, clock.fn());
}

}  // namespace zolt::test
