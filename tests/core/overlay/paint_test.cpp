// The frame painter: full copies and repairs, and what each layer puts where.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "core/overlay/hud.hpp"
#include "core/overlay/overlay.hpp"
#include "core/overlay/overlay_fixture.hpp"

namespace {

using namespace zolt::core::overlay;
using zolt::test::make_app;
using zolt::test::ManualClock;
using zolt::test::overlay_config;
using zolt::test::pattern;
using zolt::test::two_tiles;

// A stand-in for a connector: one surface per tile, each with its own
// rotating buffers and its own damage history, swapped around every paint.
struct Surface {
    std::vector<std::vector<uint32_t>> buffers;
    size_t next = 0;
    std::vector<DamageRect> history;
};

struct Driver {
    OverlayApp& app;
    std::vector<Surface> surfaces;
    size_t focused = 0;

    Driver(OverlayApp& a, size_t nbuf) : app(a) {
        for (const auto& t : app.canvas.tiles) {
            Surface s;
            for (size_t i = 0; i < nbuf; ++i) s.buffers.emplace_back(size_t(t.width) * t.height, 0xDEADBEEF);
            surfaces.push_back(std::move(s));
        }
    }

    void focus(size_t tile) {
        if (tile == focused) return;
        // The connector repaints the output the pointer left with the plain capture.
        app.forget_tile(focused);
        focused = tile;
        app.canvas.active = tile;
        app.tile_size = {app.canvas.tiles[tile].width, app.canvas.tiles[tile].height};
        app.restart_magnifier();
    }

    // Renders into the surface's next buffer; returns that buffer and the result.
    std::pair<const std::vector<uint32_t>*, bool> frame(bool force_full) {
        Surface& s = surfaces[focused];
        auto& buf = s.buffers[s.next];
        s.next = (s.next + 1) % s.buffers.size();
        if (force_full) app.buffer_tiles.clear();
        app.damage.swap(s.history);
        const bool r = app.render(buf, app.tile_size.first, app.tile_size.second);
        app.damage.swap(s.history);
        return {&buf, r};
    }
};

void move_pointer(OverlayApp& app, double x, double y) {
    app.cursor = {x, y};
    app.pointer = {x, y};
    app.last_activity = app.now();
    app.needs_redraw = true;
}

size_t first_difference(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    return size_t(std::mismatch(a.begin(), a.end(), b.begin()).first - a.begin());
}

// Every repaired frame must equal a full paint of the same state, whatever
// sequence of actions, pointer moves, monitor switches and frames led there.
TEST(OverlayPaint, RepairedFramesEqualFullPaints) {
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        std::mt19937 rng(seed);
        auto pick = [&rng](int n) { return int(rng() % uint32_t(n)); };
        ManualClock clock;
        auto cfg = overlay_config();
        cfg.hud.show = seed % 3 != 0;
        cfg.hud.heavy_glitch_chance = 40;
        cfg.hud.light_glitch_chance = 60;
        cfg.hud.chromatic_chance = 70;
        cfg.magnifier.size = 61;
        cfg.physics.blink_effect = seed % 3 == 0 ? "fireflies" : "converge";
        cfg.system.auto_cancel = seed == 4 ? 3 : 0;
        const auto canvas = two_tiles(720, 680);
        // At half scale the help panel and its pointer zone leave most of the
        // tile free, so the panel also stands still and moves off again.
        const double scale = seed % 4 == 1 ? 1.0 : 0.5;
        auto a = make_app(clock, cfg, canvas, scale);
        auto b = make_app(clock, cfg, canvas, scale);
        Driver da(a, 2 + seed % 2), db(b, 1);
        size_t repaired = 0;

        for (int step = 0; step < 220 && !a.finished; ++step) {
            // The same input goes to both pickers.
            const int op = pick(20);
            const double x = pick(760) - 20, y = pick(720) - 20;
            const int32_t d = pick(3) - 1, e = pick(3) - 1;
            const size_t digit = size_t(pick(3) + 1);
            for (auto* p : {&da, &db}) {
                OverlayApp& app = p->app;
                if (op < 7) {
                    move_pointer(app, x, y);
                } else if (op == 7) {
                    app.cursor.reset();
                    app.pointer.reset();
                } else if (op == 8) {
                    p->focus(1 - p->focused);
                    move_pointer(app, x / 2, y / 2);
                } else if (op == 9) {
                    app.handle_action(action::Nudge{d, e});
                } else if (op == 10) {
                    app.handle_action(action::Jump{d, e});
                } else if (op == 11) {
                    app.handle_action(action::StopRepeat{d, e});
                } else if (op == 12) {
                    app.handle_action(action::AdjustAperture{d});
                } else if (op == 13) {
                    app.handle_action(action::AdjustSize{d});
                } else if (op == 14) {
                    app.handle_action(action::AdjustFontSize{d});
                } else if (op == 15) {
                    app.handle_action(action::AdjustAim{d});
                } else if (op == 16) {
                    app.handle_action(action::SelectFormat{digit});
                } else if (op == 17) {
                    app.handle_action(action::ToggleHud{});
                } else if (op == 18) {
                    app.handle_action(action::Pick{true});
                } else if (step > 180) {
                    app.handle_action(action::Pick{false});
                }
            }
            const int64_t dt = pick(10) == 0 ? 150 + pick(400) : 1 + pick(40);
            const int frames = 1 + pick(3);
            for (int f = 0; f < frames; ++f) {
                clock.advance_ms(dt);
                auto [abuf, arepair] = da.frame(false);
                auto [bbuf, brepair] = db.frame(true);
                EXPECT_FALSE(brepair);
                repaired += arepair ? 1 : 0;
                ASSERT_EQ(abuf->size(), bbuf->size());
                const size_t at = first_difference(*abuf, *bbuf);
                ASSERT_EQ(at, abuf->size())
                    << "seed " << seed << " step " << step << " op " << op << " repair " << arepair << " at ("
                    << at % a.tile_size.first << ", " << at / a.tile_size.first << ") hud " << a.hud_offset
                    << " sliding " << a.hud_sliding << " cursor " << (a.cursor ? a.cursor->first : -1) << ","
                    << (a.cursor ? a.cursor->second : -1) << " surface " << da.focused << " frame " << f
                    << " blink " << bool(a.blink) << " glitch " << bool(a.hud_glitch) << " chroma "
                    << bool(a.hud_chroma) << " cache " << a.hud_cache_valid;
                EXPECT_LE(da.surfaces[da.focused].history.size(), 11u);
                EXPECT_EQ(a.needs_redraw, b.needs_redraw);
            }
        }
        EXPECT_GT(repaired, 20u) << "seed " << seed;
    }
}

