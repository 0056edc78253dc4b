#include "platform/freetype.hpp"

#include <ft2build.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_ADVANCES_H

#include "platform/dynlib.hpp"
#include "platform/num.hpp"

namespace zolt::platform {

namespace {

// FreeType is opened when the overlay first draws text.
#define ZOLT_FREETYPE_FUNCTIONS(X) \
    X(FT_Done_Face)                \
    X(FT_Done_FreeType)            \
    X(FT_Get_Advance)              \
    X(FT_Get_Char_Index)           \
    X(FT_Init_FreeType)            \
    X(FT_Load_Glyph)               \
    X(FT_New_Memory_Face)          \
    X(FT_Outline_Get_CBox)         \
    X(FT_Outline_Render)           \
    X(FT_Outline_Translate)        \
    X(FT_Request_Size)

ZOLT_DYNLIB_TABLE(FreeType, "libfreetype.so.6", ZOLT_FREETYPE_FUNCTIONS)

const Result<FreeType>& load_freetype() { return dynlib::table<FreeType>(dynlib::Missing::Report); }

// Used only by objects that exist because the table loaded.
const FreeType& ft() { return *load_freetype(); }

}  // namespace

struct FontFace::State {
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
    std::vector<uint8_t> bytes;  // FreeType reads the face from here for its whole life
    float size = -1.0f;

    ~State() {
        if (face) ft().FT_Done_Face(face);
        if (lib) ft().FT_Done_FreeType(lib);
    }
};

FontFace::FontFace(std::unique_ptr<State> s) : state_(std::move(s)) {}
FontFace::FontFace(FontFace&&) noexcept = default;
FontFace& FontFace::operator=(FontFace&&) noexcept = default;
FontFace::~FontFace() = default;

std::optional<FontFace> FontFace::parse(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return std::nullopt;
    if (!load_freetype()) return std::nullopt;
    auto s = std::make_unique<State>();
    if (ft().FT_Init_FreeType(&s->lib) != 0) return std::nullopt;
    s->bytes.assign(bytes.begin(), bytes.end());
    if (ft().FT_New_Memory_Face(s->lib, s->bytes.data(), static_cast<FT_Long>(s->bytes.size()), 0,
                                &s->face) != 0) {
        s->face = nullptr;
        return std::nullopt;
    }
    // Only scalable faces with a usable vertical extent give the metrics layout needs.
    if (!FT_IS_SCALABLE(s->face) || s->face->ascender - s->face->descender <= 0) return std::nullopt;
    return FontFace(std::move(s));
}

int32_t FontFace::ascender() const noexcept { return state_->face->ascender; }
int32_t FontFace::descender() const noexcept { return state_->face->descender; }

uint32_t FontFace::glyph_id(char32_t ch) const noexcept {
    return static_cast<uint32_t>(ft().FT_Get_Char_Index(state_->face, static_cast<FT_ULong>(ch)));
}

std::optional<int64_t> FontFace::advance_units(uint32_t glyph) const noexcept {
    FT_Fixed adv = 0;
    if (ft().FT_Get_Advance(state_->face, glyph, FT_LOAD_NO_SCALE, &adv) != 0) return std::nullopt;
    return static_cast<int64_t>(adv);
}

bool FontFace::set_size(float px) {
    if (state_->size == px) return true;
    // The real-dimension request scales font units by px / (ascender - descender).
    FT_Size_RequestRec req{};
    req.type = FT_SIZE_REQUEST_TYPE_REAL_DIM;
    req.width = num::round_sat<FT_Long>(static_cast<double>(px) * 64.0);
    req.height = req.width;
    if (req.width <= 0 || ft().FT_Request_Size(state_->face, &req) != 0) {
        state_->size = -1.0f;
        return false;
    }
    state_->size = px;
    return true;
}

namespace {

bool load_outline(FT_Face face, uint32_t glyph) {
    if (ft().FT_Load_Glyph(face, glyph, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) return false;
    return face->glyph->format == FT_GLYPH_FORMAT_OUTLINE && face->glyph->outline.n_points > 0;
}

GlyphBounds bounds_of(const FT_Outline& outline) {
    FT_BBox box{};
    ft().FT_Outline_Get_CBox(&outline, &box);
    // 26.6 fixed point, y up; turn into whole pixels with y down.
    const auto fl = [](FT_Pos v) { return static_cast<int32_t>(v >= 0 ? v / 64 : -((-v + 63) / 64)); };
    const auto cl = [](FT_Pos v) { return static_cast<int32_t>(v >= 0 ? (v + 63) / 64 : -((-v) / 64)); };
    return {fl(box.xMin), -cl(box.yMax), cl(box.xMax), -fl(box.yMin)};
}

}  // namespace

std::optional<GlyphBounds> FontFace::outline_bounds(uint32_t glyph, float px) {
    if (!set_size(px) || !load_outline(state_->face, glyph)) return std::nullopt;
    return bounds_of(state_->face->glyph->outline);
}

std::optional<GlyphBounds> FontFace::rasterize(uint32_t glyph, float px, std::vector<uint8_t>& coverage) {
    if (!set_size(px) || !load_outline(state_->face, glyph)) return std::nullopt;
    FT_GlyphSlot slot = state_->face->glyph;
    const GlyphBounds b = bounds_of(slot->outline);
    const auto w = static_cast<std::size_t>(std::max(b.right - b.left, 0));
    const auto h = static_cast<std::size_t>(std::max(b.bottom - b.top, 0));
    // A glyph larger than any screen (a configured size in the thousands) is
    // not rasterised: its bitmap alone could exhaust memory.
    if (w > kMaxGlyphEdge || h > kMaxGlyphEdge) return std::nullopt;
    coverage.assign(w * h, 0);
    if (w == 0 || h == 0) return b;
    // Render into our own bitmap of exactly the bounds, the outline shifted so
    // the bounds' top-left corner lands on the bitmap's origin.
    FT_Bitmap bmp{};
    bmp.rows = static_cast<unsigned>(h);
    bmp.width = static_cast<unsigned>(w);
    bmp.pitch = static_cast<int>(w);
    bmp.buffer = coverage.data();
    bmp.num_grays = 256;
    bmp.pixel_mode = FT_PIXEL_MODE_GRAY;
    ft().FT_Outline_Translate(&slot->outline, -static_cast<FT_Pos>(b.left) * 64,
                              static_cast<FT_Pos>(b.bottom) * 64);
    FT_Raster_Params params{};
    params.target = &bmp;
    params.source = &slot->outline;
    params.flags = FT_RASTER_FLAG_AA;
    if (ft().FT_Outline_Render(state_->lib, &slot->outline, &params) != 0)
        std::fill(coverage.begin(), coverage.end(), 0);
    // FreeType's bitmap rows run top-down with a positive pitch, as ours do.
    return b;
}

}  // namespace zolt::platform
