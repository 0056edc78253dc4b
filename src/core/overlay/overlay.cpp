/*
 * Drives the color picker between input and painting. Actions change the cursor, the settings or
 * the list of picks, and mark what has to be redrawn; a frame then advances timers, key repeat,
 * springs and the help panel by the elapsed time, builds the magnifier's layout and hands over to
 * paint. Both sides share the activity time that feeds the watchdog and the redraw flag that asks
 * for another frame. A session ends by setting a finished flag, after a pick, a cancel or a
 * timeout, and the picks are then taken out once, together with the adjusted settings.
 */
#include "core/overlay/overlay.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/terminal.hpp"
#include "platform/num.hpp"

namespace zolt::core::overlay {

namespace {

using num::clamp_cast;
using num::round_sat;
using num::sat_cast;

// Lies below hud::kNotPainted, so a panel resting here is not painted.
constexpr double kHudHidden = -700.0;

// Time that stands still or runs backwards counts as zero, so a frame step is not negative.
double seconds_between(TimePoint from, TimePoint to) {
    if (to <= from) return 0.0;
    return std::chrono::duration<double>(to - from).count();
}

uint64_t whole_ms_between(TimePoint from, TimePoint to) {
    // Without this a negative span would wrap to a huge unsigned number and every timeout tested
    // with it would pass.
    if (to <= from) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// Step of the aperture, size and aim actions: a tenth of the value, at least 2, always even.
uint32_t step_for(uint32_t v) {
    // 155 gives 15, then 14 once the low bit is cleared; 9 gives 0 and so 2. An even step keeps an
    // odd value odd.
    uint32_t s = v / 10;
    if (s < 3) s = 2;
    return s & ~1u;
}

// One implicit-Euler step of a unit-mass spring; snaps when close and slow.
void spring_step(double& x, double& v, double target, double k, double c, double dt) {
    // The velocity is solved against the force at the end of the step, which keeps stiff springs
    // from blowing up on long frames. With x = 0, v = 0, target 100, k = 100, c = 20 and dt =
    // 0.016 it is 160 / 1.3456, about 119, and x moves to about 1.9.
    double nv = (v + dt * k * (target - x)) / (1.0 + dt * c + dt * dt * k);
    double nx = x + dt * nv;
    // A spring that cannot settle (broken physics settings) must not feed NaN
    // into the layout; it lands on its target instead.
    if (!std::isfinite(nx) || !std::isfinite(nv) || (std::abs(nx - target) < 0.1 && std::abs(nv) < 0.1)) {
        // Landing exactly on the target matters: the layout tests for rest by comparing the values
        // for equality.
        nx = target;
        nv = 0.0;
    }
    x = nx;
    v = nv;
}

// Raises an even value by one. A value at or below an odd bound therefore stays within that bound,
// which the clamps below rely on.
uint32_t make_odd(uint32_t v) { return v | 1u; }

}  // namespace

// The code font takes its size from the config as it is, while the panel font is sized by the
// scale. An empty clock function falls back to the real clock.
OverlayApp::OverlayApp(capture::PhysicalCanvas canvas_in, config::Config config_in, FontBytes font,
                       FontBytes hud_font, std::string label, double scale_in, NowFn now_in)
    : magnifier(text::TextRenderer(std::move(font), config_in.font.size)),
      hud_renderer(std::move(hud_font), static_cast<float>(52.0 * scale_in)),
      canvas(std::move(canvas_in)),
      config(std::move(config_in)),
      compositor_label(std::move(label)),
      scale(scale_in),
      now(now_in ? std::move(now_in) : NowFn(&Clock::now)) {}

OverlayApp OverlayApp::create(capture::PhysicalCanvas canvas, config::Config cfg, FontBytes font,
                              FontBytes hud_font, std::string compositor_label, double scale, NowFn now) {
    auto& m = cfg.magnifier;
    // The same bounds the actions keep: size odd in [1, ...], aperture odd in
    // [1, size], aim odd in [1, aperture]. A hand-edited file may hold anything.
    m.size = make_odd(m.size);
    // Size, aperture and aim are settled in this order because each is the bound of the next. Size
    // 100, aperture 200 and aim 0 become 101, 101 and 1.
    m.aperture = std::min(make_odd(m.aperture), m.size);
    const uint32_t* override_aim = config::PICK_AVERAGE_OVERRIDE.get();
    // A non-null override replaces the configured aim, but still passes through the same rounding
    // and bound.
    uint32_t aim = override_aim ? *override_aim : m.aim_size;
    m.aim_size = std::min(make_odd(aim), m.aperture);

    OverlayApp app(std::move(canvas), std::move(cfg), std::move(font), std::move(hud_font),
                   std::move(compositor_label), scale, std::move(now));
    TimePoint t = app.now();
    app.hud_created = t;
    // A panel that is switched on starts in place instead of sliding in. The first-frame flag lets
    // slide_hud hide it at once if the cursor turns out to be in its area.
    app.hud_offset = app.config.hud.show ? 0.0 : kHudHidden;
    app.hud_first_frame = app.config.hud.show;
    const auto& tl = app.tile();
    app.tile_size = {tl.width, tl.height};
    app.created = t;
    app.last_activity = t;
    app.frame_color = app.config.colors.frame;
    return app;
}

// An active index out of range falls back to the first tile, so the canvas must hold at least one.
size_t OverlayApp::tile_index() const { return canvas.active < canvas.tiles.size() ? canvas.active : 0; }

const capture::MonitorTile& OverlayApp::tile() const { return canvas.tiles[tile_index()]; }

// Buffers are marked as showing no tile rather than forgotten: the next paint
// of each then reuses its entry instead of allocating one, mid-animation too.
void OverlayApp::invalidate_render() {
    for (auto& e : buffer_tiles) e.second = NO_TILE;
    pristine_buffers.clear();
    damage.clear();
}

void OverlayApp::adopt_pristine(const void* buffer, size_t t) {
    // Drops an earlier record of the buffer first, so that it has at most one entry and a lookup
    // cannot find a stale tile.
    std::erase_if(pristine_buffers, [buffer](const auto& p) { return p.first == buffer; });
    pristine_buffers.emplace_back(buffer, t);
}

// Uses the record up even when the tile differs, so one adoption can answer true at most once.
bool OverlayApp::take_pristine(const void* buffer, size_t t) {
    auto it = std::find_if(pristine_buffers.begin(), pristine_buffers.end(),
                           [buffer](const auto& p) { return p.first == buffer; });
    if (it == pristine_buffers.end()) return false;
    const bool same = it->second == t;
    pristine_buffers.erase(it);
    return same;
}

// Marks just the buffers that show this tile; the others keep their contents and can still be
// updated in part.
void OverlayApp::forget_tile(size_t t) {
    for (auto& e : buffer_tiles)
        if (e.second == t) e.second = NO_TILE;
}

void OverlayApp::apply_scale(double new_scale) {
    scale = new_scale;
    magnifier.renderer.update_size(config.font.size);
    // The panel font follows the scale, 78 at a scale of 1.5, so the cached panel and the buffers
    // drawn at the old scale are dropped below.
    hud_renderer.update_size(static_cast<float>(52.0 * new_scale));
    hud_cache_valid = false;
    invalidate_render();
}

// Empty values make the next step_springs_and_layout start afresh: the position at the cursor, the
// size from zero or at its target, the text width at its target.
void OverlayApp::restart_magnifier() {
    magnifier.pos.reset();
    magnifier.size.reset();
    magnifier.text_width.reset();
    magnifier.pos_velocity = {0.0, 0.0};
    magnifier.size_velocity = 0.0;
    magnifier.text_width_velocity = 0.0;
    magnifier.time = 0.0;
}

// The cursor as a sampling point: clamped to [0, 2^32 - 1] and truncated. Both
// the aim color and the picked color read through this, so what the readout
// shows is what a click picks.
std::pair<uint32_t, uint32_t> OverlayApp::sample_point() const {
    if (!cursor) return {0, 0};
    return {sat_cast<uint32_t>(cursor->first), sat_cast<uint32_t>(cursor->second)};
}

void OverlayApp::arm_repeat(int32_t dx, int32_t dy, bool jump, TimePoint t) {
    // The same direction and kind leaves the timers alone, so repeated key events do not restart
    // the initial delay. A change of either starts it over.
    if (repeat_since && repeat_jump == jump && repeat_dir == std::pair{dx, dy}) return;
    repeat_since = t;
    repeat_last = t;
    repeat_dir = {dx, dy};
    repeat_jump = jump;
}

void OverlayApp::handle_action(const OverlayAction& act) {
    TimePoint t = now();
    // Counts as activity even if the action then does nothing, so any input holds the watchdog
    // off.
    last_activity = t;
    auto& m = config.magnifier;
    auto disarm = [this] { repeat_since.reset(); };

    std::visit(
        [&](const auto& a) {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, action::AdjustAperture>) {
                // A positive delta shrinks the aperture and so raises the zoom: 15 with delta 1
                // becomes 13. The signed 64-bit sum keeps a large step from wrapping before the
                // clamp.
                int64_t v = int64_t{m.aperture} - int64_t{step_for(m.aperture)} * a.delta;
                auto na = static_cast<uint32_t>(std::clamp<int64_t>(v, 1, m.size));
                if (na == m.aperture) return;
                m.aperture = na;
                m.aim_size = std::min(m.aim_size, na);
                invalidate_render();
            } else if constexpr (std::is_same_v<A, action::AdjustSize>) {
                int64_t v = int64_t{m.size} + int64_t{step_for(m.size)} * a.delta;
                // The limits are applied while the value is still signed, so a step below zero
                // ends at 15 instead of wrapping. Size 155 with delta 1 gives 169.
                if (v < 16) v = 15;
                if (v > 901) v = 901;
                auto ns = make_odd(static_cast<uint32_t>(v));
                int32_t minw = min_window_for_text();
                // The text's height is a lower bound applied after the limits, so tall text can
                // lift the size above 901.
                if (minw > 0 && std::cmp_less(ns, minw)) ns = make_odd(static_cast<uint32_t>(minw));
                if (ns == m.size) return;
                m.size = ns;
                // Shrinking the size pulls the aperture down with it, and the aperture the aim, to
                // keep aim <= aperture <= size.
                m.aperture = std::min(m.aperture, ns);
                m.aim_size = std::min(m.aim_size, m.aperture);
                invalidate_render();
            } else if constexpr (std::is_same_v<A, action::Nudge>) {
                if (!cursor) return;
                const auto& tl = tile();
                double maxx = tl.width > 0 ? double(tl.width - 1) : 0.0;
                double maxy = tl.height > 0 ? double(tl.height - 1) : 0.0;
                cursor->first = std::clamp(cursor->first + a.dx, 0.0, maxx);
                cursor->second = std::clamp(cursor->second + a.dy, 0.0, maxy);
                // clamp lets NaN through, because both of its comparisons are false, so it is
                // caught afterwards.
                if (std::isnan(cursor->first)) cursor->first = 0;
                if (std::isnan(cursor->second)) cursor->second = 0;
                needs_redraw = true;
                arm_repeat(a.dx, a.dy, false, t);
            } else if constexpr (std::is_same_v<A, action::Jump>) {
                if (!cursor) return;
                // The walk starts from the truncated pixel that is also sampled, so a fractional
                // cursor lands on a whole pixel.
                auto [x, y] = sample_point();
                cursor = find_jump_target(x, y, a.dx, a.dy);
                needs_redraw = true;
                arm_repeat(a.dx, a.dy, true, t);
            } else if constexpr (std::is_same_v<A, action::AdjustFontSize>) {
                disarm();
                float f = config.font.size;
                float r;
                // Zero means no text, and sizes between 0 and 10 are stepped over: up from 0 goes
                // to 10, down from 10 goes to 0, and 12 down by one step gives 10.
                if (f == 0.0f) {
                    r = a.delta > 0 ? 10.0f : (a.delta < 0 ? 0.0f : f);
                } else if (f == 10.0f && a.delta < 0) {
                    r = 0.0f;
                } else {
                    r = std::clamp(f + 2.0f * static_cast<float>(a.delta), 10.0f, 200.0f);
                }
                // Written as a negation so that a NaN size returns here as well.
                if (!(std::abs(r - f) > 0.1f)) return;
                config.font.size = r;
                magnifier.renderer.update_size(r);
                // Must follow the renderer's size change, since the height is measured with the
                // new font. The size is raised if the text needs it and is not lowered again.
                int32_t minw = min_window_for_text();
                if (minw > 0 && std::cmp_greater(minw, m.size))
                    m.size = make_odd(static_cast<uint32_t>(minw));
                invalidate_render();
                hud_cache_valid = false;
            } else if constexpr (std::is_same_v<A, action::AdjustAim>) {
                int64_t v = int64_t{m.aim_size} + int64_t{step_for(m.aim_size)} * a.delta;
                // The aperture is odd, so rounding up after the min cannot pass it: aim 9 at
                // aperture 9 with delta 1 gives 11, then 9, and nothing changes.
                uint32_t na = v <= 0 ? 1u : make_odd(static_cast<uint32_t>(std::min<int64_t>(v, m.aperture)));
                if (na == m.aim_size) return;
                m.aim_size = na;
                invalidate_render();
            } else if constexpr (std::is_same_v<A, action::SelectFormat>) {
                disarm();
                // Digits 1 to 9 select the first nine formats and 0 the tenth.
                size_t index = a.digit == 0 ? 9 : a.digit - 1;
                const auto& keys = config.templates.keys;
                if (index >= keys.size()) return;
                // A format without a copy template cannot be selected, even if it has one for
                // display.
                if (!config.templates.copy.entries.contains(keys[index])) return;
                config.templates.selected = keys[index];
                needs_redraw = true;
                invalidate_render();
                hud_cache_valid = false;
            } else if constexpr (std::is_same_v<A, action::ToggleHud>) {
                disarm();
                config.hud.show = !config.hud.show;
                if (config.hud.show) {
                    hud_gate_start = t;
                    // A negative delay is over as soon as it starts, so a panel switched on by
                    // hand slides in at once. Having a start time set also keeps slide_hud from
                    // choosing a wait of its own.
                    hud_gate_delay = -1.0;
                } else {
                    hud_gate_start.reset();
                }
                needs_redraw = true;
            } else if constexpr (std::is_same_v<A, action::Pick>) {
                // The click that ended the pick ended it: a second click of a
                // double click is no new pick.
                if (!config.pick.enabled || pick_ended()) return;
                disarm();
                if (!cursor) return;
                auto [sx, sy] = sample_point();
                uint32_t aim = m.aim_size == 0 ? 1 : m.aim_size;
                auto rgb = canvas.sample_average(sx, sy, static_cast<int32_t>(aim / 2));
                // Packed with red in the low byte and opaque alpha on top: 0x12, 0x34, 0x56 become
                // 0xFF563412. take_session unpacks in the same order; the frame color has red in
                // the higher byte instead.
                uint32_t color =
                    uint32_t{rgb[0]} | uint32_t{rgb[1]} << 8 | uint32_t{rgb[2]} << 16 | 0xFF000000u;
                picks.push_back(Pick{tile_index(), color, sat_cast<int32_t>(cursor->first),
                                     sat_cast<int32_t>(cursor->second)});
                // The desktop position is fixed at pick time, from the tile recorded in the pick.
                picks.back().position = desktop_point(picks.back());
                // A stashed pick keeps the overlay open for more; the flash is set to full and
                // fades in render.
                if (a.stash) {
                    deck_flash = 1.0f;
                    needs_redraw = true;
                    return;
                }
                BlinkStyle style = BlinkStyle::from_config(config.physics.blink_effect);
                if (style == BlinkStyle::None) {
                    finished = true;
                    return;
                }
                BlinkAnimation b;
                b.style = style;
                b.size = static_cast<float>(make_odd(m.size));
                if (magnifier.pos && magnifier.size) {
                    // Centres the animation on the box as it is drawn now, mid-spring included:
                    // one pixel of border plus half the grid. A position of 100 and a size of 155
                    // give 178.5.
                    double s = double(make_odd(
                        clamp_cast<uint32_t>(std::max<int64_t>(round_sat<int64_t>(*magnifier.size), 0))));
                    b.centre = {static_cast<float>(magnifier.pos->first + 1 + s * 0.5),
                                static_cast<float>(magnifier.pos->second + 1 + s * 0.5)};
                } else {
                    b.centre = {static_cast<float>(cursor->first), static_cast<float>(cursor->second)};
                }
                // Several picks get 0.21 s more in total, 0.71 s against 0.5 s for one, while the
                // time per square stays the same.
                const float spread = picks.size() >= 2 ? 0.21f : 0.0f;
                b.squares = build_blink_squares(picks);
                invalidate_render();
                b.start = t;
                b.total = spread + 0.5f;
                b.per_square = 0.5f;
                blink = std::move(b);
                needs_redraw = true;
            } else if constexpr (std::is_same_v<A, action::Cancel>) {
                // Escape while the pick animation plays must not throw the pick away.
                if (pick_ended()) return;
                disarm();
                picks.clear();
                finished = true;
            } else if constexpr (std::is_same_v<A, action::StopRepeat>) {
                // The direction must match, so releasing one arrow does not stop the repeat of
                // another pressed after it.
                if (repeat_since && repeat_dir == std::pair{a.dx, a.dy}) disarm();
            }
        },
        act);
}

// Walks from the start until some channel differs from the start pixel by more than the threshold.
// Comparing with the start, not the neighbor, makes a slow gradient stop too: at threshold 10, a
// channel running 100, 104, 108, 112 stops at 112.
std::pair<double, double> OverlayApp::find_jump_target(uint32_t x, uint32_t y, int32_t dx, int32_t dy) const {
    const auto& tl = tile();
    const int64_t w = tl.width, h = tl.height;
    // Without a direction the walk would never leave its start point.
    if (dx == 0 && dy == 0) return {double(x), double(y)};
    auto pixel_at = [&](int64_t px, int64_t py) -> uint32_t {
        uint64_t idx = uint64_t(py) * uint64_t(w) + uint64_t(px);
        return idx < tl.words().size() ? tl.words()[idx] : 0u;
    };
    // A start outside the tile is compared as zero in every channel.
    uint32_t ref = (int64_t{x} < w && int64_t{y} < h) ? pixel_at(x, y) : 0u;
    auto diff = [](uint32_t a, uint32_t b) {
        int dr = std::abs(int((a >> 16) & 0xFF) - int((b >> 16) & 0xFF));
        int dg = std::abs(int((a >> 8) & 0xFF) - int((b >> 8) & 0xFF));
        int db = std::abs(int(a & 0xFF) - int(b & 0xFF));
        return std::max({dr, dg, db});
    };
    int64_t px = int64_t{x} + dx, py = int64_t{y} + dy;
    while (px >= 0 && px < w && py >= 0 && py < h) {
        if (diff(pixel_at(px, py), ref) > config.magnifier.jump_threshold) return {double(px), double(py)};
        px += dx;
        py += dy;
    }
    // Nothing differed, so the walk has left the tile and is brought back to the edge: 1920
    // becomes 1919 in a tile 1920 wide. An empty tile gives 0.
    return {double(std::clamp<int64_t>(px, 0, std::max<int64_t>(w - 1, 0))),
            double(std::clamp<int64_t>(py, 0, std::max<int64_t>(h - 1, 0)))};
}

int32_t OverlayApp::min_window_for_text() {
    if (config.font.size <= 0.0f) return 0;
    // Also refreshes the cached template, so the font scale has to be read after this call.
    const std::string_view text = magnifier.prepare_text(config, 0, 0, 0);
    float fs = magnifier.font_scale();
    auto [tw, th] = magnifier.renderer.measure_text_bounds(text, fs, config.templates.show.line_spacing);
    (void)tw;
    int32_t h = num::ceil_sat<int32_t>(th);
    // Zero means that the text sets no lower bound. A height of 41.2 is rounded up to 42 and needs
    // 62, which the callers make odd.
    return h > 0 ? num::clamp_cast<int32_t>(int64_t{h} + 20) : 0;
}

// Divides tile pixels by the tile's scale and adds its origin: x = 300 at scale 1.5 in a tile at
// 1920 gives 2120. The sum is made in 64 bits and clamped; an unknown tile returns the raw point.
std::pair<int32_t, int32_t> OverlayApp::desktop_point(const Pick& p) const {
    if (p.tile >= canvas.tiles.size()) return {p.x, p.y};
    const auto& tl = canvas.tiles[p.tile];
    int64_t gx = int64_t{round_sat<int32_t>(double(p.x) / tl.scale)} + tl.x;
    int64_t gy = int64_t{round_sat<int32_t>(double(p.y) / tl.scale)} + tl.y;
    return {clamp_cast<int32_t>(gx), clamp_cast<int32_t>(gy)};
}

// Empties the picks, so a second call returns no colors. The config goes along with the changes
// made by actions.
OverlaySession OverlayApp::take_session() {
    OverlaySession s;
    s.colors.reserve(picks.size());
    for (const auto& p : picks) {
        s.colors.push_back({uint8_t(p.color), uint8_t(p.color >> 8), uint8_t(p.color >> 16), 255});
        s.tile_points.emplace_back(p.tile, p.x, p.y);
        s.positions.push_back(p.position ? *p.position : desktop_point(p));
    }
    s.config = config;
    picks.clear();
    return s;
}

// ----------------------------------------------------------------------------
// Frame logic

bool OverlayApp::render(std::span<uint32_t> buffer, uint32_t width, uint32_t height) {
    // 1. Time step.
    TimePoint t = now();
    // The first frame has nothing to measure from and assumes 16 ms.
    double dt = last_frame ? seconds_between(*last_frame, t) : 0.016;
    last_frame = t;
    needs_redraw = false;
    // 2. Idleness; a stall (or a slow first frame) must not fling the springs.
    float idle = static_cast<float>(seconds_between(last_activity, t));
    // Replaced by one normal step, not capped at 0.1. Idleness is measured on its own, so a stall
    // still counts towards the watchdog.
    if (dt > 0.1) dt = 0.016;
    // 3. Watchdog.
    const uint64_t A = config.system.auto_cancel;
    if (A != 0 && double(idle) >= double(A)) {
        // Logged once, although this branch is reached again in later frames; the frame itself is
        // still painted.
        if (!finished) terminal::log_step("System", "Watchdog: Auto-cancel triggered due to inactivity.");
        finished = true;
    }
    // 4. Deck flash.
    if (deck_flash > 0.0f) {
        // Falls by at least 0.1 per frame, so it ends after ten frames at most; a 40 ms frame
        // takes off 0.2.
        deck_flash = std::max(0.0f, deck_flash - std::max(static_cast<float>(dt) * 5.0f, 0.1f));
        needs_redraw = true;
    }
    // 5. Arrow key repeat: one step per frame at most.
    if (repeat_since) {
        // Frames drive the repeat, so they must keep coming while it is armed. A held key also
        // counts as activity.
        needs_redraw = true;
        last_activity = t;
        uint64_t interval = repeat_jump ? 120 : 30;
        // The first repeat comes after more than 350 ms, later ones 30 ms apart for nudges and 120
        // ms for jumps. A late frame makes one step and does not catch up.
        if (whole_ms_between(*repeat_since, t) > 350 && whole_ms_between(repeat_last, t) >= interval &&
            cursor) {
            if (repeat_jump) {
                auto [x, y] = sample_point();
                cursor = find_jump_target(x, y, repeat_dir.first, repeat_dir.second);
            } else {
                double maxx = tile_size.first > 0 ? double(tile_size.first - 1) : 0.0;
                double maxy = tile_size.second > 0 ? double(tile_size.second - 1) : 0.0;
                double nx = cursor->first + repeat_dir.first, ny = cursor->second + repeat_dir.second;
                cursor = std::pair{std::isnan(nx) ? 0.0 : std::clamp(nx, 0.0, maxx),
                                   std::isnan(ny) ? 0.0 : std::clamp(ny, 0.0, maxy)};
            }
            repeat_last = t;
        }
    }
    // 6. Pick animation.
    if (blink) {
        // The end of the animation is what finishes the pick; this frame then goes on as a normal
        // one. Until then the springs and the panel stand still and there is no layout.
        if (seconds_between(blink->start, t) >= double(blink->total)) {
            blink.reset();
            finished = true;
        } else {
            needs_redraw = true;
            layout.reset();
            return paint(buffer, width, height);
        }
    }
    // 7-13. Magnifier.
    if (!cursor) {
        layout.reset();
    } else {
        // 8. Frame color, pulsing red in the last ten seconds before the watchdog.
        frame_color = config.colors.frame;
        if (A != 0) {
            // With a limit of 30 s the pulse starts after 20 s; a limit of 10 s or less pulses
            // from the start.
            double s = A > 10 ? double(A - 10) : 0.0;
            if (double(idle) > s) {
                needs_redraw = true;
                // The factor rises from 0.5 to 2.5 over the ten seconds, so the pulse quickens
                // towards the end. m swings between 0, the configured color, and 1, full red.
                double p = 0.5 + 2.0 * (double(idle) - s) / 10.0;
                double m = 0.5 + 0.5 * std::sin(2.0 * M_PI * double(idle) * p);
                auto mix = [m](uint32_t c, double target) {
                    return static_cast<uint32_t>(sat_cast<uint8_t>(double(c) * (1.0 - m) + target * m));
                };
                uint32_t f = config.colors.frame;
                frame_color = 0xFF000000u | mix((f >> 16) & 0xFF, 255.0) << 16 |
                              mix((f >> 8) & 0xFF, 30.0) << 8 | mix(f & 0xFF, 30.0);
            }
        }
        step_springs_and_layout(dt, t);
    }
    // 14. Help panel slide.
    slide_hud(dt, t);
    // 15. Paint.
    return paint(buffer, width, height);
}

void OverlayApp::step_springs_and_layout(double dt, TimePoint) {
    auto& mg = magnifier;
    const auto& ph = config.physics;
    const double c = ph.damping;
    // 9. Size spring. A pop effect of 0 means "opens at once": a spring with
    // no stiffness would never arrive, so it lands on its target directly.
    const double size_target = double(config.magnifier.size);
    if (!mg.size) {
        mg.size = ph.pop_effect != 0.0 ? 0.0 : size_target;
        mg.size_velocity = 0.0;
    }
    if (ph.pop_effect == 0.0) {
        mg.size = size_target;
        mg.size_velocity = 0.0;
    } else {
        // The pop effect scales the stiffness, so a larger one opens the box faster.
        spring_step(*mg.size, mg.size_velocity, size_target, ph.stiffness * ph.pop_effect, c, dt);
    }
    mg.time += dt;

    // 10. Aim color and the code text.
    auto [sx, sy] = sample_point();
    uint32_t aim = config.magnifier.aim_size == 0 ? 1 : config.magnifier.aim_size;
    auto rgb = canvas.sample_average(sx, sy, static_cast<int32_t>(aim / 2));
    std::optional<std::string_view> text;
    double w = 0.0;
    size_t text_height = 0;
    if (config.font.size > 0.0f) {
        text = mg.prepare_text(config, rgb[0], rgb[1], rgb[2]);
        auto [mw, mh] =
            mg.renderer.measure_text_bounds(*text, mg.font_scale(), config.templates.show.line_spacing);
        w = std::ceil(double(mw));
        text_height = num::ceil_sat<size_t>(double(mh));
        // A width that is not finite or is negative counts as no text, so it cannot reach the
        // placement sums.
        if (!std::isfinite(w) || w < 0) w = 0;
    }
    // 11. Text-width spring.
    if (!mg.text_width) {
        // Starts at its target, so the first text panel appears at full width and later changes
        // are animated.
        mg.text_width = w;
        mg.text_width_velocity = 0.0;
    }
    spring_step(*mg.text_width, mg.text_width_velocity, w, ph.stiffness, c, dt);

    // 12. Placement (targets) and the position spring.
    const uint32_t S = make_odd(config.magnifier.size);
    const int64_t H = int64_t{S} + 2;
    const int64_t wi = num::sat_cast<int64_t>(w);
    // Box and text panel share one border column, hence 3 and not 4: size 155 with 80 of text
    // takes 238. This uses the target width, so the placement does not wander while the panel is
    // resizing.
    const int64_t W = wi > 0 ? int64_t{S} + wi + 3 : int64_t{S} + 2;
    int64_t minx = 0, miny = 0, maxx = tile_size.first, maxy = tile_size.second;
    if (monitor_rect) {
        minx = monitor_rect->x;
        miny = monitor_rect->y;
        maxx = int64_t{monitor_rect->x} + monitor_rect->width;
        maxy = int64_t{monitor_rect->y} + monitor_rect->height;
    }
    const int64_t cx = sat_cast<int32_t>(cursor->first), cy = sat_cast<int32_t>(cursor->second);
    int64_t left = cx + config.magnifier.offset_x;
    int64_t top = cy - H / 2 + config.magnifier.offset_y;
    // Flips to the left of the cursor when the right side has no room: with the cursor at 1800,
    // offset 20 and width 238 in 1920, 2058 is too far and 1542 is used.
    if (left + W > maxx) left = cx - config.magnifier.offset_x - W;
    if (top + H > maxy) top = maxy - H;
    // The near edges are applied last, so a box larger than the monitor keeps its top left corner
    // in view.
    if (left < minx) left = minx;
    if (top < miny) top = miny;
    const double tx = double(clamp_cast<int32_t>(left)), ty = double(clamp_cast<int32_t>(top));
    if (!mg.pos) {
        mg.pos = *cursor;
        mg.pos_velocity = {0.0, 0.0};
    }
    // The position uses the boosted stiffness while the size is still opening, so both move at a
    // similar pace. With a pop effect of 0 the size is already at its target and the plain
    // stiffness applies.
    const double kpos = std::abs(*mg.size - size_target) > 0.5 ? ph.stiffness * ph.pop_effect : ph.stiffness;
    spring_step(mg.pos->first, mg.pos_velocity.first, tx, kpos, c, dt);
    spring_step(mg.pos->second, mg.pos_velocity.second, ty, kpos, c, dt);

    // 13. Layout.
    MagnifierLayout l;
    l.text = text;
    int64_t sz = std::max<int64_t>(round_sat<int64_t>(*mg.size), 0);
    // A spring can overshoot below zero; that counts as 0 and becomes 1, so the grid stays odd and
    // has a middle.
    l.size = size_t(make_odd(clamp_cast<uint32_t>(sz)));
    l.box_width = l.box_height = l.size + 2;
    l.text_width = size_t(std::max<int64_t>(round_sat<int64_t>(*mg.text_width), 0));
    l.panel_width = l.text_width ? l.text_width + 2 : 0;
    l.total_width = l.text_width ? l.size + l.text_width + 3 : l.size + 2;
    l.text_height = text_height;
    // Screen pixels per sampled pixel, such as 155 / 31 = 5.
    l.zoom = double(l.size) / double(std::max<uint32_t>(config.magnifier.aperture, 1));
    l.x = round_sat<int32_t>(mg.pos->first);
    l.y = round_sat<int32_t>(mg.pos->second);
    l.animating =
        *mg.size != size_target || *mg.text_width != w || mg.pos->first != tx || mg.pos->second != ty;
    if (l.animating) needs_redraw = true;
    layout = std::move(l);
}

void OverlayApp::slide_hud(double dt, TimePoint t) {
    double target = config.hud.show ? 0.0 : kHudHidden;
    if (config.hud.show && cursor) {
        // The panel gives way while the cursor is near the top left corner, within 1050 by 1128
        // pixels at a scale of 1.5. Clearing the gate makes it wait afresh once the cursor leaves.
        if (cursor->first < 700.0 * scale && cursor->second < 752.0 * scale) {
            target = kHudHidden;
            hud_gate_start.reset();
            if (hud_first_frame) hud_offset = kHudHidden;
        }
    }
    if (cursor) hud_first_frame = false;

    if (target == 0.0 && hud_offset <= -680.0 && !hud_gate_start) {
        hud_gate_start = t;
        // A wait of 1 to just under 3 seconds, drawn from the panel's age: 3500 ms gives 2.5 s.
        hud_gate_delay = 1.0 + double(whole_ms_between(hud_created, t) % 2000) / 1000.0;
    }
    if (hud_gate_start && target == 0.0 && seconds_between(*hud_gate_start, t) < hud_gate_delay) {
        // Holds the panel where it is while the wait runs; the redraw request keeps frames coming
        // so that its end is noticed.
        target = hud_offset;
        needs_redraw = true;
    }

    double d = target - hud_offset;
    if (std::abs(d) > 0.5) {
        double r = d < 0 ? 18.0 : 7.0;
        // Covers a share of the remaining way, faster out than in: a 16 ms frame takes 28.8 % when
        // hiding and 11.2 % when showing. The cap of 0.4 keeps a long frame from jumping there or
        // past it.
        hud_offset += std::clamp(r * dt, 0.0, 0.4) * d;
        hud_arrived_at.reset();
        hud_sliding = true;
        hud_just_arrived = false;
        needs_redraw = true;
    } else {
        // Tells arriving from resting, so the arrival time is set once and the just-arrived flag
        // ends a second later.
        bool was_elsewhere = hud_offset != target;
        hud_offset = target;
        hud_sliding = false;
        if (target == 0.0 && was_elsewhere) hud_arrived_at = t;
        if (target == kHudHidden) hud_arrived_at.reset();
        if (hud_arrived_at && seconds_between(*hud_arrived_at, t) < 1.0) {
            hud_just_arrived = true;
        } else {
            hud_arrived_at.reset();
            hud_just_arrived = false;
        }
        // A settled panel animates only while it is painted, and it is
        // painted only in frames that have a cursor.
        if (target == 0.0 && cursor) needs_redraw = true;
    }
}

}  // namespace zolt::core::overlay
