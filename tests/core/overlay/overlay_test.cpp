// The picker's actions and frame logic, stepped with a hand-driven clock.

#include "core/overlay/overlay.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/overlay/overlay_fixture.hpp"

namespace {

using namespace zolt::core::overlay;
using zolt::test::make_app;
using zolt::test::ManualClock;
using zolt::test::overlay_config;
using zolt::test::two_tiles;

// A pixel buffer matching the app's tile size at the moment of construction. The buffer is
// declared before w and h and so is initialized first, which is why it gets its size in the
// constructor body.
struct Frame {
    std::vector<uint32_t> buf;
    uint32_t w, h;
    explicit Frame(const OverlayApp& app) : w(app.tile_size.first), h(app.tile_size.second) {
        buf.resize(size_t(w) * h);
    }
    bool render(OverlayApp& app) { return app.render(buf, w, h); }
};

// Checks that creation itself brings odd configurations into range, before an action runs. The
// three values depend on each other: the aperture may not exceed the size, nor the aim the
// aperture. So 401 with size 141 ends at 141, and an aim of 40 with aperture 15 ends at 15.
TEST(OverlayCreate, AppliesTheActionBounds) {
    struct Case {
        uint32_t aperture, size, aim;
        uint32_t want_aperture, want_size, want_aim;
    };
    const Case cases[] = {
        {14, 140, 5, 15, 141, 5},    // made odd
        {15, 141, 40, 15, 141, 15},  // aim lowered to the aperture
        {401, 141, 9, 141, 141, 9},  // aperture lowered to the size
        {0, 0, 0, 1, 1, 1},          // zeros become the smallest odd values
        {6, 141, 4, 7, 141, 5},
    };
    ManualClock clock;
    for (const auto& c : cases) {
        auto cfg = overlay_config();
        cfg.magnifier.aperture = c.aperture;
        cfg.magnifier.size = c.size;
        cfg.magnifier.aim_size = c.aim;
        auto app = make_app(clock, cfg, two_tiles(64, 48), 1.0, false);
        EXPECT_EQ(app.config.magnifier.aperture, c.want_aperture) << c.aperture << " " << c.size;
        EXPECT_EQ(app.config.magnifier.size, c.want_size) << c.aperture << " " << c.size;
        EXPECT_EQ(app.config.magnifier.aim_size, c.want_aim) << c.aperture << " " << c.size;
    }
}

// Each row starts from a valid state and applies one action. A positive delta narrows the
// aperture, while it enlarges the size and the aim. An aperture of 15 moves by 2 although a tenth
// of it is 1, since an odd step would make it even. Lowering one value pulls down those it limits:
// shrinking 31/31/31 by one size step gives 29/29/29.
TEST(OverlayActions, StepsAndClamps) {
    struct Case {
        const char* what;
        uint32_t aperture, size, aim;
        OverlayAction action;
        uint32_t want_aperture, want_size, want_aim;
        // Expected only when a value really changes. An action stopped at a limit leaves the
        // picture as it was, so nothing has to be redrawn for it.
        bool invalidates;
    };
    const Case cases[] = {
        {"aperture narrows", 15, 141, 5, action::AdjustAperture{1}, 13, 141, 5, true},
        {"aperture widens", 15, 141, 5, action::AdjustAperture{-1}, 17, 141, 5, true},
        {"aperture at 1", 1, 141, 1, action::AdjustAperture{1}, 1, 141, 1, false},
        // A tenth of 51 is 5; the step is made even so the aperture stays odd.
        {"aperture step stays even", 51, 141, 5, action::AdjustAperture{1}, 47, 141, 5, true},
        {"aperture step stays even upwards", 31, 141, 5, action::AdjustAperture{-1}, 33, 141, 5, true},
        {"aperture never above the size", 15, 15, 5, action::AdjustAperture{-1}, 15, 15, 5, false},
        {"aperture lowers the aim", 7, 141, 7, action::AdjustAperture{1}, 5, 141, 5, true},
        {"size grows by a tenth", 15, 141, 5, action::AdjustSize{1}, 15, 155, 5, true},
        {"size floor", 15, 15, 5, action::AdjustSize{-1}, 15, 15, 5, false},
        {"size ceiling", 15, 901, 5, action::AdjustSize{1}, 15, 901, 5, false},
        {"size shrink lowers aperture and aim", 31, 31, 31, action::AdjustSize{-1}, 29, 29, 29, true},
        {"aim grows", 15, 141, 5, action::AdjustAim{1}, 15, 141, 7, true},
        {"aim never below 1", 15, 141, 1, action::AdjustAim{-1}, 15, 141, 1, false},
        {"aim capped by the aperture", 15, 141, 15, action::AdjustAim{1}, 15, 141, 15, false},
        {"large delta", 15, 141, 5, action::AdjustAperture{-100}, 141, 141, 5, true},
    };
    ManualClock clock;
    for (const auto& c : cases) {
        auto cfg = overlay_config();
        cfg.font.size = 0;  // no code text: the size has no text minimum
        cfg.magnifier.aperture = c.aperture;
        cfg.magnifier.size = c.size;
        cfg.magnifier.aim_size = c.aim;
        auto app = make_app(clock, cfg, two_tiles(64, 48), 1.0, false);
        // The map is keyed by a pointer; the app's own address serves as a handy unique key.
        // Starting from tile 0 makes a reset to NO_TILE visible.
        app.buffer_tiles[&app] = 0;
        // Some damage has to be pending beforehand, or an empty list afterwards would prove
        // nothing.
        app.damage.push({1, 2, 3, 4});
        app.handle_action(c.action);
        EXPECT_EQ(app.config.magnifier.aperture, c.want_aperture) << c.what;
        EXPECT_EQ(app.config.magnifier.size, c.want_size) << c.what;
        EXPECT_EQ(app.config.magnifier.aim_size, c.want_aim) << c.what;
        // A change makes the old buffer contents useless, so the buffer loses its tile and the
        // pending damage is dropped, both in the same action.
        EXPECT_EQ(app.buffer_tiles.at(&app) == zolt::core::overlay::OverlayApp::NO_TILE && app.damage.empty(),
                  c.invalidates)
            << c.what;
    }
}

// Size 0 means no code text, and the sizes reached by stepping lie between 10 and 200. From 20,
// one step gives 22 and three steps down give 14. Stepping down from 10 lands on 0, and stepping
// up from 0 goes straight to 10. Values outside the range are pulled in by the step: 5 becomes 10
// and 250 becomes 200. A delta of 0 leaves even 10.05 untouched.
TEST(OverlayActions, FontSizeToggles) {
    struct Case {
        float from;
        int32_t delta;
        float want;
        bool invalidates;
    };
    const Case cases[] = {
        {10, -1, 0, true}, {0, 1, 10, true},    {0, -1, 0, false},          {200, 1, 200, false},
        {20, 1, 22, true}, {20, -3, 14, true},  {12, -1, 10, true},         {250, 1, 200, true},
        {5, 1, 10, true},  {199, 1, 200, true}, {10.05f, 0, 10.05f, false},
    };
    ManualClock clock;
    for (const auto& c : cases) {
        auto cfg = overlay_config();
        cfg.font.size = c.from;
        auto app = make_app(clock, cfg, two_tiles(64, 48));
        app.buffer_tiles[&app] = 0;
        // Set by hand so that the action's effect on the flag can be seen: a changed font size
        // must drop the cached panel, an unchanged one must keep it.
        app.hud_cache_valid = true;
        app.handle_action(action::AdjustFontSize{c.delta});
        EXPECT_FLOAT_EQ(app.config.font.size, c.want) << c.from << " " << c.delta;
        EXPECT_EQ(app.buffer_tiles.at(&app) == zolt::core::overlay::OverlayApp::NO_TILE, c.invalidates)
            << c.from << " " << c.delta;
        EXPECT_EQ(!app.hud_cache_valid, c.invalidates) << c.from << " " << c.delta;
    }
}

// Fonts are loaded here, unlike in most action tests, because the minimum comes from the code
// text. One step takes the font from 198 to its limit of 200, and the magnifier has to grow from
// 15 to make room.
TEST(OverlayActions, LargerCodeTextGrowsTheMagnifier) {
    ManualClock clock;
    auto cfg = overlay_config();
    cfg.magnifier.size = 15;
    cfg.magnifier.aperture = 15;
    cfg.font.size = 198;
    auto app = make_app(clock, cfg, two_tiles(64, 48));
    app.handle_action(action::AdjustFontSize{1});
    // Asked after the action, because the minimum has to belong to the new font size.
    const int32_t need = app.min_window_for_text();
    // Guards the test itself: if the text fitted into 15, the size check below would pass without
    // any growth.
    ASSERT_GT(need, 15);
    // Setting the lowest bit keeps the size odd without going under the minimum: 200 would become
    // 201, and 201 stays.
    EXPECT_EQ(app.config.magnifier.size, uint32_t(need) | 1u);
    // A size action cannot shrink it below what the text needs.
    app.handle_action(action::AdjustSize{-5});
    EXPECT_EQ(app.config.magnifier.size, uint32_t(need) | 1u);
}

// Digit n selects the n-th key counted from 1, and digit 0 stands for the tenth. So 2 gives "rgb"
// at index 1, and 0 gives "tenth" at index 9.
TEST(OverlayActions, SelectFormatByDigit) {
    ManualClock clock;
    auto cfg = overlay_config();
    cfg.templates.keys = {"html", "rgb", "hsl", "a", "b", "c", "d", "e", "f", "tenth"};
    // A key without a copy template is refused, so the tenth one needs an entry before it can be
    // selected.
    cfg.templates.copy.entries.insert_or_assign("tenth", "{R}");
    auto app = make_app(clock, cfg, two_tiles(64, 48), 1.0, false);
    // A nudge arms the repeat only when a cursor is known, and the checks below need it armed.
    app.cursor = {5, 5};
    app.handle_action(action::Nudge{1, 0});
    ASSERT_TRUE(app.repeat_since);
    app.handle_action(action::SelectFormat{0});
    EXPECT_EQ(app.config.templates.selected, "tenth");
    EXPECT_FALSE(app.repeat_since);
    app.handle_action(action::SelectFormat{2});
    EXPECT_EQ(app.config.templates.selected, "rgb");
    app.hud_cache_valid = true;
    app.handle_action(action::SelectFormat{3});  // "hsl" has no clipboard template
    EXPECT_EQ(app.config.templates.selected, "rgb");
    // A refused selection changes nothing on the panel, so its cache stays valid.
    EXPECT_TRUE(app.hud_cache_valid);

    // Nine keys: digit 0 does nothing but still disarms the repeat.
    cfg.templates.keys.pop_back();
    // The first app got its own copy of the configuration, so removing a key affects just this
    // second one.
    auto nine = make_app(clock, cfg, two_tiles(64, 48), 1.0, false);
    nine.cursor = {5, 5};
    nine.handle_action(action::Nudge{0, 1});
    nine.handle_action(action::SelectFormat{0});
    EXPECT_EQ(nine.config.templates.selected, "html");
    EXPECT_FALSE(nine.repeat_since);
}

// Covers three cases: no cursor yet, a step over an edge, and a cursor already outside a smaller
// tile.
TEST(OverlayActions, NudgeClampsToTheTile) {
    ManualClock clock;
    auto app = make_app(clock, overlay_config(), two_tiles(64, 48), 1.0, false);
    app.handle_action(action::Nudge{1, 0});
    EXPECT_FALSE(app.cursor);  // nothing before the pointer was seen
    EXPECT_FALSE(app.repeat_since);
    app.cursor = {63, 0};
    app.handle_action(action::Nudge{1, -1});
    // Each axis is clamped on its own: 63 + 1 falls back to 63 on the 64-pixel width, and 0 - 1
    // falls back to 0.
    EXPECT_EQ(*app.cursor, (std::pair<double, double>{63, 0}));
    // Switching the tile directly leaves the cursor where it was, so the next one is placed
    // outside 32 x 24 on purpose. The nudge then has to pull both axes in, to 31 and 23, although
    // it moves only along y.
    app.canvas.active = 1;  // 32 x 24
    app.cursor = {40, 30};
    app.handle_action(action::Nudge{0, 1});
    EXPECT_EQ(*app.cursor, (std::pair<double, double>{31, 23}));
}

// Uses a tile of 10 x 3 with one flat color and two marked pixels in row 1, so the stopping column
// tells which difference was accepted. Passing 20 needs the pixel at 8, because the one at 6
// differs by exactly 20. A limit of 255 cannot be exceeded by an 8-bit channel, so the walk runs
// to the last column, 9.
TEST(OverlayActions, JumpWalksToTheNextDistinctColor) {
    ManualClock clock;
    zolt::core::capture::PhysicalCanvas canvas;
    auto tile = zolt::test::make_tile(0, 10, 3, 1.0, 0, 0);
    // Replaces the fixture's pattern, whose changes from pixel to pixel would stop the walk early.
    for (auto& p : tile.pixels) p = 0x101010;
    tile.pixels[1 * 10 + 6] = 0x102410;  // green differs by 20
    tile.pixels[1 * 10 + 8] = 0x10253A;  // blue differs by 42
    canvas.tiles.push_back(tile);
    struct Case {
        int32_t threshold;
        uint32_t x;
        int32_t dx, dy;
        double want_x, want_y;
    };
    const Case cases[] = {
        {20, 0, 1, 0, 8, 1},   // 20 is not greater than 20
        {19, 0, 1, 0, 6, 1},   // first pixel over the threshold
        {255, 0, 1, 0, 9, 1},  // never found: the tile edge
        {-1, 3, 1, 0, 4, 1},   // negative: one step
        {20, 3, -1, 0, 0, 1},  // leftwards to the edge
        {20, 3, 0, 5, 3, 2},   // leaves the tile at once: clamped
        {20, 3, 0, 0, 3, 1},   // no direction: stays
    };
    for (const auto& c : cases) {
        auto cfg = overlay_config();
        cfg.magnifier.jump_threshold = c.threshold;
        auto app = make_app(clock, cfg, canvas, 1.0, false);
        // The search is called directly with a start point. It returns the target as a pair, so
        // these apps need no cursor.
        auto [x, y] = app.find_jump_target(c.x, 1, c.dx, c.dy);
        EXPECT_EQ(x, c.want_x) << c.threshold << " " << c.x << " " << c.dx;
        EXPECT_EQ(y, c.want_y) << c.threshold << " " << c.x << " " << c.dx;
    }
}

// Separates two reasons for ignoring a pick: picking disabled leaves all checked state alone,
// while a missing cursor still stops the key repeat.
TEST(OverlayActions, PickRules) {
    ManualClock clock;
    auto cfg = overlay_config();
    cfg.pick.enabled = false;
    auto off = make_app(clock, cfg, two_tiles(64, 48), 1.0, false);
    off.cursor = {10, 10};
    // Arms the repeat, so that the check below can tell whether the pick touched it.
    off.handle_action(action::Nudge{1, 0});
    off.handle_action(action::Pick{false});
    EXPECT_TRUE(off.picks.empty());
    EXPECT_TRUE(off.repeat_since);  // not even the repeat changes
    EXPECT_FALSE(off.finished);

    auto app = make_app(clock, overlay_config(), two_tiles(64, 48), 1.0, false);
    app.cursor = {10, 10};
    app.handle_action(action::Nudge{1, 0});
    // Cleared only after the nudge, which needs a cursor to arm the repeat.
    app.cursor.reset();
    app.handle_action(action::Pick{false});
    EXPECT_FALSE(app.repeat_since);  // only disarms without a cursor
    EXPECT_TRUE(app.picks.empty());
}

// Uses a cursor that is outside the tile on one axis and not a number on the other. Sampling must
// still read a real pixel, here the corner.
TEST(OverlayActions, AimAndPickSampleTheSameClampedPoint) {
    ManualClock clock;
    auto cfg = overlay_config();
    cfg.magnifier.aim_size = 1;
    cfg.physics.blink_effect = "none";
    auto app = make_app(clock, cfg, two_tiles(64, 48), 1.0, false);
    app.cursor = {-5.0, std::nan("")};
    app.handle_action(action::Pick{true});
    ASSERT_EQ(app.picks.size(), 1u);
    // Radius 0 at (0, 0): exactly the corner pixel.
    const uint32_t p = zolt::test::pattern(0, 0, 0);
    // Expected colors swap the outer channels: the tile holds 0xRRGGBB, a pick holds red in the
    // lowest byte and 0xFF on top. The pixel at (10, 3), 0x46121B, becomes 0xFF1B1246.
    const uint32_t want = (p >> 16 & 0xFF) | (p & 0xFF00) | (p & 0xFF) << 16 | 0xFF000000u;
    EXPECT_EQ(app.picks[0].color, want);
    // The recorded point is not the clamped one: x keeps its -5 although column 0 was sampled,
    // while the NaN in y becomes 0.
    EXPECT_EQ(app.picks[0].x, -5);
    EXPECT_EQ(app.picks[0].y, 0);
    EXPECT_EQ(app.deck_flash, 1.0f);
    EXPECT_FALSE(app.finished);
    // A pixel whose channels all differ: red, green and blue land in their own bytes.
    app.cursor = {10.0, 3.0};
    app.handle_action(action::Pick{true});
    ASSERT_EQ(app.picks.size(), 2u);
    const uint32_t q = zolt::test::pattern(0, 10, 3);
    // With equal red and blue, swapped bytes would go unnoticed, so the chosen pixel must have
    // different ones.
    ASSERT_NE(q >> 16 & 0xFF, q & 0xFF);
    EXPECT_EQ(app.picks[1].color, (q >> 16 & 0xFF) | (q & 0xFF00) | (q & 0xFF) << 16 | 0xFF000000u);
    app.handle_action(action::Pick{false});
    EXPECT_TRUE(app.finished);  // "none": no animation
    EXPECT_FALSE(app.blink);
}

// A final pick animates one square for each pick in the session, so three stashes give four
// squares. With "fireflies" each square starts 0.07 s after the one before. Effect names match by
// exact case, so "Fireflies" behaves like "none" and finishes at once.
TEST(OverlayActions, BlinkDelaysAndLength) {
    struct Case {
        const char* effect;
        int stashes;
        std::vector<float> delays;
        bool animates;
    };
    const Case cases[] = {
        {"fireflies", 3, {0.0f, 0.07f, 0.14f, 0.21f}, true},
        {"converge", 0, {0.0f}, true},
        {"Fireflies", 0, {}, false},
        {"none", 1, {}, false},
    };
    for (const auto& c : cases) {
        ManualClock clock;
        auto cfg = overlay_config();
        cfg.physics.blink_effect = c.effect;
        auto app = make_app(clock, cfg, two_tiles(64, 48), 1.0, false);
        app.cursor = {20, 20};
        for (int i = 0; i < c.stashes; ++i) app.handle_action(action::Pick{true});
        app.handle_action(action::Pick{false});
        ASSERT_EQ(bool(app.blink), c.animates) << c.effect;
        EXPECT_EQ(app.finished, !c.animates) << c.effect;
        if (!c.animates) continue;
        // Must stop the test on a mismatch, because the loop below indexes both lists.
        ASSERT_EQ(app.blink->squares.size(), c.delays.size());
        for (size_t i = 0; i < c.delays.size(); ++i)
            EXPECT_NEAR(app.blink->squares[i].delay, c.delays[i], 1e-6) << c.effect << " " << i;
        // One square runs for 500 ms, and the animation ends with the last one to start: 210 + 500
        // = 710 ms for four squares.
        const int64_t total_ms = c.delays.size() > 1 ? 710 : 500;
        Frame f(app);
        // Stops one millisecond short of the end. No frame was drawn before this, so the length
        // counts from the pick and not from the first frame.
        clock.advance_ms(total_ms - 1);
        f.render(app);
        EXPECT_FALSE(app.finished) << c.effect;
        EXPECT_TRUE(app.needs_redraw);
        clock.advance_ms(1);
        f.render(app);
        // The end is inclusive: at exactly the full length the session finishes and the animation
        // state is cleared.
        EXPECT_TRUE(app.finished) << c.effect;
        EXPECT_FALSE(app.blink);
    }
}

// A cancel ends the session without an animation and hands out no colors, even those already
// stashed.
TEST(OverlayActions, CancelDropsPicks) {
    ManualClock clock;
    auto app = make_app(clock, overlay_config(), two_tiles(64, 48), 1.0, false);
    app.cursor = {3, 3};
    app.handle_action(action::Pick{true});
    app.handle_action(action::Cancel{});
    EXPECT_TRUE(app.finished);
    EXPECT_TRUE(app.take_session().colors.empty());
}

// The click that ends the pick ends it: whatever follows it (a second click,
// Return again, Space, Escape, a right click, whether at once, during the
// animation or after the session finished) neither adds a color nor drops one.
TEST(OverlayActions, NothingAfterTheFinishingPickChangesThePicks) {
    // The order must match the texts in kWhen, which is indexed by the enum's value.
    enum class When { AtOnce, MidAnimation, AfterFinish };
    struct Case {
        const char* name;
        int stashes_before;
        std::vector<OverlayAction> after;
    };
    const Case cases[] = {
        {"double click or Return twice", 0, {action::Pick{false}}},
        {"click then Escape or right click", 0, {action::Cancel{}}},
        {"click then Space or middle click", 0, {action::Pick{true}}},
        {"many quick clicks", 0, std::vector<OverlayAction>(49, action::Pick{false})},
        {"stash, click, then Escape", 2, {action::Cancel{}}},
        {"stash, click, then click", 1, {action::Pick{false}, action::Pick{true}}},
    };
    // With "none" the session is already finished when the click returns, so there all three
    // timings test actions on a finished app.
    for (const char* effect : {"converge", "fireflies", "none"}) {
        for (When when : {When::AtOnce, When::MidAnimation, When::AfterFinish}) {
            for (const auto& c : cases) {
                static constexpr const char* kWhen[] = {"at once", "mid-animation", "after the finish"};
                const std::string what =
                    std::string(effect) + ", " + c.name + ", " + kWhen[static_cast<int>(when)];
                ManualClock clock;
                auto cfg = overlay_config();
                cfg.physics.blink_effect = effect;
                cfg.magnifier.aim_size = 1;
                auto app = make_app(clock, cfg, two_tiles(64, 48), 1.0, false);
                Frame f(app);
                // Each pick at its own point, so every color in the session is told apart.
                for (int i = 0; i < c.stashes_before; ++i) {
                    app.cursor = {double(2 + i), 3.0};
                    app.handle_action(action::Pick{true});
                }
                // The finishing pick is taken away from the stashes, which sit at x 2 and 3 in row
                // 3.
                app.cursor = {20.0, 10.0};
                app.handle_action(action::Pick{false});
                // A copy, not a reference: it has to keep the state right after the finishing pick
                // while the follow-up actions run on the app.
                const std::vector<Pick> want = app.picks;
                ASSERT_EQ(want.size(), size_t(c.stashes_before + 1)) << what;
                if (when == When::MidAnimation) {
                    // 200 ms is well inside the shortest animation of 500 ms.
                    clock.advance_ms(200);
                    f.render(app);
                } else if (when == When::AfterFinish) {
                    // The longest animation here has three squares and takes 140 + 500 = 640 ms,
                    // so one second is past the end. The render is needed because the finish is
                    // noticed while drawing a frame.
                    clock.advance_ms(1000);
                    f.render(app);
                    ASSERT_TRUE(app.finished) << what;
                }
                app.cursor = {40.0, 30.0};  // the pointer moved on before the follow-up
                for (const auto& a : c.after) app.handle_action(a);
                // Lets a running animation reach its end. The limit of 100 frames, 1.6 s in all,
                // keeps a session that does not finish from hanging the test.
                for (int i = 0; i < 100 && !app.finished; ++i) {
                    clock.advance_ms(16);
                    f.render(app);
                }
                EXPECT_TRUE(app.finished) << what;
                EXPECT_EQ(app.picks.size(), want.size()) << what;
                // Goes on to the next case, since comparing the elements could read past the
                // shorter list.
                if (app.picks.size() != want.size()) continue;
                for (size_t i = 0; i < want.size(); ++i) {
                    EXPECT_EQ(app.picks[i].color, want[i].color) << what << " pick " << i;
                    EXPECT_EQ(app.picks[i].x, want[i].x) << what << " pick " << i;
                }
                // Comes last, because taking the session empties the app's picks.
                EXPECT_EQ(app.take_session().colors.size(), want.size()) << what;
            }
        }
    }
}

// Stashes keep the session open: later picks, a final pick and a cancel all still count.
TEST(OverlayActions, StashesBeforeTheFinalPickStillWork) {
    for (const char* effect : {"converge", "none"}) {
        ManualClock clock;
        auto cfg = overlay_config();
        cfg.physics.blink_effect = effect;
        auto app = make_app(clock, cfg, two_tiles(64, 48), 1.0, false);
        app.cursor = {5.0, 5.0};
        app.handle_action(action::Pick{true});
        app.handle_action(action::Pick{true});
        EXPECT_FALSE(app.finished) << effect;
        app.handle_action(action::Pick{false});
        // All three picks hit the same point, and each one counts: equal colors are not merged.
        EXPECT_EQ(app.picks.size(), 3u) << effect;

        auto cancelled = make_app(clock, cfg, two_tiles(64, 48), 1.0, false);
        cancelled.cursor = {5.0, 5.0};
        cancelled.handle_action(action::Pick{true});
        cancelled.handle_action(action::Cancel{});
        EXPECT_TRUE(cancelled.finished) << effect;
        EXPECT_TRUE(cancelled.picks.empty()) << effect;
    }
}

// A session position is the tile's origin plus the pixel point divided by the scale, rounded. On
// tile 1, x is 1920 + 101 / 2 = 1970.5, which gives 1971, and y is 51 / 2 = 25.5, which gives 26.
TEST(OverlaySession, PositionsGoThroughTheTileScaleAndOrigin) {
    ManualClock clock;
    zolt::core::capture::PhysicalCanvas canvas;
    canvas.tiles.push_back(zolt::test::make_tile(0, 64, 48, 1.0, 0, 0));
    canvas.tiles.push_back(zolt::test::make_tile(1, 200, 100, 2.0, 1920, 0));
    canvas.active = 1;
    auto cfg = overlay_config();
    cfg.magnifier.aim_size = 1;
    auto app = make_app(clock, cfg, canvas, 1.0, false);
    app.cursor = {101, 51};
    app.handle_action(action::Pick{true});
    // Added by hand, since the pick action uses the active tile and could not produce index 7 with
    // two tiles.
    app.picks.push_back(Pick{7, 0xFF030201, 4, 5});  // a tile that does not exist: raw point
    auto s = app.take_session();
    ASSERT_EQ(s.positions.size(), 2u);
    EXPECT_EQ(s.positions[0], (std::pair<int32_t, int32_t>{1971, 26}));
    EXPECT_EQ(s.positions[1], (std::pair<int32_t, int32_t>{4, 5}));
    // The tile index and the raw pixel point are kept next to the converted position.
    EXPECT_EQ(s.tile_points[0], (std::tuple<size_t, int32_t, int32_t>{1, 101, 51}));
    // The lowest byte comes first: 0xFF030201 is red 1, green 2, blue 3, alpha 255.
    EXPECT_EQ(s.colors[1], (std::array<uint8_t, 4>{1, 2, 3, 255}));
    EXPECT_TRUE(app.picks.empty());
}

// ---------------------------------------------------------------------------
// Frame logic

TEST(OverlayFrame, KeyRepeatTiming) {
    struct Case {
        bool jump;
        int64_t interval;
    };
    for (const auto c : {Case{false, 30}, Case{true, 120}}) {
        ManualClock clock;
        auto cfg = overlay_config();
        cfg.magnifier.jump_threshold = -1;  // every jump is one pixel, like a nudge
        auto app = make_app(clock, cfg, two_tiles(200, 100), 1.0, false);
        Frame f(app);
        app.cursor = {10, 10};
        auto press = [&] {
            if (c.jump)
                app.handle_action(action::Jump{1, 0});
            else
                app.handle_action(action::Nudge{1, 0});
        };
        press();
        EXPECT_EQ(app.cursor->first, 11);
        auto frame_at = [&](int64_t ms) {
            clock.advance_ms(ms);
            f.render(app);
            return app.cursor->first;
        };
        EXPECT_EQ(frame_at(200), 11);
        // Now 200 ms after the first press. Had this press restarted the wait, the step expected
        // at 351 ms would come only after 550 ms.
        press();  // the system's own key repeat: same direction, the wait is not restarted
        EXPECT_EQ(app.cursor->first, 12);
        EXPECT_EQ(frame_at(150), 12);  // 350 ms: not yet more than 350
        EXPECT_EQ(frame_at(1), 13);    // 351 ms
        EXPECT_EQ(frame_at(c.interval - 1), 13);
        EXPECT_EQ(frame_at(1), 14);
        // Ten intervals pass in one frame, yet the cursor moves by one pixel: missed steps are not
        // made up for.
        EXPECT_EQ(frame_at(10 * c.interval), 15);     // at most one step per frame
        app.handle_action(action::StopRepeat{0, 1});  // another arrow released
        // The release named another direction, so the repeat goes on. Only the matching release
        // below ends it.
        EXPECT_EQ(frame_at(c.interval), 16);
        app.handle_action(action::StopRepeat{1, 0});
        EXPECT_EQ(frame_at(c.interval), 16);
        EXPECT_FALSE(app.repeat_since);
    }
}

// A held key sends no new actions, so the repeat itself has to count as activity. The loop runs
// for 5 s against a limit of 2 s. The cursor ends at y = 10 + 1 + 47 = 58, still inside the 100
// rows.
TEST(OverlayFrame, RepeatKeepsTheWatchdogAway) {
    ManualClock clock;
    auto cfg = overlay_config();
    cfg.system.auto_cancel = 2;
    auto app = make_app(clock, cfg, two_tiles(200, 100), 1.0, false);
    Frame f(app);
    app.cursor = {10, 10};
    app.handle_action(action::Nudge{0, 1});
    for (int i = 0; i < 50; ++i) {
        clock.advance_ms(100);
        f.render(app);
    }
    EXPECT_FALSE(app.finished);
    app.handle_action(action::StopRepeat{0, 1});
    // After the release, an idle time of exactly the limit is enough to finish.
    clock.advance_ms(2000);
    f.render(app);
    EXPECT_TRUE(app.finished);
}

// The frame pulses during the last 10 s before the automatic cancel. With a limit of 60 that
// starts after 50 s; with a limit of 5, shorter than the warning, it starts right away. A limit of
// 0 disables both the pulse and the cancel.
TEST(OverlayFrame, WatchdogAndWarningPulse) {
    struct Case {
        uint64_t auto_cancel;
        double idle_s;
        bool pulses;
        bool finishes;
    };
    const Case cases[] = {
        {60, 49.9, false, false},  {60, 50.5, true, false}, {60, 59.9, true, false}, {60, 60.0, true, true},
        {0, 5000.0, false, false}, {5, 0.25, true, false},  {5, 5.0, true, true},
    };
    for (const auto& c : cases) {
        ManualClock clock;
        auto cfg = overlay_config();
        cfg.system.auto_cancel = c.auto_cancel;
        // Blending from black leaves just the warning color's share, so each channel is its full
        // value times m.
        cfg.colors.frame = 0x000000;
        auto app = make_app(clock, cfg, two_tiles(200, 100), 1.0, false);
        Frame f(app);
        app.cursor = {50, 50};
        clock.advance(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(c.idle_s)));
        f.render(app);
        EXPECT_EQ(app.finished, c.finishes) << c.auto_cancel << " " << c.idle_s;
        // A finished session has no frame color worth checking.
        if (c.finishes) continue;
        const uint32_t red = (app.frame_color >> 16) & 0xFF, green = (app.frame_color >> 8) & 0xFF;
        if (c.pulses) {
            // From black towards (255, 30, 30): m = 0.5 + 0.5 sin(2 pi idle p).
            const double s = c.auto_cancel > 10 ? double(c.auto_cancel - 10) : 0.0;
            // The idle time passes through float, which rounds 59.9 slightly. The expected color
            // starts from the rounded value because the comparisons below are exact.
            const float idle = float(c.idle_s);
            // The pulse gets faster, from 0.5 at the start of the warning to 2.5 at the end. At
            // 50.5 s it is 0.6, so the sine has run 30.3 turns and m is about 0.976: red 248,
            // green 29.
            const double p = 0.5 + 2.0 * (double(idle) - s) / 10.0;
            const double m = 0.5 + 0.5 * std::sin(2.0 * M_PI * double(idle) * p);
            EXPECT_EQ(red, uint32_t(255.0 * m)) << c.idle_s;
            EXPECT_EQ(green, uint32_t(30.0 * m)) << c.idle_s;
            EXPECT_EQ(app.frame_color >> 24, 0xFFu);
            EXPECT_TRUE(app.needs_redraw);
        } else {
            // Outside the warning the configured color is passed through unchanged, without the
            // 0xFF on top.
            EXPECT_EQ(app.frame_color, 0x000000u) << c.idle_s;
        }
    }
}

