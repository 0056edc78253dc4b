/*
 * Checks the blink animation that follows a pick: the glow table, the squares built from picks,
 * the two flight styles and the rectangle that painting reports as damaged. Tests build an
 * animation with make, paint it into a small Frame at a chosen time and inspect the pixels. Times
 * are passed in as the start plus an offset, so no test sleeps or depends on the real clock. The
 * firefly dots are also compared bit for bit with a slower, plain version made of reference_fly,
 * for where a dot is, and reference_dot, for how it is blended.
 */
#include "core/overlay/blink.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "core/overlay/glow.hpp"

namespace {

using namespace zolt::core::overlay;
using Clock = std::chrono::steady_clock;

TEST(GlowProfile, TellingRows) {
    struct Row {
        std::size_t first, last;
        uint16_t color, white;
    };
    // Both ends of a range are included. White fades within the first five rows and is zero from
    // row 5, the color stays at full weight up to row 38, and rows 248 to 255 are zero in both, so
    // the outermost ring of a dot leaves no mark.
    const Row rows[] = {{0, 0, 255, 255},   {1, 1, 255, 242},  {2, 2, 255, 155}, {3, 3, 255, 73},
                        {4, 4, 255, 19},    {5, 38, 255, 0},   {39, 39, 254, 0}, {64, 64, 227, 0},
                        {128, 128, 114, 0}, {192, 192, 30, 0}, {248, 255, 0, 0}};
    for (const auto& r : rows)
        for (std::size_t i = r.first; i <= r.last; ++i)
            EXPECT_EQ(glow::PROFILE[i], (glow::Step{r.color, r.white})) << "row " << i;
}

TEST(GlowProfile, ConcurrentFirstUsesSeeOneTable) {
    // The vector gets its full size before the threads start, so no element moves, and each thread
    // writes only its own element, which needs no lock.
    std::vector<const glow::Table*> seen(8);
    {
        // The jthreads join when this scope ends, so the addresses are complete before they are
        // compared below.
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < seen.size(); ++i)
            threads.emplace_back([&seen, i] { seen[i] = &glow::PROFILE.table(); });
    }
    for (const auto* t : seen) EXPECT_EQ(t, seen[0]);
}

TEST(BlinkStyle, FromConfigIsExactAndCaseSensitive) {
    EXPECT_EQ(BlinkStyle::from_config("converge"), BlinkStyle::Converge);
    EXPECT_EQ(BlinkStyle::from_config("fireflies"), BlinkStyle::Fireflies);
    // Text that is not an exact match falls back to None, including a different case, a trailing
    // space, a prefix and the empty string.
    for (const char* t : {"none", "Fireflies", "FIREFLIES", "converge ", "", "fire"})
        EXPECT_EQ(BlinkStyle::from_config(t), BlinkStyle::None) << t;
}

// A pick holds red in the low byte and an opaque top byte, so (1, 2, 3) becomes 0xFF030201. Blink
// squares use the opposite order with a clear top byte, 0x010203, and the next test checks that
// conversion.
Pick pick_rgb(uint8_t r, uint8_t g, uint8_t b) {
    return Pick{0, uint32_t{r} | uint32_t{g} << 8 | uint32_t{b} << 16 | 0xFF000000u, 0, 0};
}

TEST(BlinkSquares, ColorsAndDelays) {
    std::vector<Pick> five;
    for (uint8_t i = 0; i < 5; ++i) five.push_back(pick_rgb(i, static_cast<uint8_t>(0x10 + i), 0xAB));
    const auto sq = build_blink_squares(five);
    ASSERT_EQ(sq.size(), 5u);
    // The delays spread evenly up to 0.21 seconds for the last square: with five squares the step
    // is 0.21 / 4 = 0.0525.
    const float want[] = {0.0f, 0.0525f, 0.105f, 0.1575f, 0.21f};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_NEAR(sq[i].delay, want[i], 1e-6f);
        EXPECT_EQ(sq[i].color,
                  static_cast<uint32_t>(i) << 16 | (0x10u + static_cast<uint32_t>(i)) << 8 | 0xABu);
    }
    const auto one = build_blink_squares(std::vector<Pick>{pick_rgb(1, 2, 3)});
    ASSERT_EQ(one.size(), 1u);
    // A single square has no neighbour to be spaced from, so it must start at once, with a delay
    // of exactly zero.
    EXPECT_EQ(one[0].delay, 0.0f);
    EXPECT_EQ(one[0].color, 0x010203u);
    EXPECT_TRUE(build_blink_squares({}).empty());
}

