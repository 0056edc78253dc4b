#pragma once
// Font-backed text drawing and measuring on frame buffers (0x00RRGGBB words).
// Line metrics come from the ink box of "0123456789ABCDEF#" so color codes sit
// tightly in their boxes. The bytes 0x01 and 0x02 start and end a run drawn at
// the dim level; they and other control characters take no room.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/fontdb.hpp"
#include "platform/freetype.hpp"

namespace zolt::core::text {

using FontBytes = std::shared_ptr<const std::vector<uint8_t>>;

struct CachedGlyph {
    std::vector<uint8_t> coverage;  // width x height bytes, row-major
    std::size_t width = 0;
    std::size_t height = 0;
    float left = 0.0f;  // bitmap top-left relative to the pen point on the baseline
    float top = 0.0f;
    float advance = 0.0f;  // pixels
};

class TextRenderer {
  public:
    // Never fails: bytes that do not parse give a renderer that draws nothing
    // and measures (0, 0).
    TextRenderer(FontBytes font, float size);

    // Sets a new pixel size, recomputes the metrics and empties the glyph cache.
    void update_size(float size);

    // Draws `text` with the top of its layout at (x, y). With a box width each
    // line is centred in it. `dim` is the opacity of the runs between 0x01 and 0x02.
    void draw_text_scaled(std::span<uint32_t> buffer, std::size_t width, std::size_t height, int32_t x,
                          int32_t y, std::string_view text, uint32_t color,
                          std::optional<std::size_t> box_width, float scale, float line_spacing, float dim);

    // (width, height) of the text's layout, without drawing.
    [[nodiscard]] std::pair<float, float> measure_text_bounds(std::string_view text, float scale,
                                                              float line_spacing) const;

    [[nodiscard]] bool has_font() const noexcept { return font_.has_value(); }
    [[nodiscard]] float size() const noexcept { return size_y_; }
    [[nodiscard]] float ink_height() const noexcept { return ink_height_; }
    [[nodiscard]] float ink_top() const noexcept { return ink_top_; }
    [[nodiscard]] float ascent() const noexcept { return ascent_; }
    [[nodiscard]] std::size_t cached_glyphs() const noexcept { return glyph_cache_.size(); }

  private:
    struct Key {
        char32_t ch;
        uint32_t size_bits;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept {
            return std::hash<uint64_t>{}(uint64_t{k.ch} << 32 | k.size_bits);
        }
    };

    void compute_metrics();
    [[nodiscard]] float line_width(std::string_view line, float px) const;
    // The font's advance of a character in font units (0 without a glyph).
    [[nodiscard]] int64_t advance_units(char32_t c) const;
    const CachedGlyph& glyph(char32_t ch, float px);

    std::optional<platform::FontFace> font_;
    FontBytes font_data_;
    float size_x_ = 0.0f;
    float size_y_ = 0.0f;
    std::unordered_map<Key, CachedGlyph, KeyHash> glyph_cache_;
    // Advances of the ASCII characters in font units, kept once asked for.
    mutable std::array<int64_t, 128> ascii_advance_{};
    mutable std::array<bool, 128> ascii_advance_known_{};
    float ink_height_ = 0.0f;
    float ink_top_ = 0.0f;
    float ascent_ = 0.0f;
};

// The code-text font: the configured family, else the first of a list of
// well-known monospace families, else the database's generic monospace font.
// Returns the whole font file, empty when nothing usable was found.
[[nodiscard]] std::vector<uint8_t> find_best_font(const platform::FontDatabase& database,
                                                  std::string_view family);

}  // namespace zolt::core::text
