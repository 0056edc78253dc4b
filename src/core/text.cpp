/*
 * Lays out, measures and draws UTF-8 text with one font face, and picks the font file that such a
 * renderer can be built from. The constructor and update_size run compute_metrics, whose ink box
 * then sets the line height in both measuring and drawing. Both paths split text into lines, then
 * code points, and add up the same font-unit advances, so a measured width matches the drawn one
 * and centring works. Drawing goes through a glyph cache keyed by character and pixel size.
 * Without a parsed font, measuring and drawing return early, and the private helpers rely on that.
 */
#include "core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <fstream>
#include <iterator>

#include "core/pixel.hpp"
#include "core/terminal.hpp"
#include "platform/escape.hpp"
#include "platform/num.hpp"
#include "platform/unicode.hpp"

namespace zolt::core::text {

namespace {

constexpr std::string_view kInkSample = "0123456789ABCDEF#";

// Control characters (the dim markers among them) take no room and draw nothing.
constexpr bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Walks the code points of one line of UTF-8 text; malformed bytes read as U+FFFD.
template <class F>
void for_each_char(std::string_view s, F&& f) {
    for (std::size_t i = 0; i < s.size();) {
        const platform::Utf8Char c = platform::decode_utf8(s, i);
        f(c.code_point);
        i += c.length;
    }
}

// Pixels per font unit at a pixel size: the size spans ascender to descender.
float px_per_unit(const platform::FontFace& font, float px) {
    // The descender is normally negative, so the subtraction adds the part below the baseline:
    // with 800 and -200 units, a size of 20 gives 20 / 1000 = 0.02 pixels per unit.
    const auto a = static_cast<float>(font.ascender());
    const auto d = static_cast<float>(font.descender());
    return px / (a - d);
}

// Calls f(line) for each line split at '\n' (n newlines give n + 1 lines).
template <class F>
void for_each_line(std::string_view text, F&& f) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            f(text.substr(start));
            return;
        }
        f(text.substr(start, nl - start));
        start = nl + 1;
    }
}

}  // namespace

TextRenderer::TextRenderer(FontBytes font, float size)
    : font_data_(std::move(font)), size_x_(size), size_y_(size) {
    if (font_data_) font_ = platform::FontFace::parse(*font_data_);
    compute_metrics();
}

void TextRenderer::update_size(float size) {
    size_x_ = size;
    size_y_ = size;
    // Cached bitmaps of the old size would not be looked up again, as the pixel size is in their
    // key, so they are dropped. The ASCII advances stay, being in font units that do not depend on
    // the size.
    glyph_cache_.clear();
    compute_metrics();
}

void TextRenderer::compute_metrics() {
    ink_height_ = 0.0f;
    ink_top_ = 0.0f;
    ascent_ = 0.0f;
    if (!font_) return;
    const auto a = static_cast<float>(font_->ascender());
    const auto d = static_cast<float>(font_->descender());
    ascent_ = a * size_y_ / (a - d);
    bool any = false;
    int32_t least_top = 0;
    int32_t most_bottom = 0;
    for (const char c : kInkSample) {
        const auto b = font_->outline_bounds(font_->glyph_id(static_cast<char32_t>(c)), size_y_);
        if (!b) continue;
        // The flag makes the first box set both limits; starting from 0 would stretch the box to
        // the baseline when the ink stays wholly on one side. Rows count downwards: tops of -14
        // and -15 with bottoms of 0 and 2 give an ink top of -15 and a height of 17.
        least_top = any ? std::min(least_top, b->top) : b->top;
        most_bottom = any ? std::max(most_bottom, b->bottom) : b->bottom;
        any = true;
    }
    if (any) {
        ink_top_ = static_cast<float>(least_top);
        ink_height_ = static_cast<float>(most_bottom - least_top);
    }
}

float TextRenderer::line_width(std::string_view line, float px) const {
    const float factor = px_per_unit(*font_, px);
    float w = 0.0f;
    for_each_char(line, [&](char32_t c) {
        if (is_control(c)) return;
        w += factor * static_cast<float>(advance_units(c));
    });
    return w;
}