// The fireflies farewell repairs the previous frame's path band by band as it
// paints: every repaired frame must still equal a full paint, with dots wider
// than the buffer, more of them than go over the rows together, and a cursor
// that keeps moving (so that the path and its record change every frame).
TEST(OverlayPaint, FirefliesRepairedFramesEqualFullPaints) {
    for (const float size : {41.0f, 301.0f}) {
        ManualClock clock;
        auto cfg = overlay_config();
        cfg.hud.show = false;
        const auto canvas = two_tiles(401, 333);
        auto a = make_app(clock, cfg, canvas, 1.0);
        auto b = make_app(clock, cfg, canvas, 1.0);
        Driver da(a, 2), db(b, 1);
        for (auto* p : {&da, &db}) {
            move_pointer(p->app, 200.5, 160.25);
            p->frame(p == &db);
        }
        BlinkAnimation anim;
        for (uint32_t i = 0; i < 11; ++i)
            anim.squares.push_back({(0x21u + i * 0x13u) << 16 | (0xE0u - i * 0x11u) << 8 | (i * 0x35u & 0xFF),
                                    static_cast<float>(i) * 0.021f});
        anim.start = a.now();
        anim.centre = {187.3f, 171.6f};
        anim.size = size;
        anim.per_square = 0.5f;
        anim.total = 0.71f;
        anim.style = BlinkStyle::Fireflies;
        a.blink = anim;
        b.blink = anim;
        size_t repaired = 0;
        for (int f = 0; f < 50 && a.blink; ++f) {
            clock.advance_ms(16);
            const double x = 390.0 - f * 9.3, y = 20.0 + f * 6.1;
            move_pointer(a, x, y);
            move_pointer(b, x, y);
            auto [abuf, arepair] = da.frame(false);
            auto [bbuf, brepair] = db.frame(true);
            EXPECT_FALSE(brepair);
            repaired += arepair ? 1 : 0;
            const size_t at = first_difference(*abuf, *bbuf);
            ASSERT_EQ(at, abuf->size())
                << "size " << size << " frame " << f << " at (" << at % 401 << ", " << at / 401 << ")";
        }
        EXPECT_GT(repaired, 30u) << size;
    }
}

struct Painted {
    ManualClock clock;
    OverlayApp app;
    std::vector<uint32_t> buf;
    Painted(zolt::core::config::Config cfg, zolt::core::capture::PhysicalCanvas canvas, bool fonts = false)
        : app(make_app(clock, std::move(cfg), std::move(canvas), 1.0, fonts)),
          buf(size_t(app.tile_size.first) * app.tile_size.second) {}
    bool frame(int64_t ms = 16) {
        clock.advance_ms(ms);
        return app.render(buf, app.tile_size.first, app.tile_size.second);
    }
    uint32_t at(uint32_t x, uint32_t y) const { return buf[size_t(y) * app.tile_size.first + x]; }
};

