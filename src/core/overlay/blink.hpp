#pragma once
// The farewell animation of a finished pick: every picked color flies from the
// magnifier grid to the cursor on a low arc, shrinking as it goes, either as a
// white-edged square (converge) or as a flickering glowing dot (fireflies).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/overlay/types.hpp"

namespace zolt::core::overlay {

class BlinkStyle {
  public:
    enum Value : uint8_t { Converge = 0, Fireflies = 1, None = 2 };

    constexpr BlinkStyle(Value v = None) noexcept : value_(v) {}
    constexpr operator Value() const noexcept { return value_; }

    // Exactly "converge" or "fireflies"; any other text (case matters) is None.
    [[nodiscard]] static BlinkStyle from_config(std::string_view text) noexcept;

  private:
    Value value_;
};

struct BlinkSquare {
    uint32_t color = 0;  // 0x00RRGGBB
    float delay = 0.0f;  // seconds after the start at which this shape begins
};

struct BlinkAnimation {
    std::vector<BlinkSquare> squares;
    std::chrono::steady_clock::time_point start{};
    std::pair<float, float> centre{0.0f, 0.0f};
    float size = 0.0f;
    float total = 0.0f;
    float per_square = 0.5f;
    BlinkStyle style = BlinkStyle::None;
};

// One square per pick in list order, started 0.21 / (n - 1) s apart (all at
// once for a single pick).
[[nodiscard]] std::vector<BlinkSquare> build_blink_squares(std::span<const Pick> picks);

// Seconds between the shapes' starts for n picks.
[[nodiscard]] float blink_delay_step(std::size_t n) noexcept;

// One glowing dot of radius r centred at (x, y) with flicker f (full strength
// at 1): the color out to 37 % of the radius, fading to nothing at the rim,
// with a white core. The pixels' top bytes are kept.
void paint_glow_dot(std::span<uint32_t> buffer, std::size_t width, std::size_t height, float x, float y,
                    float r, float f, uint32_t color);

// A borrowed callback for a band of rows [first, end): the caller's callable
// and a function pointer, so handing one over allocates nothing, whatever
// the callable captures. It must outlive the call it is passed to.
class RowsCallback {
  public:
    RowsCallback() = default;
    template <class F>
    explicit RowsCallback(F& f)
        : object_(&f),
          call_([](void* o, std::size_t first, std::size_t end) { (*static_cast<F*>(o))(first, end); }) {}
    explicit operator bool() const noexcept { return call_ != nullptr; }
    void operator()(std::size_t first, std::size_t end) const { call_(object_, first, end); }

  private:
    void* object_ = nullptr;
    void (*call_)(void*, std::size_t, std::size_t) = nullptr;
};

// Paints one frame of the animation at `now` into the buffer (which already
// shows the plain capture) and returns the rectangle covering the whole flight
// path towards the current cursor.
//
// With `before_rows`, the buffer need not show the capture yet: it is called
// with consecutive bands of rows [first, end) that together cover the buffer
// once, each before anything is painted on them, so that the caller can bring
// a band back while the animation's painting of it follows in the cache.
DamageRect paint_blink(std::span<uint32_t> buffer, std::size_t width, std::size_t height,
                       const BlinkAnimation& blink, std::optional<std::pair<double, double>> cursor,
                       std::chrono::steady_clock::time_point now, RowsCallback before_rows = {});

}  // namespace zolt::core::overlay