constexpr uint32_t kBg = 0x00303030;

struct Frame {
    std::size_t w = 120, h = 100;
    // This initializer reads w and h, so it relies on their being declared before it; members are
    // initialized in the order of declaration.
    std::vector<uint32_t> px = std::vector<uint32_t>(w * h, kBg);
    uint32_t at(std::size_t x, std::size_t y) const { return px[y * w + x]; }
    // Bounding box of changed pixels: (left, top, right, bottom) exclusive.
    std::array<int, 4> changed_box() const {
        // The starting values lie outside any frame used here, so the first changed pixel replaces
        // all four. If nothing changed, the right edge stays -1, and tests use that to tell that
        // nothing was drawn.
        std::array<int, 4> b{1 << 20, 1 << 20, -1, -1};
        for (std::size_t y = 0; y < h; ++y)
            for (std::size_t x = 0; x < w; ++x)
                if (at(x, y) != kBg) {
                    b[0] = std::min(b[0], static_cast<int>(x));
                    b[1] = std::min(b[1], static_cast<int>(y));
                    b[2] = std::max(b[2], static_cast<int>(x) + 1);
                    b[3] = std::max(b[3], static_cast<int>(y) + 1);
                }
        return b;
    }
};

// The total stays at 0.5 whatever the delays are.
// ShapesStartOnTheirDelayAndVanishAfterTheirOwnHalfSecond expects a shape at 0.55, so drawing has
// to follow each square's delay and per_square rather than this total.
BlinkAnimation make(BlinkStyle style, std::vector<BlinkSquare> squares, float size,
                    std::pair<float, float> centre, Clock::time_point start) {
    BlinkAnimation a;
    a.squares = std::move(squares);
    a.start = start;
    a.centre = centre;
    a.size = size;
    a.per_square = 0.5f;
    a.total = 0.5f;
    a.style = style;
    return a;
}