TEST(OverlayPaint, FullFrameThenRepair) {
    Painted p(overlay_config(), two_tiles(300, 200));
    move_pointer(p.app, 50, 100);
    EXPECT_FALSE(p.frame());
    ASSERT_FALSE(p.app.damage.empty());
    const DamageRect first = p.app.damage.items().back();
    move_pointer(p.app, 60, 100);
    EXPECT_TRUE(p.frame());
    // The previous frame's rectangle was restored: nothing of the old box
    // survives outside the new one (the box moved 10 px right).
    const DamageRect now = p.app.damage.items().back();
    ASSERT_LT(first.x, now.x);
    EXPECT_EQ(p.at(uint32_t(first.x), uint32_t(first.y + 5)),
              pattern(0, uint32_t(first.x), uint32_t(first.y + 5)));
    // Zero-sized frames paint nothing.
    EXPECT_FALSE(p.app.render(p.buf, 0, 10));
}

// A buffer remembers which tile it shows: when the connector hands it in for
// another tile, it is painted whole, not repaired over the old picture.
TEST(OverlayPaint, BufferOfAnotherTileIsPaintedWhole) {
    Painted p(overlay_config(), two_tiles(300, 200));
    move_pointer(p.app, 50, 100);
    EXPECT_FALSE(p.frame());
    move_pointer(p.app, 60, 100);
    EXPECT_TRUE(p.frame());
    ASSERT_EQ(p.at(5, 5), pattern(0, 5, 5));
    p.app.canvas.active = 1;
    move_pointer(p.app, 20, 10);
    EXPECT_FALSE(p.frame());
    // The smaller tile is copied word for word from the start of the buffer.
    const auto& tile1 = p.app.canvas.tiles[1].pixels;
    for (size_t k : {size_t{5}, size_t{95 * 150 + 5}, tile1.size() - 1}) EXPECT_EQ(p.buf[k], tile1[k]) << k;
    EXPECT_EQ(p.buf.back(), 0xFF000000u);  // past the smaller tile
}

TEST(OverlayPaint, TileSmallerThanTheBuffer) {
    ManualClock clock;
    auto canvas = two_tiles(40, 30);
    auto app = make_app(clock, overlay_config(), canvas, 1.0, false);
    std::vector<uint32_t> buf(60 * 40, 0x12345678);
    move_pointer(app, 5, 5);
    EXPECT_FALSE(app.render(buf, 60, 40));
    EXPECT_EQ(buf[40 * 30 - 1 - 400], canvas.tiles[0].pixels[40 * 30 - 1 - 400]);  // copied word for word
    EXPECT_EQ(buf[40 * 30], 0xFF000000u);
    EXPECT_EQ(buf.back(), 0xFF000000u);
    // Repairs restore the part past the tile to the same fill.
    for (int i = 0; i < 5; ++i) {
        move_pointer(app, 5 + i * 7, 5 + i * 4);
        clock.advance_ms(16);
        EXPECT_TRUE(app.render(buf, 60, 40));
    }
    app.cursor.reset();
    clock.advance_ms(16);
    app.render(buf, 60, 40);  // resets, empties the queue
    for (size_t i = 40 * 30; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xFF000000u) << i;
}

// The code text's glass is made from the tile, which must span the whole
// buffer; over a smaller tile it is the plain tint, as the help panel's is,
// instead of a blur of whatever lies past the tile's end.
TEST(OverlayPaint, CodeTextGlassOverASmallerTileIsThePlainTint) {
    ManualClock clock;
    auto cfg = overlay_config();
    cfg.magnifier.size = 61;
    auto app = make_app(clock, cfg, two_tiles(300, 200), 1.0);
    std::vector<uint32_t> buf(400 * 260, 0x12345678);
    move_pointer(app, 60, 60);
    for (int i = 0; i < 30; ++i) {  // the magnifier's spring settles
        clock.advance_ms(16);
        app.render(buf, 400, 260);
    }
    const auto tint = static_cast<size_t>(std::count(buf.begin(), buf.end(), cfg.colors.background));
    EXPECT_GT(tint, 1000u);
}