// Recomputes the spring by hand for two frames, then lets it run until it settles. The size starts
// at 0 with no velocity, so the first frame is fully known.
TEST(OverlayFrame, TimeStepAndSpringSettling) {
    ManualClock clock;
    auto app = make_app(clock, overlay_config(), two_tiles(400, 300), 1.0, false);
    Frame f(app);
    app.cursor = {100, 150};
    f.render(app);
    // First frame: dt 0.016 from a size of 0.
    ASSERT_TRUE(app.magnifier.size);
    // Stiffness and damping repeat the values in overlay_config and have to change together with
    // them.
    const double k = 250.0, c = 28.0, dt = 0.016;
    // The new velocity is divided by a damping term, which keeps the step stable. Here it is 564 /
    // 1.512, about 373, so the size after one frame is about 5.97.
    const double v = dt * k * 141.0 / (1 + dt * c + dt * dt * k);
    EXPECT_NEAR(*app.magnifier.size, dt * v, 1e-9);
    // A 2 s stall also counts as 0.016 s.
    const double before = *app.magnifier.size;
    // The velocity has to be read before the next frame, which overwrites it; the expected step
    // continues from it.
    const double vel = app.magnifier.size_velocity;
    clock.advance_ms(2000);
    f.render(app);
    const double v2 = (vel + dt * k * (141.0 - before)) / (1 + dt * c + dt * dt * k);
    EXPECT_NEAR(*app.magnifier.size, before + dt * v2, 1e-9);
    int frames = 0;
    // Redraw requests stop once the spring is at rest. The frame limit catches a spring that goes
    // on asking.
    while (app.needs_redraw && frames < 400) {
        clock.advance_ms(16);
        f.render(app);
        ++frames;
    }
    EXPECT_LT(frames, 400);
    // The exact comparison holds because the size ends on its target instead of creeping towards
    // it.
    EXPECT_EQ(*app.magnifier.size, 141.0);
    // Settled at the placement target: right of the cursor, centred vertically.
    EXPECT_EQ(app.magnifier.pos->first, 100.0 + 40.0);
    // The box is 141 plus 2, so 143 high. Integer division gives 71, which puts the top at 79.
    EXPECT_EQ(app.magnifier.pos->second, 150.0 - 143 / 2);
}