// Adding a duration of doubles would give a time point of another type, so the offset is first cut
// to the clock's own ticks.
auto at_seconds(Clock::time_point start, double s) {
    return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

TEST(Converge, StartsAsAWhiteEdgedSquareOfTheMagnifierSizeAtTheCentre) {
    // An hour past the clock's zero leaves room to step back before the start later in the test.
    const auto t0 = Clock::time_point{} + std::chrono::hours(1);
    const auto anim = make(BlinkStyle::Converge, {{0x00AA5500, 0.0f}}, 9.0f, {50.0f, 40.0f}, t0);
    Frame f;
    paint_blink(f.px, f.w, f.h, anim, std::nullopt, t0);
    // N = 9, left = 50 - 4, top = 40 - 4.
    EXPECT_EQ(f.changed_box(), (std::array<int, 4>{46, 36, 55, 45}));
    // The border is one pixel wide: opposite corners are white, and the loop below checks that the
    // 7 by 7 interior has the plain color.
    EXPECT_EQ(f.at(46, 36), 0xFFFFFFu);
    EXPECT_EQ(f.at(54, 44), 0xFFFFFFu);
    for (std::size_t y = 37; y < 44; ++y)
        for (std::size_t x = 47; x < 54; ++x) EXPECT_EQ(f.at(x, y), 0x00AA5500u);
    // A clock that went back counts as the start.
    Frame g;
    paint_blink(g.px, g.w, g.h, anim, std::nullopt, t0 - std::chrono::seconds(3));
    EXPECT_EQ(g.px, f.px);
}

TEST(Converge, NearTheEndIsAFourByFourSquareAboveTheCentreWhenTheCursorIsThere) {
    const auto t0 = Clock::time_point{} + std::chrono::hours(1);
    const auto anim = make(BlinkStyle::Converge, {{0x00123456, 0.0f}}, 31.0f, {60.0f, 50.0f}, t0);
    Frame f;
    // t = 0.95: u > 0.75, so s = 0; the shape is on its way down from the arc.
    paint_blink(f.px, f.w, f.h, anim, std::make_pair(60.0, 50.0), at_seconds(t0, 0.475));
    const auto box = f.changed_box();
    // The shrunken shape has a 2 by 2 interior inside its white border. Centred on y = 50 its top
    // would be row 48, so a smaller top shows that the arc still lifts it.
    EXPECT_EQ(box[2] - box[0], 4);
    EXPECT_EQ(box[3] - box[1], 4);
    EXPECT_LT(box[1], 48);  // still lifted by the arc
    EXPECT_EQ(f.at(static_cast<std::size_t>(box[0]), static_cast<std::size_t>(box[1])), 0xFFFFFFu);
    EXPECT_EQ(f.at(static_cast<std::size_t>(box[0] + 1), static_cast<std::size_t>(box[1] + 1)), 0x123456u);
    EXPECT_EQ(f.at(static_cast<std::size_t>(box[0] + 2), static_cast<std::size_t>(box[1] + 2)), 0x123456u);
    EXPECT_EQ(f.at(static_cast<std::size_t>(box[0] + 3), static_cast<std::size_t>(box[1] + 2)), 0xFFFFFFu);
}

TEST(Converge, ShapesStartOnTheirDelayAndVanishAfterTheirOwnHalfSecond) {
    const auto t0 = Clock::time_point{} + std::chrono::hours(1);
    std::vector<Pick> picks = {pick_rgb(255, 0, 0), pick_rgb(0, 255, 0)};
    const auto anim = make(BlinkStyle::Converge, build_blink_squares(picks), 15.0f, {60.0f, 50.0f}, t0);
    struct Case {
        double at;
        bool red, green;
    };
    // Green is still waiting at 0.1 and visible at 0.3. At 0.55 red has finished its own half
    // second while green, which started later, is still flying; by 0.71 both are gone.
    const Case cases[] = {{0.0, true, false},  {0.1, true, false},   {0.3, true, true},
                          {0.55, false, true}, {0.71, false, false}, {2.0, false, false}};
    for (const auto& c : cases) {
        Frame f;
        paint_blink(f.px, f.w, f.h, anim, std::make_pair(100.0, 20.0), at_seconds(t0, c.at));
        // The interior is painted unblended, so searching for the exact color is enough to find a
        // shape wherever its flight has taken it.
        const bool red = std::count(f.px.begin(), f.px.end(), 0xFF0000u) > 0;
        const bool green = std::count(f.px.begin(), f.px.end(), 0x00FF00u) > 0;
        EXPECT_EQ(red, c.red) << c.at;
        EXPECT_EQ(green, c.green) << c.at;
    }
}

TEST(Fireflies, DotCentreTurnsWhiteAtFullFlickerAndTheRimIsUnchanged) {
    Frame f;
    // The dot's centre falls on the middle of pixel (20, 30), so the squared distance there is 0.
    // Two pixels to the right it is 4, and 4 / 36 of 256 gives row 28, which has full color and no
    // white.
    paint_glow_dot(f.px, f.w, f.h, 20.5f, 30.5f, 6.0f, 1.0f, 0x00204080);
    EXPECT_EQ(f.at(20, 30), 0x00FFFFFFu);  // index 0
    // Pixels whose squared distance reaches the last rows of the profile keep their color.
    EXPECT_EQ(f.at(26, 30), kBg);  // d2 = 36 = r^2: outside
    // Inside the colored zone but off the white core: the dot's own color.
    EXPECT_EQ(f.at(22, 30), 0x00204080u);
    // Top bytes are kept.
    Frame g;
    // With only the top byte set, this shows both that a painted pixel keeps it and that a pixel
    // far from the dot stays as it was.
    for (auto& p : g.px) p = 0xAB000000;
    paint_glow_dot(g.px, g.w, g.h, 20.5f, 30.5f, 6.0f, 1.0f, 0x00204080);
    EXPECT_EQ(g.at(20, 30), 0xABFFFFFFu);
    EXPECT_EQ(g.at(0, 0), 0xAB000000u);
}

TEST(Fireflies, RimIndexLeavesPixelUnchanged) {
    // With r = 16 the profile index is the squared distance itself.
    Frame f;
    // The profile index is the squared distance times 256 / r^2, and that factor is 1 when r is
    // 16.
    paint_glow_dot(f.px, f.w, f.h, 50.5f, 50.5f, 16.0f, 1.0f, 0x00FF0000);
    EXPECT_EQ(f.at(65, 55), kBg);  // d2 = 250: a rim row, weights 0
    // Index 128 (d2 = 128 = 8^2 + 8^2): color weight 114, no white.
    const uint32_t p = f.at(58, 58);
    // Divisions drop the fraction: 0x30 is 48, and 48 * 114 / 255 is 21, which leaves 27. Green
    // fades towards 0 as blue does and has the same result, while red rises by 207 * 114 / 255 =
    // 92 to 140.
    EXPECT_EQ(p & 0xFF, 0x30u - 0x30u * 114 / 255);
    EXPECT_EQ(p >> 16 & 0xFF, 0x30u + (0xFFu - 0x30u) * 114 / 255);
    EXPECT_EQ(p >> 8 & 0xFF, 27u);
}

// A plain restatement of the dot over its whole bounding square, to check the
// row chords and the shortened channel arithmetic.
void reference_dot(std::vector<uint32_t>& buf, std::size_t w, std::size_t h, float x, float y, float r,
                   float f, uint32_t color) {
    // Flicker becomes a factor from 0 to 256, so that after the shift by 8 a full flicker leaves a
    // weight unchanged. Values above 1 count as 1.
    const auto A = static_cast<int64_t>(std::min(f, 1.0f) * 256.0f);
    // This is 256 / r^2 scaled up by 65536, so an integer multiply and a shift by 16 can replace a
    // division for each pixel.
    const auto q = static_cast<uint64_t>(16777216.0f / (r * r));
    for (int64_t py = std::max<int64_t>(static_cast<int64_t>(std::floor(y - r)), 0);
         py < std::min<int64_t>(static_cast<int64_t>(std::ceil(y + r)), static_cast<int64_t>(h)); ++py)
        for (int64_t px = std::max<int64_t>(static_cast<int64_t>(std::floor(x - r)), 0);
             px < std::min<int64_t>(static_cast<int64_t>(std::ceil(x + r)), static_cast<int64_t>(w)); ++px) {
            // Distances are measured to the middle of the pixel, hence the half added to both
            // coordinates.
            const float dx = static_cast<float>(px) + 0.5f - x, dy = static_cast<float>(py) + 0.5f - y;
            const float d2 = dx * dx + dy * dy;
            if (!(d2 < r * r)) continue;
            // The squared distance loses its fraction before the multiply, which affects the row
            // chosen and so must stay the same for an exact match. The limit of 255 keeps the
            // index inside the table.
            const auto idx = std::min<uint64_t>((static_cast<uint64_t>(d2) * q) >> 16, 255);
            const int64_t cw = (A * glow::PROFILE[idx].color_weight) >> 8;
            const int64_t ww = (A * glow::PROFILE[idx].white_weight) >> 8;
            if (cw == 0 && ww == 0) continue;
            uint32_t& p = buf[static_cast<std::size_t>(py) * w + static_cast<std::size_t>(px)];
            uint32_t out = p & 0xFF000000u;
            for (int s : {16, 8, 0}) {
                const int64_t c = p >> s & 0xFF, k = color >> s & 0xFF;
                // The channel moves towards the dot's color first and then from there towards
                // white, and swapping the two steps would change the result. The numbers are
                // signed because the color may be darker than the background, and division then
                // rounds towards zero.
                const int64_t c1 = c + cw * (k - c) / 255;
                out |= static_cast<uint32_t>(c1 + (255 - c1) * ww / 255) << s;
            }
            p = out;
        }
}

TEST(Fireflies, MatchesAPlainRestatement) {
    std::mt19937 rng(99);
    // The ranges reach past the 120 by 100 frame, so dots get cut by its edges or miss it, and
    // flickers above 1 exercise the limit.
    std::uniform_real_distribution<float> pos(-10.0f, 130.0f), rad(0.5f, 60.0f), fl(0.05f, 1.2f);
    for (int i = 0; i < 40; ++i) {
        Frame a, b;
        // Both frames begin with the same random pixels, top bytes included, so a channel mix-up
        // or a lost top byte shows as a difference.
        for (std::size_t k = 0; k < a.px.size(); ++k) a.px[k] = b.px[k] = static_cast<uint32_t>(rng());
        const float x = pos(rng), y = pos(rng), r = rad(rng), f = fl(rng);
        const uint32_t color = rng() & 0xFFFFFF;
        paint_glow_dot(a.px, a.w, a.h, x, y, r, f, color);
        reference_dot(b.px, b.w, b.h, x, y, r, f, color);
        ASSERT_EQ(a.px, b.px) << x << "," << y << " r=" << r << " f=" << f;
    }
}

// Where shape i of the animation is and how it glows E seconds in, restated
// from the flight rules: nullopt when it is not drawn.
struct RefFly {
    float x, y, r, f;
};
std::optional<RefFly> reference_fly(const BlinkAnimation& a, std::size_t i, float E, float tx, float ty) {
    const float local = E - a.squares[i].delay;
    if (local < 0.0f) return std::nullopt;
    // At the end of its time a dot is gone rather than drawn at its target, so t = 1 gives no
    // result.
    const float t = std::min(local / a.per_square, 1.0f);
    if (t >= 1.0f) return std::nullopt;
    const auto smooth = [](float v) {
        v = std::clamp(v, 0.0f, 1.0f);
        return v * v * (3.0f - 2.0f * v);
    };
    float u = 0.0f, k = 1.0f;
    // For the first 15 percent of its time a dot waits at the centre. After that u runs from 0 to
    // 1, while k falls from 1 to 0 at u = 0.4 and climbs back to 1, so the lift (1 - k) * arc
    // peaks there and is zero at both ends.
    if (t >= 0.15f) {
        u = (t - 0.15f) / 0.85f;
        k = u < 0.4f ? std::pow(1.0f - u / 0.4f, 4.0f) : std::pow((u - 0.4f) / 0.6f, 3.0f);
    }
    const float dx = tx - a.centre.first, dy = ty - a.centre.second;
    const float arc = std::fabs(dx) * 0.19f + 13.0f;
    // P falls from 1 to 0, so the share of the way covered, 1 - P, grows quickly at first and
    // slows down near the target.
    const float P = std::pow(1.0f - u, 1.65f);
    // The shrinking is over at u = 0.75, where s is 0; from there on the radius is 5 whatever the
    // starting size.
    const float s = 1.0f - smooth(u / 0.75f);
    // The brightness swings between 0.7 and 1.0 at 16.5 cycles a second, and the index shifts the
    // phase so that dots do not flicker together.
    const float f =
        std::sin(static_cast<float>(i) * 2.3f + local * 16.5f * 2.0f * 3.14159265358979f) * 0.15f + 0.85f;
    const float r = (a.size * 0.5f - 5.0f) * s + 5.0f;
    if (f <= 0.0f || r < 0.5f) return std::nullopt;
    return RefFly{a.centre.first + dx * (1.0f - P), a.centre.second + dy * (1.0f - P) - (1.0f - k) * arc, r,
                  f};
}

// Many dots at once (more than are painted together in one pass over the
// rows), overlapping with different colors and flickers, cut by every edge of
// an odd-sized buffer whose channels all differ, must come out exactly as the
// dots painted one after another by the plain formula.
TEST(Fireflies, ManyDotsMatchPaintingThemOneAfterAnother) {
    const auto t0 = Clock::time_point{} + std::chrono::hours(1);
    constexpr std::size_t w = 97, h = 83;
    std::vector<uint32_t> background(w * h);
    // Each channel follows its own pattern and the top two bits vary as well, so reading a pixel
    // from the wrong place or swapping channels changes the result.
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x)
            background[y * w + x] = static_cast<uint32_t>((x * 37 + y * 11) & 0xFF) << 16 |
                                    static_cast<uint32_t>((x * x + 3 * y) & 0xFF) << 8 |
                                    static_cast<uint32_t>(((x ^ y) * 5 + y * y) & 0xFF) |
                                    static_cast<uint32_t>((x + y) & 3) << 30 | 0x0A000000u;
    struct Case {
        float size;
        std::pair<float, float> centre;
        std::optional<std::pair<double, double>> cursor;
        double at;
    };
    const Case cases[] = {
        // Dots wider than the buffer, cut by all four edges.
        {151.0f, {48.3f, 41.7f}, std::make_pair(60.6, 30.2), 0.07},
        {151.0f, {48.3f, 41.7f}, std::make_pair(60.6, 30.2), 0.19},
        // Flying out over the top right corner from near the bottom left.
        {41.0f, {3.6f, 80.4f}, std::make_pair(95.2, 1.5), 0.2},
        {41.0f, {3.6f, 80.4f}, std::make_pair(95.2, 1.5), 0.33},
        // Towards the left and up, past the buffer's origin.
        {63.0f, {90.5f, 60.49f}, std::make_pair(-20.0, -15.75), 0.27},
        // No cursor: rising and falling in place; a small magnifier.
        {23.0f, {47.51f, 12.2f}, std::nullopt, 0.26},
        {9.0f, {0.4f, 82.6f}, std::nullopt, 0.12},
    };
    for (const auto& c : cases) {
        // Eleven squares 0.021 seconds apart put the last at 0.21. At 0.07 the first four have
        // started and at 0.19 the first ten, so the cases paint different numbers of overlapping
        // dots.
        std::vector<BlinkSquare> squares;
        for (uint32_t i = 0; i < 11; ++i)
            squares.push_back({(0x13u + i * 0x2Fu) << 16 | (0xF0u - i * 0x17u) << 8 | (i * 0x51u & 0xFF),
                               static_cast<float>(i) * 0.021f});
        const auto anim = make(BlinkStyle::Fireflies, std::move(squares), c.size, c.centre, t0);
        const auto now = at_seconds(t0, c.at);
        std::vector<uint32_t> got = background, want = background;
        paint_blink(got, w, h, anim, c.cursor, now);

        // The pixels are compared without tolerance, so the elapsed time is worked out in float
        // here; a double would give slightly different positions and flickers.
        const float E =
            static_cast<float>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - t0).count()) / 1e9f;
        const float tx = c.cursor ? static_cast<float>(c.cursor->first) : c.centre.first;
        const float ty = c.cursor ? static_cast<float>(c.cursor->second) : c.centre.second;
        std::size_t drawn = 0;
        // Blending depends on order where dots overlap, so the reference paints them by rising
        // index, each on top of the ones before.
        for (std::size_t i = 0; i < anim.squares.size(); ++i)
            if (const auto d = reference_fly(anim, i, E, tx, ty)) {
                reference_dot(want, w, h, d->x, d->y, d->r, d->f, anim.squares[i].color);
                ++drawn;
            }
        // Without these two checks a case in which nothing was drawn, or every dot missed the
        // buffer, would pass without testing anything.
        EXPECT_GE(drawn, 3u) << c.at;
        EXPECT_NE(want, background) << c.at;
        for (std::size_t k = 0; k < w * h; ++k)
            ASSERT_EQ(got[k], want[k])
                << "size " << c.size << " at " << c.at << " pixel (" << k % w << ", " << k / w << ")";
    }
}