TEST(OverlayPaint, SatelliteCursorMarksTheAimPoint) {
    auto cfg = overlay_config();
    cfg.magnifier.offset_x = 100;  // keep the box away from the mark
    cfg.physics.pop_effect = 0.0;
    Painted p(cfg, two_tiles(400, 200));
    move_pointer(p.app, 50, 50);
    p.app.cursor = {80, 60};  // nudged away by more than 10 px
    for (int i = 0; i < 60; ++i) p.frame();
    EXPECT_EQ(p.at(80, 60), pattern(0, 80, 60) ^ 0xFFFFFF);
    EXPECT_EQ(p.at(70, 50), pattern(0, 70, 50));  // corner pixel inverted twice
    EXPECT_EQ(p.at(71, 50), pattern(0, 71, 50) ^ 0xFFFFFF);
    EXPECT_EQ(p.at(90, 67), pattern(0, 90, 67) ^ 0xFFFFFF);
    EXPECT_EQ(p.at(80, 50), pattern(0, 80, 50));
    ASSERT_GE(p.app.damage.size(), 2u);
    EXPECT_EQ(p.app.damage[p.app.damage.size() - 2], (DamageRect{67, 47, 26, 26}));
    // Within 10 px of the pointer: no mark.
    p.app.cursor = {55, 55};
    p.frame();
    EXPECT_EQ(p.at(80, 60), pattern(0, 80, 60));
    EXPECT_EQ(p.at(55, 55), pattern(0, 55, 55));
}

TEST(OverlayPaint, MagnifierGridFrameAndDeck) {
    auto cfg = overlay_config();
    cfg.physics.pop_effect = 0.0;
    cfg.font.size = 0;
    cfg.magnifier.size = 141;
    cfg.magnifier.aperture = 15;  // zoom 9.4: no grid lines
    cfg.magnifier.show_aim = false;
    Painted p(cfg, two_tiles(400, 300));
    move_pointer(p.app, 100, 230);  // near the bottom: the box ends at 300
    for (int i = 0; i < 3; ++i) p.app.handle_action(action::Pick{true});
    for (int i = 0; i < 40; ++i) p.frame();
    // Box: top pushed up to 300 - 143 = 157, left = 140.
    EXPECT_EQ(p.at(140, 157), cfg.colors.frame);
    EXPECT_EQ(p.at(282, 299), cfg.colors.frame);
    // Cell (0, 0) shows source pixel (100 - 7, 230 - 7) over columns 141..149
    // (round(141 + 9.4) = 150 starts the next cell) and rows 158..166.
    EXPECT_EQ(p.at(141, 158), pattern(0, 93, 223));
    EXPECT_EQ(p.at(149, 166), pattern(0, 93, 223));
    EXPECT_EQ(p.at(150, 158), pattern(0, 94, 223));
    EXPECT_EQ(p.at(141, 167), pattern(0, 93, 224));
    // Deck of three above the box (no room below): needed 46 of 143, centred.
    const int32_t deck_x = 140 + (143 - 46) / 2, deck_y = 157 - 16;
    const uint32_t c = p.app.picks[0].rgb();
    EXPECT_EQ(p.at(uint32_t(deck_x), uint32_t(deck_y)), cfg.colors.frame);
    EXPECT_EQ(p.at(uint32_t(deck_x + 1), uint32_t(deck_y + 1)), c);
    EXPECT_EQ(p.at(uint32_t(deck_x + 16 + 1), uint32_t(deck_y + 1)), p.app.picks[1].rgb());
    // The frame's record covers the box and the deck.
    EXPECT_EQ(p.app.damage.items().back(), (DamageRect{140, deck_y, 143, 159}));
}

TEST(OverlayPaint, GridLinesAndRainBeyondTheDesktop) {
    auto cfg = overlay_config();
    cfg.physics.pop_effect = 0.0;
    cfg.font.size = 0;
    cfg.magnifier.aperture = 5;  // zoom 28.2: grid lines
    cfg.magnifier.show_aim = false;
    Painted p(cfg, two_tiles(400, 300));
    move_pointer(p.app, 0, 150);
    for (int i = 0; i < 40; ++i) p.frame();
    // Columns -2 and -1 lie left of every monitor: rain, which keeps frames coming.
    EXPECT_TRUE(p.app.needs_redraw);
    // Cell (2, 2) is the cursor's own pixel, outlined in the grid color.
    const int32_t x = 40, y = 150 - 71;
    const int32_t left = int32_t(std::lround(2 * 28.2 + x + 1)), top = int32_t(std::lround(2 * 28.2 + y + 1));
    EXPECT_EQ(p.at(uint32_t(left), uint32_t(top)), cfg.colors.grid);
    EXPECT_EQ(p.at(uint32_t(left + 3), uint32_t(top + 3)), pattern(0, 0, 150));
}

