#pragma once
// The overlay picker of one session: it owns the capture, its own copy of the
// configuration, the aim point, the magnifier's springs, the help panel's slide
// and the picks, turns actions into state changes and frames into pixels.
// Single-threaded; lives on the connector's event-loop thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/capture/capture.hpp"
#include "core/config/config.hpp"
#include "core/overlay/blink.hpp"
#include "core/overlay/damage.hpp"
#include "core/overlay/hud.hpp"
#include "core/overlay/magnifier.hpp"
#include "core/text.hpp"

namespace zolt::core::overlay {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
// Where the picker reads "now". Tests pass a hand-driven clock so every timing
// rule can be stepped exactly; the connectors use the default steady clock.
using NowFn = std::function<TimePoint()>;

using text::FontBytes;

namespace action {
struct AdjustAperture {
    int32_t delta;
};
struct AdjustSize {
    int32_t delta;
};
struct Nudge {
    int32_t dx, dy;
};
struct Jump {
    int32_t dx, dy;
};
struct AdjustFontSize {
    int32_t delta;
};
struct AdjustAim {
    int32_t delta;
};
struct SelectFormat {
    size_t digit;
};
struct ToggleHud {};
struct Pick {
    bool stash;
};
struct Cancel {};
struct StopRepeat {
    int32_t dx, dy;
};
}  // namespace action

// One user action, in the order of its kinds (0 to 10).
using OverlayAction = std::variant<action::AdjustAperture, action::AdjustSize, action::Nudge, action::Jump,
                                   action::AdjustFontSize, action::AdjustAim, action::SelectFormat,
                                   action::ToggleHud, action::Pick, action::Cancel, action::StopRepeat>;

// The result of a finished pick, handed to the color service or the probe code.
struct OverlaySession {
    std::vector<std::array<uint8_t, 4>> colors;                     // red, green, blue, 255
    std::vector<std::pair<int32_t, int32_t>> positions;             // logical desktop coordinates
    std::vector<std::tuple<size_t, int32_t, int32_t>> tile_points;  // tile, x, y in tile pixels
    config::Config config;
};

// This frame's magnifier geometry, written by render and consumed by paint.
struct MagnifierLayout {
    // The magnifier's own code-text buffer: valid until its next prepare_text.
    std::optional<std::string_view> text;
    size_t size = 0;
    size_t box_width = 0;
    size_t box_height = 0;
    size_t text_width = 0;
    size_t panel_width = 0;
    size_t total_width = 0;
    size_t text_height = 0;
    double zoom = 0;
    int32_t x = 0;
    int32_t y = 0;
    bool animating = false;
};

struct GlitchSlice {
    size_t row;
    size_t height;
    int32_t dx;
};

struct ChromaSlice {
    size_t strength;
    size_t row;
    size_t height;
};

struct ClipRect;

struct MonitorRect {
    int32_t x, y, width, height;
};

class OverlayApp {
  public:
    // Builds the picker. The canvas must hold at least one tile of at least 1 x 1 pixels.
    static OverlayApp create(capture::PhysicalCanvas canvas, config::Config config, FontBytes font,
                             FontBytes hud_font, std::string compositor_label, double scale,
                             NowFn now = &Clock::now);

    void handle_action(const OverlayAction& action);
    // The final pick has been made (its animation may still play) or the
    // session is over: Pick and Cancel change nothing any more.
    bool pick_ended() const { return finished || blink.has_value(); }
    // Advances one frame and paints it; true when only the rectangles now in
    // `damage` changed in this buffer.
    bool render(std::span<uint32_t> buffer, uint32_t width, uint32_t height);
    OverlaySession take_session();
    // A pick's aim point on the desktop, from its tile's present geometry (the
    // raw point for a tile that does not exist).
    std::pair<int32_t, int32_t> desktop_point(const Pick& p) const;
    std::pair<double, double> find_jump_target(uint32_t x, uint32_t y, int32_t dx, int32_t dy) const;
    void invalidate_render();
    int32_t min_window_for_text();

    // After a connector has filled a buffer of this tile itself, forget every
    // buffer showing it so the next paint of such a buffer is a full one.
    void forget_tile(size_t tile);

    // A buffer the compositor filled with tile `tile`'s own words: its first
    // paint copies none of them.
    void adopt_pristine(const void* buffer, size_t tile);
    // Whether `buffer` was adopted for `tile` and not painted since; it is
    // forgotten either way.
    bool take_pristine(const void* buffer, size_t tile);

    // A new output scale (the connector calls this on a change of more than
    // 0.01): both renderers resized, the help panel's cache dropped, every
    // buffer painted in full again.
    void apply_scale(double new_scale);