// Without the pop effect the size skips the spring, both on the first frame and after a size
// action. The position still moves over several frames, so the loop has to wait for it.
TEST(OverlayFrame, PopEffectZeroOpensAtOnce) {
    ManualClock clock;
    auto cfg = overlay_config();
    cfg.physics.pop_effect = 0.0;
    auto app = make_app(clock, cfg, two_tiles(400, 300), 1.0, false);
    Frame f(app);
    app.cursor = {100, 150};
    f.render(app);
    EXPECT_EQ(*app.magnifier.size, 141.0);
    app.handle_action(action::AdjustSize{1});
    clock.advance_ms(16);
    f.render(app);
    EXPECT_EQ(*app.magnifier.size, 155.0);
    int frames = 0;
    while (app.needs_redraw && frames < 400) {
        clock.advance_ms(16);
        f.render(app);
        ++frames;
    }
    EXPECT_LT(frames, 400);  // frames stop once the box has followed the pointer
    EXPECT_EQ(app.magnifier.pos->first, 140.0);
}

// The box goes 40 to the right of the cursor unless it would pass the right bound; then it goes 40
// to the left. With a cursor at 217 it ends at 217 + 40 + 143 = 400 and stays; at 300 it would end
// at 483, so it flips to 117. Vertically it is shifted, not flipped: 280 - 71 = 209 would end at
// 352, so it becomes 157.
TEST(OverlayFrame, PlacementFlipsAtTheBounds) {
    struct Case {
        double cx, cy;
        std::optional<MonitorRect> monitor;
        double want_x, want_y;
    };
    // Box 141 + 2 square; no code text: total width 143.
    const Case cases[] = {
        {100, 150, std::nullopt, 140, 79},
        {300, 150, std::nullopt, 300 - 40 - 143, 79},   // right edge: flips left
        {217, 150, std::nullopt, 257, 79},              // ends exactly at 400: stays
        {100, 280, std::nullopt, 140, 300 - 143},       // bottom: pushed up
        {390, 290, std::nullopt, 390 - 40 - 143, 157},  // corner: both
        {10, 10, std::nullopt, 50, 0},                  // top: raised to the min corner
        {120, 150, MonitorRect{100, 0, 300, 300}, 120 + 40, 79},
        {290, 150, MonitorRect{100, 0, 200, 300}, 290 - 40 - 143, 79},
        {110, 150, MonitorRect{100, 0, 150, 300}, 100, 79},  // flipped left of the monitor: raised
    };
    for (const auto& c : cases) {
        ManualClock clock;
        auto cfg = overlay_config();
        cfg.font.size = 0;
        cfg.physics.pop_effect = 0.0;
        auto app = make_app(clock, cfg, two_tiles(400, 300), 1.0, false);
        // Without a monitor rectangle the tile's 400 x 300 is the bound. With one, its own edges
        // count: for a cursor at 110 in a monitor from 100 to 250, the flipped position is -73,
        // which is raised to 100.
        app.monitor_rect = c.monitor;
        Frame f(app);
        app.cursor = {c.cx, c.cy};
        // The first frame is drawn unconditionally, because the redraw flag says nothing useful
        // before it. After that the loop runs until the box rests.
        for (int i = 0; i < 300 && (i == 0 || app.needs_redraw); ++i) {
            clock.advance_ms(16);
            f.render(app);
        }
        EXPECT_EQ(app.magnifier.pos->first, c.want_x) << c.cx << "," << c.cy;
        EXPECT_EQ(app.magnifier.pos->second, c.want_y) << c.cx << "," << c.cy;
    }
}