TEST(OverlayPaint, ZoomGridMatchesACellByCellPainting) {
    // Hand-made layouts, also partly outside the buffer, against the grid
    // painted cell by cell: each cell filled with its source pixel, then
    // outlined when the zoom exceeds 20.
    struct Case {
        uint32_t aperture;
        size_t size;
        int32_t x, y;
        double zoom_factor = 1.0;  // a grid smaller or larger than the cleared inside
    };
    const Case cases[] = {
        {15, 141, 20, 30},    {15, 141, -60, -45},    {15, 141, 330, 230},     {5, 141, 10, 10},
        {5, 141, -100, 250},  {3, 101, 350, -40},     {9, 9, 40, 40},          {7, 61, 0, 0},
        {61, 61, 100, 100},   {1, 25, 60, 60},        {11, 233, 200, 120},     {15, 9, 50, 50},
        {15, 9, -3, -3},      {15, 141, 20, 30, 0.8}, {5, 141, -60, 200, 0.7}, {15, 141, 330, 230, 1.1},
        {7, 61, 40, 40, 1.3},
    };
    const uint32_t W = 400, H = 300;
    const double cx = 200, cy = 150;  // every source pixel lies on tile 0
    for (const auto& c : cases) {
        auto cfg = overlay_config();
        cfg.magnifier.aperture = c.aperture;
        cfg.magnifier.show_aim = false;
        ManualClock clock;
        auto app = make_app(clock, cfg, two_tiles(W, H), 1.0, false);
        app.cursor = {cx, cy};
        app.hud_offset = -700.0;
        app.frame_color = 0x00ABCDEF;
        MagnifierLayout l;
        l.size = c.size;
        l.box_width = l.box_height = c.size + 2;
        l.total_width = c.size + 2;
        l.zoom = double(c.size) / double(c.aperture) * c.zoom_factor;
        l.x = c.x;
        l.y = c.y;
        app.layout = l;
        std::vector<uint32_t> buf(size_t(W) * H);
        app.paint(buf, W, H);

        std::vector<uint32_t> want(app.canvas.tiles[0].pixels.begin(), app.canvas.tiles[0].pixels.end());
        auto put = [&](int64_t px, int64_t py, uint32_t v) {
            if (px >= 0 && py >= 0 && px < W && py < H) want[size_t(py) * W + size_t(px)] = v;
        };
        const int64_t S = int64_t(c.size);
        for (int64_t i = 0; i < S + 2; ++i) {
            put(c.x + i, c.y, app.frame_color);
            put(c.x + i, c.y + S + 1, app.frame_color);
            put(c.x, c.y + i, app.frame_color);
            put(c.x + S + 1, c.y + i, app.frame_color);
        }
        for (int64_t py = c.y + 1; py <= c.y + S; ++py)
            for (int64_t px = c.x + 1; px <= c.x + S; ++px) put(px, py, 0);
        const double z = l.zoom;
        const int64_t h = c.aperture / 2;
        const auto edge = [z](int64_t i, int64_t origin) {
            return int64_t(std::round(double(i) * z + origin + 1));
        };
        for (int64_t i = 0; i < c.aperture; ++i) {
            const int64_t top = edge(i, c.y), bottom = std::max(edge(i + 1, c.y), top + 1);
            for (int64_t j = 0; j < c.aperture; ++j) {
                const int64_t left = edge(j, c.x), right = std::max(edge(j + 1, c.x), left + 1);
                const uint32_t color = pattern(0, uint32_t(cx - h + j), uint32_t(cy - h + i));
                for (int64_t py = top; py < bottom; ++py)
                    for (int64_t px = left; px < right; ++px) {
                        const bool rim = py == top || py == bottom - 1 || px == left || px == right - 1;
                        put(px, py, z > 20.0 && rim ? cfg.colors.grid : color);
                    }
            }
        }
        const size_t at = first_difference(buf, want);
        EXPECT_EQ(at, buf.size()) << "aperture " << c.aperture << " size " << c.size << " at " << c.x << ","
                                  << c.y << " zoom " << l.zoom << ": pixel " << at % W << "," << at / W;
    }
}

TEST(OverlayPaint, CodeTextTallerThanTheGridIsLeftOut) {
    auto cfg = overlay_config();
    cfg.physics.pop_effect = 0.0;
    cfg.magnifier.size = 15;
    cfg.magnifier.aperture = 15;
    cfg.font.size = 120;  // a configured size is kept until the first font-size action
    Painted p(cfg, two_tiles(1400, 400), true);
    move_pointer(p.app, 100, 200);
    for (int i = 0; i < 40; ++i) p.frame();
    const DamageRect r = p.app.damage.items().back();
    EXPECT_EQ(r.x, 140);
    EXPECT_EQ(r.height, 17u);
    EXPECT_GT(r.width, 17u + 40u);  // the record still counts the panel's width
    // Right of the grid the capture shows through: no outline, glass or text.
    for (uint32_t x = 157; x < uint32_t(r.x) + r.width; ++x)
        for (uint32_t y = uint32_t(r.y); y < uint32_t(r.y) + r.height; ++y)
            ASSERT_EQ(p.at(x, y), pattern(0, x, y)) << x << "," << y;
}

