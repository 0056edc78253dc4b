#pragma once
// The About card: a 1000 x 618 frosted-glass copy of the screen under it, a
// title that types itself with a jittering chromatic shadow, rising credits,
// a footer with the home page link, and sweeping scanlines. Painted anew for
// every frame from the milliseconds since it opened.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/capture/capture.hpp"
#include "core/text.hpp"

namespace zolt::core::about {

inline constexpr uint32_t kWidth = 1000;
inline constexpr uint32_t kHeight = 618;
inline constexpr size_t kPixels = size_t{kWidth} * kHeight;

struct Rect {
    int32_t x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

// The card's texts.
struct Texts {
    std::string title;               // 18 characters, then 7 beginning with a blank
    std::string version;             // ends in a separator
    std::string link;                // the home page's domain in capitals
    std::string credit;              // begins with a blank
    std::vector<std::string> lines;  // the rising credits; headers begin with "//"
};
[[nodiscard]] const Texts& texts();

// The region of a tile under the centred card, 1000 x 618 words; black where
// the tile is smaller.
[[nodiscard]] std::vector<uint32_t> extract_background(const capture::MonitorTile& tile);

// How many title characters show t milliseconds after opening.
[[nodiscard]] size_t typed_characters(uint64_t t_ms) noexcept;

class Card {
  public:
    Card(text::FontBytes hud_font, std::vector<uint32_t> background);

    // A new background (the window entered another output): the glass is made again.
    void set_background(std::vector<uint32_t> background);

    // Paints the frame for t milliseconds after opening into a 1000 x 618 buffer.
    void paint(std::span<uint32_t> frame, uint64_t t_ms);

    // The link's hit area, present from the first frame on.
    [[nodiscard]] const std::optional<Rect>& link() const noexcept { return link_; }

  private:
    struct Layout {
        int32_t title_x = 0;
        float slash_step = 0, blank_step = 0;
        int32_t link_x = 0, link_width = 0;
        float credit_width = 0;
        std::vector<std::pair<float, float>> line_sizes;
    };
    void measure();

    text::TextRenderer text_;
    std::vector<uint32_t> background_;
    std::vector<uint32_t> glass_;
    std::vector<uint32_t> scratch_a_, scratch_b_;
    std::optional<Layout> layout_;
    std::optional<Rect> link_;
};

}  // namespace zolt::core::about