TEST(Fireflies, RadiusGrowsToFiveWithASmallMagnifier) {
    const auto t0 = Clock::time_point{} + std::chrono::hours(1);
    const auto anim = make(BlinkStyle::Fireflies, {{0x00FF8000, 0.0f}}, 9.0f, {60.5f, 50.5f}, t0);
    Frame start;
    paint_blink(start.px, start.w, start.h, anim, std::nullopt, t0);
    const auto b0 = start.changed_box();
    // r = 4.5 at the start: the dot stays within 9 px.
    EXPECT_LE(b0[2] - b0[0], 9);
    Frame late;
    // At 0.49 of 0.5 seconds the size change is over and the radius is 5, so the dot may span up
    // to 10 pixels. A starting size of 9 gives a radius of 4.5, so here the dot grows instead of
    // shrinking.
    paint_blink(late.px, late.w, late.h, anim, std::nullopt, at_seconds(t0, 0.49));
    const auto b1 = late.changed_box();
    EXPECT_GE(b1[2] - b1[0], b0[2] - b0[0]);
    EXPECT_LE(b1[2] - b1[0], 10);
    Frame done;
    paint_blink(done.px, done.w, done.h, anim, std::nullopt, at_seconds(t0, 0.5));
    EXPECT_EQ(done.changed_box()[2], -1);
}