TEST(OverlayPaint, FinishedShowsThePlainCapture) {
    Painted p(overlay_config(), two_tiles(300, 200));
    move_pointer(p.app, 50, 100);
    p.frame();
    p.app.finished = true;
    p.app.damage.clear();
    p.app.buffer_tiles.clear();
    p.frame();
    EXPECT_TRUE(p.app.damage.empty());
    EXPECT_TRUE(std::equal(p.buf.begin(), p.buf.end(), p.app.canvas.tiles[0].pixels.begin()));
}

TEST(OverlayPaint, PointerLeavingResetsOnce) {
    Painted p(overlay_config(), two_tiles(300, 200));
    move_pointer(p.app, 50, 100);
    p.frame();
    EXPECT_TRUE(p.frame());
    p.app.cursor.reset();
    p.frame();
    EXPECT_FALSE(p.app.magnifier.size);
    EXPECT_TRUE(p.app.damage.empty());
    EXPECT_FALSE(p.app.last_frame);
    move_pointer(p.app, 60, 100);
    EXPECT_FALSE(p.frame());  // the queue is empty: a full copy
}

TEST(OverlayPaint, HelpPanelGeometryAtScaleOne) {
    auto cfg = overlay_config();
    cfg.hud.show = true;
    cfg.hud.scanlines_intensity = 0.0f;
    cfg.hud.heavy_glitch_chance = cfg.hud.light_glitch_chance = cfg.hud.chromatic_chance = 0;
    Painted p(cfg, two_tiles(1000, 800), true);
    move_pointer(p.app, 900, 700);
    p.frame();
    ASSERT_EQ(p.app.hud_offset, 0.0);
    // Top bar: rows 132 and 133, columns 120 to 619.
    for (uint32_t x : {120u, 300u, 619u}) {
        EXPECT_EQ(p.at(x, 132), 0xFF3B3Bu) << x;
        EXPECT_EQ(p.at(x, 133), 0xFF3B3Bu) << x;
    }
    EXPECT_EQ(p.at(620, 133), pattern(0, 620, 133));
    EXPECT_EQ(p.at(119, 133), pattern(0, 119, 133));
    // Outline's bottom row at 659, written as is.
    EXPECT_EQ(p.at(300, 659), 0x1AFFFFFFu);
    EXPECT_EQ(p.at(619, 400), 0x1AFFFFFFu);
    EXPECT_EQ(p.at(300, 660), pattern(0, 300, 660));
    // Divider at 132 + 60 over columns 160 .. 579.
    EXPECT_EQ(p.at(160, 192), 0x15FFFFFFu);
    EXPECT_EQ(p.at(579, 192), 0x15FFFFFFu);
    EXPECT_NE(p.at(580, 192), 0x15FFFFFFu);
    // The footer's rule 10 px above the footer line at 660 - 45.
    EXPECT_EQ(p.at(300, 605), 0x0AFFFFFFu);
    // First paint of the panel records it whole.
    EXPECT_EQ(p.app.damage.items().back(), (DamageRect{120, 132, 500, 528}));
}

TEST(OverlayPaint, StillPanelRecordsOnlyTheSlashes) {
    auto cfg = overlay_config();
    cfg.hud.show = true;
    cfg.hud.heavy_glitch_chance = cfg.hud.light_glitch_chance = cfg.hud.chromatic_chance = 0;
    zolt::core::capture::PhysicalCanvas canvas;
    canvas.tiles.push_back(zolt::test::make_tile(0, 1000, 800, 1.0, 0, 0));
    canvas.tiles.push_back(zolt::test::make_tile(1, 1000, 800, 1.0, 1000, 0));
    Painted p(cfg, canvas, true);
    move_pointer(p.app, 900, 700);
    p.frame();
    const DamageRect full{120, 132, 500, 528};
    EXPECT_EQ(p.app.damage.items().back(), full);
    p.frame();
    const DamageRect slash = p.app.damage.items().back();
    EXPECT_EQ(slash.x, 120 + 40 - 4);
    EXPECT_EQ(slash.y, 132 + 30 - 4);
    EXPECT_LT(slash.width, 60u);
    // On another monitor the cached glass would show the wrong pixels: drawn afresh.
    p.app.canvas.active = 1;
    p.frame();
    EXPECT_EQ(p.app.damage.items().back(), full);
    EXPECT_EQ(p.app.hud_cache_tile, 1u);
    // A format change redraws it once in full.
    p.frame();
    p.app.handle_action(action::SelectFormat{2});
    p.frame();
    EXPECT_EQ(p.app.damage.items().back(), full);
}