// The flash drops by five times the frame time, but by at least 0.1 per frame. The first frame
// counts as 0.016 s, which would give 0.08, so the minimum applies.
TEST(OverlayFrame, DeckFlashDecays) {
    ManualClock clock;
    auto app = make_app(clock, overlay_config(), two_tiles(200, 100), 1.0, false);
    Frame f(app);
    app.cursor = {50, 50};
    app.handle_action(action::Pick{true});
    ASSERT_EQ(app.deck_flash, 1.0f);
    f.render(app);  // dt 0.016: drops by max(0.08, 0.1)
    EXPECT_FLOAT_EQ(app.deck_flash, 0.9f);
    clock.advance_ms(50);  // drops by 0.25
    f.render(app);
    EXPECT_FLOAT_EQ(app.deck_flash, 0.65f);
    // Each of these frames takes off 0.495: from 0.65 to 0.155, and then to 0, where it stops
    // instead of going negative.
    for (int i = 0; i < 2; ++i) {
        clock.advance_ms(99);
        f.render(app);
    }
    EXPECT_EQ(app.deck_flash, 0.0f);
}

// Follows the help panel through hiding, waiting, sliding in, resting and toggling. An offset of 0
// is fully shown and -700 is hidden. The steps build on each other, so their order and the clock
// advances matter.
TEST(OverlayFrame, HelpPanelZoneAndReturnGate) {
    ManualClock clock;
    auto cfg = overlay_config();
    cfg.hud.show = true;
    // With the glitch chances at zero, the panel's random effects stay out of this test.
    cfg.hud.heavy_glitch_chance = cfg.hud.light_glitch_chance = cfg.hud.chromatic_chance = 0;
    clock.advance_ms(0);
    auto app = make_app(clock, cfg, two_tiles(1000, 800), 1.0, false);
    Frame f(app);
    EXPECT_EQ(app.hud_offset, 0.0);
    // Opens with the pointer over the panel: hidden at once, never shown.
    app.cursor = {100, 100};
    f.render(app);
    EXPECT_EQ(app.hud_offset, -700.0);
    EXPECT_FALSE(app.hud_first_frame);
    // Leaves the zone 1234 ms after creation: the gate waits 1 + 1234 mod 2000 / 1000 = 2.234 s.
    clock.advance_ms(1234);
    app.cursor = {800, 100};
    f.render(app);
    ASSERT_TRUE(app.hud_gate_start);
    EXPECT_DOUBLE_EQ(app.hud_gate_delay, 2.234);
    EXPECT_TRUE(app.needs_redraw);
    // Just 2 ms short of the 2.234 s wait, so the panel must still be hidden. The next 2 ms
    // complete it and the slide begins.
    clock.advance_ms(2232);
    f.render(app);
    EXPECT_EQ(app.hud_offset, -700.0);
    clock.advance_ms(2);
    f.render(app);
    EXPECT_GT(app.hud_offset, -700.0);
    EXPECT_TRUE(app.hud_sliding);
    // Slides in, arrives, is "just arrived" for one second, then settles.
    int frames = 0;
    // Driven by the sliding flag and not by the offset, so the exact offset below is checked on
    // its own.
    while (app.hud_sliding && frames < 200) {
        clock.advance_ms(16);
        f.render(app);
        ++frames;
    }
    EXPECT_EQ(app.hud_offset, 0.0);
    EXPECT_TRUE(app.hud_just_arrived);
    ASSERT_TRUE(app.hud_arrived_at);
    // The arrival state ends at exactly one second, and its time stamp is cleared with it.
    clock.advance_ms(1000);
    f.render(app);
    EXPECT_FALSE(app.hud_just_arrived);
    EXPECT_FALSE(app.hud_arrived_at);
    EXPECT_TRUE(app.needs_redraw);  // a shown panel keeps animating
    // A toggle slides it out at once, another brings it back without a wait.
    app.handle_action(action::ToggleHud{});
    clock.advance_ms(16);
    f.render(app);
    // One frame of 16 ms covers 18 * 0.016 = 0.288 of the 700, so the offset is near -202. The
    // looser limit of -100 tells this from a slide that has barely started.
    EXPECT_LT(app.hud_offset, -100.0);  // 18 per second, 0.288 of the way
    // 1.6 s of frames, enough for the slide to end exactly on the hidden position.
    for (int i = 0; i < 100; ++i) {
        clock.advance_ms(16);
        f.render(app);
    }
    EXPECT_EQ(app.hud_offset, -700.0);
    app.handle_action(action::ToggleHud{});
    clock.advance_ms(16);
    f.render(app);
    // The first frame after the toggle already moves the panel: the return wait applies after the
    // pointer leaves the zone, not after a toggle.
    EXPECT_GT(app.hud_offset, -700.0);
}

}  // namespace
