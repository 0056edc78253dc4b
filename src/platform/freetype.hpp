#pragma once
// A thin owner of one FreeType face parsed from bytes, with the few queries the
// text renderer needs: vertical metrics, glyph ids and advances in font units,
// and unhinted outlines scaled so that ascender - descender spans the pixel size.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace zolt::platform {

// Pixel bounds of a scaled outline at the origin, y growing downwards; left
// and top rounded down, right and bottom rounded up.
struct GlyphBounds {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
};

class FontFace {
  public:
    // Glyphs whose bitmap would be wider or taller than this are not rasterised.
    static constexpr std::size_t kMaxGlyphEdge = 8192;

    // Parses a private copy of the bytes; nothing when they are not a font.
    [[nodiscard]] static std::optional<FontFace> parse(std::span<const uint8_t> bytes);

    FontFace(FontFace&&) noexcept;
    FontFace& operator=(FontFace&&) noexcept;
    ~FontFace();

    [[nodiscard]] int32_t ascender() const noexcept;   // font units
    [[nodiscard]] int32_t descender() const noexcept;  // font units, negative
    [[nodiscard]] uint32_t glyph_id(char32_t ch) const noexcept;
    [[nodiscard]] std::optional<int64_t> advance_units(uint32_t glyph) const noexcept;

    // Bounds of the glyph's outline at pixel size `px`; nothing when it has no outline.
    [[nodiscard]] std::optional<GlyphBounds> outline_bounds(uint32_t glyph, float px);

    // Rasterises the outline at pixel size `px` into `coverage` (bytes 0..255,
    // row-major, the bounds' size); returns the bounds, nothing without an outline.
    [[nodiscard]] std::optional<GlyphBounds> rasterize(uint32_t glyph, float px,
                                                       std::vector<uint8_t>& coverage);

  private:
    struct State;
    explicit FontFace(std::unique_ptr<State> s);
    bool set_size(float px);
    std::unique_ptr<State> state_;
};

}  // namespace zolt::platform