TEST(OverlayPaint, ScaleChangeRepaintsEverything) {
    auto cfg = overlay_config();
    cfg.hud.show = true;
    Painted p(cfg, two_tiles(1000, 800), true);
    move_pointer(p.app, 900, 700);
    p.frame();
    ASSERT_TRUE(p.app.hud_cache_valid);
    p.app.apply_scale(2.0);
    EXPECT_FLOAT_EQ(p.app.hud_renderer.size(), 104.0f);
    EXPECT_FALSE(p.app.hud_cache_valid);
    EXPECT_TRUE(std::all_of(p.app.buffer_tiles.begin(), p.app.buffer_tiles.end(), [](const auto& e) {
        return e.second == zolt::core::overlay::OverlayApp::NO_TILE;
    }));
    EXPECT_FALSE(p.frame());
    // The panel now spans 1000 x 1056 from row 264 (sliding away: the pointer
    // lies in its doubled zone).
    ASSERT_TRUE(p.app.hud_prev_rect);
    EXPECT_EQ(p.app.hud_prev_rect->y, 264);
    EXPECT_EQ(p.app.hud_prev_rect->width, 1000u);
    EXPECT_EQ(p.app.hud_prev_rect->height, 1056u);
}

TEST(HelpPanel, FormatLabelFollowsTheFormatAndItsOwnLabel) {
    auto cfg = overlay_config();
    cfg.templates.copy.entries.insert_or_assign("html", "#{R}{G}{B}");
    cfg.templates.copy.entries.insert_or_assign("straße", "{r}");
    hud::FormatLabel label;
    cfg.templates.selected = "html";
    EXPECT_EQ(label.get(cfg.templates), "HTML");
    // Full Unicode upper-casing: the sharp s becomes two letters.
    cfg.templates.selected = "straße";
    EXPECT_EQ(label.get(cfg.templates), "STRASSE");
    // The format's own label replaces the key, and a changed label is noticed
    // though the format stays the same.
    cfg.templates.meta.insert_or_assign("straße", zolt::core::config::FormatMeta{"Weg", std::nullopt});
    EXPECT_EQ(label.get(cfg.templates), "WEG");
    cfg.templates.meta.insert_or_assign("straße", zolt::core::config::FormatMeta{"Gasse", std::nullopt});
    EXPECT_EQ(label.get(cfg.templates), "GASSE");
    cfg.templates.meta.erase("straße");
    EXPECT_EQ(label.get(cfg.templates), "STRASSE");
    cfg.templates.selected = "html";
    EXPECT_EQ(label.get(cfg.templates), "HTML");
}

TEST(HelpPanel, GlitchEnvelopeUsesAFractionalPhase) {
    EXPECT_DOUBLE_EQ(hud::glitch_envelope(0, 400), 0.0);
    EXPECT_DOUBLE_EQ(hud::glitch_envelope(200, 400), 1.0);
    EXPECT_DOUBLE_EQ(hud::glitch_envelope(30, 400), 0.5);  // p = 0.075, u = 0.5
    EXPECT_DOUBLE_EQ(hud::glitch_envelope(400, 400), 0.0);
}

