// Paints chosen picker frames from a synthetic capture into PNG files, so a
// person can look at the magnifier, the help panel and the pick animations.
//
//   overlay_snapshot OUT_DIR [FONT_FILE]
//
// Not part of the product. The frames are fully determined by a hand-driven
// clock, so the same build writes the same files.

#include <fmt/format.h>
#include <png.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/overlay/overlay.hpp"
#include "core/overlay/overlay_fixture.hpp"
#include "core/terminal.hpp"

namespace {

using namespace zolt::core::overlay;
namespace fs = std::filesystem;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Writes the w x h region at (x, y) of a 0x00RRGGBB buffer as an RGB PNG.
bool write_png(const fs::path& path, const std::vector<uint32_t>& buf, uint32_t stride, uint32_t x,
               uint32_t y, uint32_t w, uint32_t h) {
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "wb"));
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, f.get());
    png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<png_byte> row(size_t(w) * 3);
    for (uint32_t r = 0; r < h; ++r) {
        for (uint32_t c = 0; c < w; ++c) {
            const uint32_t p = buf[size_t(y + r) * stride + x + c];
            row[c * 3] = png_byte(p >> 16);
            row[c * 3 + 1] = png_byte(p >> 8);
            row[c * 3 + 2] = png_byte(p);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// A desktop-like capture: a dusk gradient, a few flat windows and fine stripes.
zolt::core::capture::PhysicalCanvas desktop(uint32_t w, uint32_t h) {
    zolt::core::capture::MonitorTile t;
    t.width = w;
    t.height = h;
    t.logical_width = int32_t(w);
    t.logical_height = int32_t(h);
    t.pixels.resize(size_t(w) * h);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            uint32_t r = 30 + x * 120 / w, g = 40 + y * 90 / h, b = 110 + (x + y) * 100 / (w + h);
            if (x > 560 && x < 900 && y > 360 && y < 620) r = 230, g = 236, b = 240;  // a light window
            if (x > 600 && x < 860 && y > 400 && y < 420) r = 52, g = 120, b = 246;   // its title bar
            if (x > 620 && x < 840 && y > 440 && y < 600 && (y / 3) % 2 == 0)
                r = 40, g = 40, b = 40;                                             // text lines
            if (x > 700 && x < 740 && y > 150 && y < 190) r = 255, g = 128, b = 0;  // an icon
            t.pixels[size_t(y) * w + x] = r << 16 | g << 8 | b;
        }
    }
    zolt::core::capture::PhysicalCanvas c;
    c.tiles.push_back(std::move(t));
    return c;
}

struct Scene {
    zolt::test::ManualClock clock;
    OverlayApp app;
    std::vector<uint32_t> buf;
    Scene(zolt::core::config::Config cfg, zolt::core::overlay::FontBytes font)
        : app(OverlayApp::create(desktop(1000, 720), std::move(cfg), font, font, "COMPOSITOR: WAYLAND", 1.0,
                                 clock.fn())),
          buf(size_t(1000) * 720) {}
    void frames(int n, int64_t ms = 16) {
        for (int i = 0; i < n; ++i) {
            clock.advance_ms(ms);
            app.render(buf, 1000, 720);
        }
    }
    void point(double x, double y) {
        app.cursor = {x, y};
        app.pointer = {x, y};
        app.last_activity = app.now();
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: overlay_snapshot OUT_DIR [FONT_FILE]\n");
        return 2;
    }
    zolt::core::terminal::VERBOSITY = 1;
    const fs::path out = argv[1];
    fs::create_directories(out);
    auto font = argc > 2 ? zolt::test::load_font(argv[2]) : zolt::test::mono_font();
    bool ok = true;
    auto base = zolt::test::overlay_config();
    base.templates.show.entries.insert_or_assign("rgb", "rgb({r}, {g}, {b})");

    {  // Magnifier over the window's title bar, with the aim box and code text.
        Scene s(base, font);
        s.point(640, 410);
        s.frames(60);
        ok &= write_png(out / "magnifier.png", s.buf, 1000, 600, 320, 340, 180);
    }
    {  // Fine grid lines, digital rain at the left edge, a deck of three and a satellite mark.
        auto cfg = base;
        cfg.magnifier.aperture = 7;
        cfg.templates.selected = "rgb";
        Scene s(cfg, font);
        s.point(2, 300);
        for (int i = 0; i < 3; ++i) s.app.handle_action(action::Pick{true});
        s.frames(60);
        s.app.handle_action(action::Nudge{0, 1});
        s.frames(1);
        ok &= write_png(out / "grid_rain_deck.png", s.buf, 1000, 0, 200, 360, 220);
    }
    {  // The help panel, settled, at scale 1.
        auto cfg = base;
        cfg.hud.show = true;
        cfg.hud.heavy_glitch_chance = cfg.hud.light_glitch_chance = cfg.hud.chromatic_chance = 0;
        Scene s(cfg, font);
        s.point(900, 650);
        s.frames(3);
        ok &= write_png(out / "help_panel.png", s.buf, 1000, 110, 122, 520, 548);
    }
    {  // The help panel sliding in, with the glitch and fringe running.
        auto cfg = base;
        cfg.hud.show = false;
        cfg.hud.heavy_glitch_chance = cfg.hud.chromatic_chance = 100;
        Scene s(cfg, font);
        s.point(900, 650);
        s.frames(2);
        s.app.handle_action(action::ToggleHud{});
        s.frames(8);
        ok &= write_png(out / "help_panel_sliding.png", s.buf, 1000, 0, 122, 640, 548);
    }
    for (const char* style : {"converge", "fireflies"}) {  // Pick animations, a third of the way.
        auto cfg = base;
        cfg.physics.blink_effect = style;
        Scene s(cfg, font);
        s.point(300, 500);
        s.frames(40);
        for (int i = 0; i < 4; ++i) {
            s.point(300 + i * 60, 500 - i * 20);
            s.frames(1);
            s.app.handle_action(action::Pick{i < 3});
        }
        s.point(260, 560);
        s.frames(15, 16);
        ok &= write_png(out / fmt::format("pick_{}.png", style), s.buf, 1000, 180, 380, 320, 240);
    }
    if (!ok) {
        std::fprintf(stderr, "overlay_snapshot: could not write the PNG files in %s\n", out.c_str());
        return 1;
    }
    return 0;
}