    // The pointer entered another output: the magnifier pops up anew there.
    void restart_magnifier();

    // The tile the picker works on (tile 0 when the active index is out of range).
    const capture::MonitorTile& tile() const;
    size_t tile_index() const;

    // --- state, read and written by the connectors as their contract says ---
    std::optional<std::pair<double, double>> cursor;
    std::optional<std::pair<double, double>> pointer;
    magnifier::Magnifier magnifier;
    std::optional<DamageRect> hud_prev_rect;
    std::vector<uint32_t> hud_cache;
    std::optional<std::vector<ChromaSlice>> hud_chroma;
    TimePoint hud_chroma_start{};
    uint64_t hud_chroma_ms = 0;
    std::optional<std::vector<GlitchSlice>> hud_glitch;
    TimePoint hud_glitch_start{};
    uint64_t hud_glitch_ms = 0;
    text::TextRenderer hud_renderer;
    TimePoint hud_created{};
    std::optional<TimePoint> hud_arrived_at;
    std::optional<TimePoint> hud_gate_start;
    double hud_gate_delay = 0;
    double hud_offset = 0;
    bool hud_sliding = false;
    bool hud_just_arrived = false;
    bool hud_cache_valid = false;
    bool hud_first_frame = false;
    capture::PhysicalCanvas canvas;
    config::Config config;
    std::string compositor_label;
    std::vector<Pick> picks;
    DamageQueue damage;
    std::vector<uint32_t> glass_scratch_a;
    std::vector<uint32_t> glass_scratch_b;
    std::optional<BlinkAnimation> blink;
    std::optional<MagnifierLayout> layout;
    TimePoint last_activity{};
    std::optional<TimePoint> created;
    std::optional<TimePoint> last_frame;
    std::optional<TimePoint> repeat_since;
    TimePoint repeat_last{};
    std::pair<int32_t, int32_t> repeat_dir{0, 0};
    bool repeat_jump = false;
    std::unordered_map<const void*, size_t> buffer_tiles;
    std::vector<std::pair<const void*, size_t>> pristine_buffers;
    // A buffer_tiles value: the buffer shows no tile's frame.
    static constexpr size_t NO_TILE = SIZE_MAX;
    double scale = 1.0;
    std::optional<MonitorRect> monitor_rect;
    std::pair<uint32_t, uint32_t> tile_size{0, 0};
    float deck_flash = 0;
    uint32_t frame_color = 0;
    bool finished = false;
    bool needs_redraw = false;

    // The tile the help panel's cache was made from: the glass shows that
    // tile's pixels, so another monitor needs a fresh panel.
    size_t hud_cache_tile = 0;
    // The last help-panel record covered only the slashes (the panel stood still).
    bool hud_partial_record = false;
    // The footer's upper-cased format label, kept between fresh panels.
    hud::FormatLabel hud_label;
    // The zoom grid's column edges, kept so a frame allocates nothing.
    std::vector<int64_t> grid_columns;

    NowFn now;

    // Painter and help panel; public so the frame logic's parts can be tested on their own.
    bool paint(std::span<uint32_t> buffer, uint32_t width, uint32_t height);

  private:
    OverlayApp(capture::PhysicalCanvas canvas, config::Config config, FontBytes font, FontBytes hud_font,
               std::string compositor_label, double scale, NowFn now);

    void arm_repeat(int32_t dx, int32_t dy, bool jump, TimePoint t);
    std::pair<uint32_t, uint32_t> sample_point() const;
    void step_springs_and_layout(double dt, TimePoint t);
    void slide_hud(double dt, TimePoint t);
    void reset_for_return();
    uint32_t cell_color(int32_t sx, int32_t sy, bool& rain) const;
    void paint_magnifier(std::span<uint32_t> buffer, uint32_t width, uint32_t height,
                         const MagnifierLayout& l, bool& drew_rain, DamageRect& frame_rect);
    bool paint_grid_by_rows(std::span<uint32_t> buffer, uint32_t width, uint32_t height,
                            const MagnifierLayout& l, const ClipRect& inside, bool& drew_rain);
    void paint_hud(std::span<uint32_t> buffer, uint32_t width, uint32_t height, TimePoint t);
    // Whether this frame draws the help panel (it then covers its whole area).
    bool hud_painted() const;
    std::optional<DamageRect> hud_stale_area(uint32_t width, uint32_t height) const;
    void draw_hud_content(std::span<uint32_t> buffer, uint32_t width, uint32_t height, int32_t x, int32_t y,
                          size_t W, size_t H);
};

}  // namespace zolt::core::overlay