TEST(HelpPanel, EffectRollsStayInTheirRanges) {
    EXPECT_FALSE(hud::roll_glitch(1234, 0, 0, 100));
    EXPECT_FALSE(hud::roll_chroma(1234, 0, 100));
    for (uint64_t t = 0; t < 300; ++t) {
        auto heavy = hud::roll_glitch(t, 100, 0, 50);
        ASSERT_TRUE(heavy);
        EXPECT_GE(heavy->slices.size(), 1u);
        EXPECT_LE(heavy->slices.size(), 3u);
        EXPECT_GE(heavy->ms, 150u);
        EXPECT_LT(heavy->ms, 550u);
        for (const auto& s : heavy->slices) {
            EXPECT_GE(s.height, 10u);
            EXPECT_LT(s.height, 40u);
            EXPECT_LT(s.row, 50u);
            EXPECT_GE(std::abs(s.dx), 5);
            EXPECT_LT(std::abs(s.dx), 25);
        }
        auto light = hud::roll_glitch(t, 0, 100, 0);
        ASSERT_TRUE(light);
        ASSERT_EQ(light->slices.size(), 1u);
        EXPECT_EQ(light->slices[0].row, 0u);  // an empty visible part counts as one row
        EXPECT_GE(light->slices[0].height, 4u);
        EXPECT_LT(light->slices[0].height, 19u);
        EXPECT_LE(std::abs(light->slices[0].dx), 5);
        auto chroma = hud::roll_chroma(t, 100, 80);
        ASSERT_TRUE(chroma);
        EXPECT_GE(chroma->slices.size(), 4u);
        EXPECT_LE(chroma->slices.size(), 9u);
        EXPECT_GE(chroma->ms, 400u);
        EXPECT_LT(chroma->ms, 2500u);
        for (const auto& s : chroma->slices) {
            EXPECT_GE(s.strength, 6u);
            EXPECT_LE(s.strength, 23u);
            EXPECT_GE(s.height, 12u);
            EXPECT_LE(s.height, 46u);
        }
    }
    // Fixed seeds: the same clock gives the same effect.
    EXPECT_EQ(hud::roll_glitch(777, 50, 50, 90)->slices.size(),
              hud::roll_glitch(777, 50, 50, 90)->slices.size());
    const auto ga = hud::roll_glitch(777, 50, 50, 90), gb = hud::roll_glitch(777, 50, 50, 90);
    ASSERT_TRUE(ga && gb);
    EXPECT_EQ(ga->ms, gb->ms);
    ASSERT_EQ(ga->slices.size(), gb->slices.size());
    for (size_t i = 0; i < ga->slices.size(); ++i) {
        EXPECT_EQ(ga->slices[i].row, gb->slices[i].row);
        EXPECT_EQ(ga->slices[i].height, gb->slices[i].height);
        EXPECT_EQ(ga->slices[i].dx, gb->slices[i].dx);
    }
    const auto ca = hud::roll_chroma(777, 100, 90), cb = hud::roll_chroma(777, 100, 90);
    ASSERT_TRUE(ca && cb);
    EXPECT_EQ(ca->ms, cb->ms);
    ASSERT_EQ(ca->slices.size(), cb->slices.size());
    for (size_t i = 0; i < ca->slices.size(); ++i) {
        EXPECT_EQ(ca->slices[i].strength, cb->slices[i].strength);
        EXPECT_EQ(ca->slices[i].row, cb->slices[i].row);
        EXPECT_EQ(ca->slices[i].height, cb->slices[i].height);
    }
    // A different clock gives a different roll.
    const auto cc = hud::roll_chroma(778, 100, 90);
    ASSERT_TRUE(cc);
    EXPECT_FALSE(cc->ms == ca->ms && cc->slices.size() == ca->slices.size() &&
                 cc->slices[0].row == ca->slices[0].row && cc->slices[0].strength == ca->slices[0].strength);
}

TEST(HelpPanel, ScanLinesDarkenEveryThirdRowOfTheVisiblePart) {
    constexpr uint32_t kWidth = 7, kHeight = 12;
    constexpr uint32_t kPixel = 0xFF7F03, kHalved = 0x7F3F01;  // each channel times 128/256, rounded down
    std::vector<uint32_t> buf(size_t{kWidth} * kHeight, kPixel);
    hud::Geometry g;
    g.x0 = 1;
    g.x1 = 6;
    g.y0 = 2;
    g.y1 = 11;
    hud::scanlines(buf, kWidth, g, 0.5f);
    for (uint32_t r = 0; r < kHeight; ++r) {
        for (uint32_t c = 0; c < kWidth; ++c) {
            const bool line = (r == 2 || r == 5 || r == 8) && c >= 1 && c < 6;
            EXPECT_EQ(buf[size_t{r} * kWidth + c], line ? kHalved : kPixel)
                << "row " << r << ", column " << c;
        }
    }
}

TEST(HelpPanel, FringeTakesRedFromTheLeftAndBlueFromTheRight) {
    for (int32_t d : {1, 5, 32, 34}) {
        std::vector<uint32_t> row(120);
        for (size_t i = 0; i < row.size(); ++i)
            row[i] = uint32_t((i * 37) % 256) << 16 | 0x4000 | uint32_t((i * 11) % 256);
        const auto orig = row;
        hud::fringe_row(row, d);
        const int32_t m = std::min(d, 32);
        auto Y = [](uint32_t p) { return int32_t(((p >> 16 & 0xFF) + (p >> 8 & 0xFF) + (p & 0xFF)) / 3); };
        for (int32_t c = 0; c < int32_t(row.size()); ++c) {
            if (c < d || c > int32_t(row.size()) - d - 1) {
                EXPECT_EQ(row[c], orig[c]) << d << " " << c;
                continue;
            }
            const int32_t i = c - d;
            const uint32_t left = i < m ? orig[c - d] : orig[c - m];
            const uint32_t self = orig[c], right = orig[c + d];
            const int32_t r = std::clamp(int32_t(self >> 16 & 0xFF) + Y(left) - Y(self), 0, 255);
            const int32_t b = std::clamp(int32_t(self & 0xFF) + Y(right) - Y(self), 0, 255);
            EXPECT_EQ(row[c], uint32_t(r) << 16 | 0x4000 | uint32_t(b)) << d << " " << c;
        }
    }
    // Too short for the distance: unchanged.
    std::vector<uint32_t> short_row(10, 0x123456);
    short_row[3] = 0xFFFFFF;
    const auto before = short_row;
    hud::fringe_row(short_row, 5);
    EXPECT_EQ(short_row, before);
}

}  // namespace