TEST(BlinkRect, CoversThePathAndClampsAtTheBuffer) {
    const auto t0 = Clock::time_point{} + std::chrono::hours(1);
    struct Case {
        std::pair<float, float> centre;
        std::optional<std::pair<double, double>> cursor;
        DamageRect want;
    };
    // The expected values are left, top, width and height. The area reaches 10 pixels around both
    // the centre and the cursor, plus the arc height above: in the first case left is 60 - 10, top
    // is 50 - 10 - 23 = 17, right is 110 + 10 and bottom is 70 + 10.
    const Case cases[] = {
        // S = 9, h = 4, a = ceil(50 * 0.19 + 13) = 23.
        {{60.0f, 50.0f}, std::make_pair(110.0, 70.0), {50, 17, 70, 63}},
        // No cursor: the target is the centre; a = 13.
        {{60.0f, 50.0f}, std::nullopt, {50, 27, 20, 33}},
        // Cursor left of and above the centre, near the origin: clamped, not wrapped.
        {{10.0f, 8.0f}, std::make_pair(-30.0, -40.0), {0, 0, 20, 18}},
        // Far right and low: cut at the buffer's size.
        {{100.0f, 90.0f}, std::make_pair(119.0, 99.0), {90, 63, 30, 37}},
    };
    for (const auto& c : cases) {
        // There are no squares and the time is the start, so the rectangle has to come from the
        // centre, cursor and size alone and cover the whole flight, not just what is visible now.
        const auto anim = make(BlinkStyle::Converge, {}, 9.0f, c.centre, t0);
        Frame f;
        EXPECT_EQ(paint_blink(f.px, f.w, f.h, anim, c.cursor, t0), c.want) << c.centre.first;
    }
}

TEST(BlinkRect, NoneStyleDrawsNothing) {
    const auto t0 = Clock::time_point{} + std::chrono::hours(1);
    const auto anim = make(BlinkStyle::None, {{0xFFFFFF, 0.0f}}, 15.0f, {50.0f, 50.0f}, t0);
    Frame f;
    // Other styles would show this square at 0.2 seconds, since its delay is 0 and it flies for
    // 0.5, so the empty frame is due to the style.
    paint_blink(f.px, f.w, f.h, anim, std::nullopt, at_seconds(t0, 0.2));
    EXPECT_EQ(f.changed_box()[2], -1);
}

}  // namespace