int64_t TextRenderer::advance_units(char32_t c) const {
    // Code text is measured every frame, mostly in ASCII: its advances are
    // kept rather than asked of the font each time.
    if (c < ascii_advance_.size()) {
        // A separate flag tells an advance of 0 from one not asked for yet. Both arrays are
        // written from const methods, so measuring with one renderer on two threads at once would
        // be a data race.
        if (!ascii_advance_known_[c]) {
            ascii_advance_[c] = font_->advance_units(font_->glyph_id(c)).value_or(0);
            ascii_advance_known_[c] = true;
        }
        return ascii_advance_[c];
    }
    return font_->advance_units(font_->glyph_id(c)).value_or(0);
}

std::pair<float, float> TextRenderer::measure_text_bounds(std::string_view text, float scale,
                                                          float line_spacing) const {
    if (!font_) return {0.0f, 0.0f};
    const float H = ink_height_ * scale;
    if (text.empty()) return {0.0f, H};
    float widest = 0.0f;
    std::size_t lines = 0;
    for_each_line(text, [&](std::string_view line) {
        widest = std::max(widest, line_width(line, size_x_ * scale));
        ++lines;
    });
    // One line counts its ink height and each further line a full step: with an ink height of 10,
    // spacing 1.5 and 3 lines the height is 10 + 2 * 1.5 * 10 = 40.
    const float height = lines == 1 ? H : H + static_cast<float>(lines - 1) * line_spacing * H;
    return {widest, height};
}

const CachedGlyph& TextRenderer::glyph(char32_t ch, float px) {
    // The size enters the key by its bits, so a hit needs exactly the same float. The returned
    // reference outlives later insertions, since an unordered_map does not move its nodes, but not
    // a clear of the cache.
    const Key key{ch, std::bit_cast<uint32_t>(px)};
    if (auto it = glyph_cache_.find(key); it != glyph_cache_.end()) return it->second;
    CachedGlyph g;
    const uint32_t id = font_->glyph_id(ch);
    if (const auto b = font_->rasterize(id, px, g.coverage)) {
        g.width = static_cast<std::size_t>(b->right - b->left);
        g.height = static_cast<std::size_t>(b->bottom - b->top);
        g.left = static_cast<float>(b->left);
        g.top = static_cast<float>(b->top);
    } else {
        // No bitmap, as for a blank: width and height stay 0, so drawing loops over nothing, yet
        // the advance below still moves the pen.
        g.coverage.clear();
    }
    g.advance = px_per_unit(*font_, px) * static_cast<float>(advance_units(ch));
    return glyph_cache_.emplace(key, std::move(g)).first->second;
}

void TextRenderer::draw_text_scaled(std::span<uint32_t> buffer, std::size_t width, std::size_t height,
                                    int32_t x, int32_t y, std::string_view text, uint32_t color,
                                    std::optional<std::size_t> box_width, float scale, float line_spacing,
                                    float dim) {
    if (!font_) return;
    // Trimmed here, before glyph() hands out references, so that none in use is cut off; one call
    // may still push the cache past the limit.
    if (glyph_cache_.size() > 1024) glyph_cache_.clear();
    const float px = size_y_ * scale;
    const float step = line_spacing * ink_height_ * scale;
    // Opacity as a fraction of 256: a dim of 0.5 gives 128, and values outside 0 to 1 are clamped
    // to 0 or 256.
    const auto D = static_cast<uint32_t>(std::clamp(num::round_sat<int32_t>(dim * 256.0f), 0, 256));
    const auto iw = static_cast<int64_t>(width);
    const auto ih = static_cast<int64_t>(height);
    float baseline = static_cast<float>(y) + ascent_ * scale;
    for_each_line(text, [&](std::string_view line) {
        float left = static_cast<float>(x);
        // A line wider than its box gets a negative offset and spills out equally on both sides; a
        // 60-pixel line in a box of 100 starts 20 pixels in.
        if (box_width) left += (static_cast<float>(*box_width) - line_width(line, size_x_ * scale)) * 0.5f;
        float pen = 0.0f;
        // Opacity starts afresh on each line, so a dim run left open does not carry over a
        // newline.
        uint32_t alpha = 256;
        for_each_char(line, [&](char32_t c) {
            if (c == 0x01) {
                alpha = D;
                return;
            }
            if (c == 0x02) {
                alpha = 256;
                return;
            }
            if (is_control(c)) return;
            const CachedGlyph& g = glyph(c, px);
            const int64_t gx =
                num::floor_sat<int32_t>(left + pen + g.left);  // int32 range: no overflow below
            const int64_t gy = num::floor_sat<int32_t>(baseline + g.top);
            for (std::size_t row = 0; row < g.height; ++row) {
                const int64_t py = gy + static_cast<int64_t>(row);
                if (py < 0 || py >= ih) continue;
                uint32_t* dst = buffer.data() + static_cast<std::size_t>(py) * width;
                const uint8_t* cov = g.coverage.data() + row * g.width;
                // Only the columns inside the buffer.
                const int64_t c0 = std::max<int64_t>(0, -gx);
                // With gx = -3 and a glyph 8 wide, columns 3 to 7 are drawn; a glyph wholly off
                // either side makes c0 reach or pass c1 and draws nothing.
                const int64_t c1 = std::min<int64_t>(static_cast<int64_t>(g.width), iw - gx);
                for (int64_t col = c0; col < c1; ++col) {
                    const uint32_t cv = cov[col];
                    if (cv == 0) continue;
                    uint32_t& p = dst[gx + col];
                    // Scaled coverage: 200 at a dim level of 128 blends with 100, and at 256 the
                    // coverage is used unchanged.
                    p = pixel::blend256(p, color, (cv * alpha) >> 8);
                }
            }
            pen += g.advance;
        });
        baseline += step;
    });
}

namespace {

// The whole file, or nothing when it cannot be read to its end.
std::optional<std::vector<uint8_t>> read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || bytes.empty()) return std::nullopt;
    return bytes;
}

constexpr std::array<std::string_view, 17> kElite = {"JetBrainsMono Nerd Font",
                                                     "DroidSansM Nerd Font Mono",
                                                     "RobotoMono Nerd Font Mono",
                                                     "JetBrains Mono",
                                                     "FiraCode Nerd Font",
                                                     "Fira Code",
                                                     "Hack Nerd Font",
                                                     "Hack",
                                                     "Cascadia Code",
                                                     "Source Code Pro",
                                                     "Inconsolata",
                                                     "Ubuntu Mono",
                                                     "DejaVu Sans Mono",
                                                     "Liberation Mono",
                                                     "Consolas",
                                                     "Lucida Console",
                                                     "Courier New"};

}  // namespace

std::vector<uint8_t> find_best_font(const platform::FontDatabase& database, std::string_view family) {
    const auto load = [](const std::optional<std::string>& file) -> std::optional<std::vector<uint8_t>> {
        if (!file) return std::nullopt;
        return read_whole(*file);
    };
    // A candidate is dropped both when the database has no file for it and when its file is empty
    // or cannot be read, and the next one is tried.
    if (auto bytes = load(database.family_file(family))) {
        terminal::log_step("Font",
                           fmt::format("Found preferred match: {}", platform::escape_controls(family)));
        return std::move(*bytes);
    }
    for (const auto name : kElite) {
        if (auto bytes = load(database.family_file(name))) {
            terminal::log_step("Font", fmt::format("Found best match from elite: {}", name));
            return std::move(*bytes);
        }
    }
    if (auto bytes = load(database.monospace_file())) {
        terminal::log_step("Font", "Using system generic Monospace");
        return std::move(*bytes);
    }
    return {};
}

}  // namespace zolt::core::text
