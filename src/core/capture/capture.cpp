/*
 * Builds a canvas of monitor tiles from screen captures and reads colors back out of it. Capture
 * tries per-output sources first and falls back to one whole-screen image, which is cut into tiles
 * when the output layout matches its size. Sampling works in tile pixels or in logical desktop
 * points, and a tile's origin and scale convert between them. The windowed variant decodes just
 * the areas that given points need, and its tiles hold those partial pixels.
 */
#include "core/capture/capture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <thread>
#include <utility>

#include "core/capture/orient.hpp"
#include "core/capture/tiers.hpp"
#include "core/capture/window.hpp"
#include "core/terminal.hpp"
#include "platform/escape.hpp"
#include "platform/num.hpp"
#include "platform/png.hpp"
#include "platform/unicode.hpp"

namespace zolt::core::capture {

namespace term = core::terminal;

// Codes 0 to 7 map straight onto the enum; a larger one is treated as no rotation, so no invalid
// enum value gets out.
Transform transform_from_code(uint32_t code) noexcept {
    return code <= 7 ? static_cast<Transform>(code) : Transform::Normal;
}

// The source must hold w * h words and the destination as many. The outer lambda finds a row's
// start once, and the inner one then reads columns from it.
void transform_pixels(const uint32_t* src, uint32_t w, uint32_t h, Transform t, uint32_t* dst) noexcept {
    orient::turn(
        w, h, t,
        [src, w](uint32_t y) {
            const uint32_t* row = src + static_cast<std::size_t>(y) * w;
            return [row](uint32_t x) { return row[x]; };
        },
        dst);
}

namespace {

double scale_for(uint32_t width, int32_t logical_width) {
    return logical_width >= 1 ? static_cast<double>(width) / static_cast<double>(logical_width) : 1.0;
}

}  // namespace

MonitorTile MonitorTile::from_capture(RawCapture capture, wl_output* output, std::string name, int32_t x,
                                      int32_t y, int32_t logical_width, int32_t logical_height,
                                      Transform transform) {
    MonitorTile tile;
    // An upright capture hands over its buffer without a copy; a turned one needs a second buffer
    // of the same length.
    if (transform == Transform::Normal) {
        tile.pixels = std::move(capture.pixels);
        tile.width = capture.width;
        tile.height = capture.height;
    } else {
        // The mapping supplies the sides after turning, which the tile must use from here on in
        // place of the capture's.
        const auto m = orient::mapping_for(transform, capture.width, capture.height);
        tile.pixels.resize(capture.pixels.size());
        transform_pixels(capture.pixels.data(), capture.width, capture.height, transform, tile.pixels.data());
        tile.width = m.dst_width;
        tile.height = m.dst_height;
        // Releases the unturned pixels now, rather than when the caller's argument goes away.
        PixelWords().swap(capture.pixels);
    }
    tile.name = std::move(name);
    tile.output = output;
    // Uses the width after turning, because the logical width describes the output as it is shown.
    // A 1080x1920 capture turned to 1920 wide on a 960-unit output has scale 2.0.
    tile.scale = scale_for(tile.width, logical_width);
    tile.x = x;
    tile.y = y;
    tile.transform = transform;
    tile.logical_width = logical_width;
    tile.logical_height = logical_height;
    return tile;
}

MonitorTile MonitorTile::single(RawCapture capture) {
    const auto lw = num::clamp_cast<int32_t>(capture.width);
    const auto lh = num::clamp_cast<int32_t>(capture.height);
    MonitorTile tile = from_capture(std::move(capture), nullptr, "", 0, 0, lw, lh, Transform::Normal);
    // Set outright because a width beyond the int32 range is clamped for the logical size, and the
    // computed ratio would then differ from 1.
    tile.scale = 1.0;
    return tile;
}

// The far edges are excluded, so point 1920 belongs to the right-hand neighbour of a 1920-wide
// tile at 0. The sums use 64 bits because origin plus size can exceed 32.
bool MonitorTile::contains_logical(int64_t lx, int64_t ly) const noexcept {
    return x <= lx && lx < static_cast<int64_t>(x) + logical_width && y <= ly &&
           ly < static_cast<int64_t>(y) + logical_height;
}

RawCapture rgba_to_capture(const RgbaImage& image) {
    RawCapture out;
    out.width = image.width;
    out.height = image.height;
    // The count comes from the bytes present, not from width * height, so the loop cannot run past
    // the data. Bytes 10 20 30 FF (hex) become 0x102030, and alpha is dropped.
    const std::size_t n = image.bytes.size() / 4;
    out.pixels.resize(n);
    const uint8_t* p = image.bytes.data();
    for (std::size_t i = 0; i < n; ++i, p += 4) {
        out.pixels[i] = uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | uint32_t{p[2]};
    }
    return out;
}

// ---- sampling -------------------------------------------------------------

const MonitorTile& PhysicalCanvas::active_tile() const noexcept {
    // An index out of range falls back to the first tile, so the canvas must hold at least one.
    return active < tiles.size() ? tiles[active] : tiles.front();
}

namespace {

// Channel sums kept in 64 bits: an 8K box of white pixels overflows 32.
struct Sums {
    uint64_t r = 0, g = 0, b = 0, n = 0;
    void add(uint32_t w) noexcept {
        r += (w >> 16) & 0xFF;
        g += (w >> 8) & 0xFF;
        b += w & 0xFF;
        ++n;
    }
    // Divides by n, so at least one pixel must have been added. Averages are cut, not rounded: 10
    // and 11 give 10.
    [[nodiscard]] uint32_t word() const noexcept {
        return static_cast<uint32_t>(r / n) << 16 | static_cast<uint32_t>(g / n) << 8 |
               static_cast<uint32_t>(b / n);
    }
};

// Logical point -> tile pixel, rounding halves away from zero, saturating.
int32_t to_pixel(int64_t logical, int32_t origin, double scale) {
    // At scale 1.5, a point 101 units from the origin is 151.5 and becomes pixel 152.
    return num::round_sat<int32_t>(static_cast<double>(logical - origin) * scale);
}

// The intersection of [c - r, c + r] with [0, limit), as a half-open range.
std::pair<int64_t, int64_t> clip_span(int64_t c, int64_t r, int64_t limit) {
    // For c = 2, r = 5 and limit 10 the result is [0, 8). A box wholly outside gives a start at or
    // past the end, which callers' loops treat as empty.
    return {std::max<int64_t>(c - r, 0), std::min<int64_t>(c + r + 1, limit)};
}

// Reads without bounds checks; the caller must have clipped both ranges to the tile.
void add_box(const MonitorTile& t, int64_t x0, int64_t x1, int64_t y0, int64_t y1, Sums& s) noexcept {
    for (int64_t row = y0; row < y1; ++row) {
        const uint32_t* line = t.words().data() + static_cast<std::size_t>(row) * t.width;
        for (int64_t col = x0; col < x1; ++col) s.add(line[col]);
    }
}

}  // namespace

std::optional<uint32_t> box_average(const uint32_t* pixels, const SplitRect& window, uint32_t tile_width,
                                    uint32_t tile_height, int32_t x, int32_t y, int32_t radius) noexcept {
    // The centre has to lie on the tile. The box around it may hang over an edge, and then just
    // the part inside is averaged.
    if (x < 0 || y < 0 || static_cast<uint32_t>(x) >= tile_width || static_cast<uint32_t>(y) >= tile_height) {
        return std::nullopt;
    }
    // Clip the box to the tile first: a huge radius costs no more than the tile.
    const int64_t r = std::max(radius, 0);
    const auto [x0, x1] = clip_span(x, r, tile_width);
    const auto [y0, y1] = clip_span(y, r, tile_height);
    // The window must hold the clipped box; anything else is a planning fault, not a color.
    if (x0 < window.x || y0 < window.y || x1 > int64_t{window.x} + window.width ||
        y1 > int64_t{window.y} + window.height) {
        return std::nullopt;
    }
    // Takes tile coordinates and finds them in the window's buffer. With a window at (100, 50)
    // that is 20 wide, pixel (103, 52) is word 2 * 20 + 3 = 43.
    const auto at = [&](int64_t col, int64_t row) {
        return pixels + static_cast<std::size_t>(row - window.y) * window.width +
               static_cast<std::size_t>(col - window.x);
    };
    // A radius of zero or less reads the exact pixel, after the same tile and window checks as a
    // box.
    if (radius <= 0) return *at(x, y);
    Sums s;
    for (int64_t row = y0; row < y1; ++row) {
        const uint32_t* line = at(x0, row);
        for (int64_t i = 0; i < x1 - x0; ++i) s.add(line[i]);
    }
    if (s.n == 0) return std::nullopt;
    return s.word();
}

std::optional<PointPixel> locate(const std::vector<MonitorTile>& tiles, const ProbePoint& point) noexcept {
    // A point given in tile pixels is passed on without a check of its coordinates; box_average
    // does that later.
    if (!point.logical) {
        if (point.tile >= tiles.size()) return std::nullopt;
        return PointPixel{point.tile, point.x, point.y};
    }
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        const MonitorTile& t = tiles[i];
        if (!t.contains_logical(point.x, point.y)) continue;
        // The first tile holding the point wins where tiles overlap. Rounding can land one past
        // the edge: at scale 0.5, logical 1919 becomes pixel 960 of a 960-wide tile.
        return PointPixel{i, to_pixel(point.x, t.x, t.scale), to_pixel(point.y, t.y, t.scale)};
    }
    return std::nullopt;
}

std::optional<uint32_t> PhysicalCanvas::sample_in_tile_average(std::size_t tile, int32_t x, int32_t y,
                                                               int32_t radius) const noexcept {
    if (tile >= tiles.size()) return std::nullopt;
    const MonitorTile& t = tiles[tile];
    // The tile's buffer is taken as the full tile, so the window covers all of it.
    return box_average(t.words().data(), SplitRect{0, 0, t.width, t.height}, t.width, t.height, x, y, radius);
}

// The result has exactly one entry, empty when no tile holds the point or its pixel falls outside.
std::vector<std::optional<uint32_t>> PhysicalCanvas::sample_vector(int32_t x, int32_t y,
                                                                   int32_t radius) const {
    // A none from the first containing tile (rounding can put the pixel one
    // past the last) is the answer; later tiles are not tried.
    const auto p = locate(tiles, ProbePoint{true, 0, x, y});
    if (!p) return {std::nullopt};
    return {sample_in_tile_average(p->tile, p->x, p->y, radius)};
}

// The centre is in pixels of the active tile, but the box may reach over its edges into
// neighbouring tiles. Places that no tile covers add nothing and do not darken the average. A
// negative radius or an empty canvas gives black.
std::array<uint8_t, 3> PhysicalCanvas::sample_average(int64_t x, int64_t y, int32_t radius) const noexcept {
    if (radius < 0 || tiles.empty()) return {0, 0, 0};
    const MonitorTile& a = active_tile();
    const int64_t r = radius;
    const int64_t W = a.width;
    const int64_t H = a.height;
    Sums s;

    // Part of the box inside the active tile: read directly.
    const auto [ix0, ix1] = clip_span(x, r, W);
    const auto [iy0, iy1] = clip_span(y, r, H);
    // Most boxes lie inside the active tile, and this reads them without a coordinate conversion
    // per pixel.
    if (ix0 < ix1 && iy0 < iy1) add_box(a, ix0, ix1, iy0, iy1, s);

    // The rest of the box goes through the desktop. Only box positions whose
    // desktop point can fall inside some tile matter, so the box is first cut to
    // the desktop's extent seen at the active tile's resolution (with a pixel of
    // margin for rounding); a huge radius then costs no more than the desktop.
    int64_t min_x = std::numeric_limits<int64_t>::max(), min_y = min_x;
    int64_t max_x = std::numeric_limits<int64_t>::min(), max_y = max_x;
    // Collects the desktop's bounding box in logical units; 64-bit sums keep an edge near the
    // int32 limit from wrapping.
    for (const auto& t : tiles) {
        min_x = std::min<int64_t>(min_x, t.x);
        min_y = std::min<int64_t>(min_y, t.y);
        max_x = std::max<int64_t>(max_x, int64_t{t.x} + t.logical_width);
        max_y = std::max<int64_t>(max_y, int64_t{t.y} + t.logical_height);
    }
    const double sc = a.scale;
    // Gives the column a logical position would have if the active tile went on past its edges.
    // With the tile at 0 and scale 2, a neighbour starting at 1920 begins at column 3840.
    auto desk_col = [&](int64_t logical) {
        return num::floor_sat<int64_t>(static_cast<double>(logical - a.x) * sc);
    };
    auto desk_row = [&](int64_t logical) {
        return num::floor_sat<int64_t>(static_cast<double>(logical - a.y) * sc);
    };
    const int64_t bx0 = std::max(x - r, desk_col(min_x) - 2);
    const int64_t bx1 = std::min(x + r + 1, desk_col(max_x) + 2);
    const int64_t by0 = std::max(y - r, desk_row(min_y) - 2);
    const int64_t by1 = std::min(y + r + 1, desk_row(max_y) + 2);

    for (int64_t row = by0; row < by1; ++row) {
        // Rows crossing the active tile skip its columns as one run, since add_box has counted
        // them and a second count would weight them double.
        const bool row_inside = row >= 0 && row < H;
        for (int64_t col = bx0; col < bx1; ++col) {
            if (row_inside && col >= 0 && col < W) {
                col = W - 1;  // this run was read above; jump past it
                continue;
            }
            const int32_t ci = num::clamp_cast<int32_t>(col);
            const int32_t ri = num::clamp_cast<int32_t>(row);
            // Flooring matters left of the tile: at scale 2, column -1 gives -0.5 and so -1, the
            // neighbour's last unit. Cutting toward zero would give 0, back inside the active
            // tile.
            const int64_t lx = int64_t{num::floor_sat<int32_t>(ci / sc)} + a.x;
            const int64_t ly = int64_t{num::floor_sat<int32_t>(ri / sc)} + a.y;
            // One pixel is taken per box position. Unlike locate, a pixel rounded past a tile's
            // edge lets the search go on to the next tile.
            for (const auto& t : tiles) {
                if (!t.contains_logical(lx, ly)) continue;
                const int32_t px = to_pixel(lx, t.x, t.scale);
                const int32_t py = to_pixel(ly, t.y, t.scale);
                if (px >= 0 && py >= 0 && static_cast<uint32_t>(px) < t.width &&
                    static_cast<uint32_t>(py) < t.height) {
                    s.add(t.words()[static_cast<std::size_t>(py) * t.width + static_cast<uint32_t>(px)]);
                    break;
                }
            }
        }
    }
    // Guards the division in word() when the box touched no tile at all.
    if (s.n == 0) return {0, 0, 0};
    const uint32_t w = s.word();
    return {static_cast<uint8_t>(w >> 16), static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w)};
}

// ---- whole-screen split ---------------------------------------------------

std::optional<std::vector<SplitRect>> plan_split(uint32_t img_w, uint32_t img_h,
                                                 const std::vector<OutputMeta>& outputs) {
    // Works out where each output lies in one image of the whole desktop, or gives up. Two
    // 1920x1080 outputs side by side and an image of 7680x2160 give scale 2 and rectangles
    // 3840x2160 at x = 0 and x = 3840. One output that does not fit rejects the entire plan.
    if (outputs.empty()) return std::nullopt;
    int32_t minx = std::numeric_limits<int32_t>::max(), miny = minx;
    int32_t maxx = std::numeric_limits<int32_t>::min(), maxy = maxx;
    for (const auto& o : outputs) {
        minx = std::min(minx, o.x);
        miny = std::min(miny, o.y);
        // i32 sums wrap, as the layout arithmetic always has.
        maxx =
            std::max(maxx, static_cast<int32_t>(static_cast<uint32_t>(o.x) + static_cast<uint32_t>(o.width)));
        maxy = std::max(maxy,
                        static_cast<int32_t>(static_cast<uint32_t>(o.y) + static_cast<uint32_t>(o.height)));
    }
    const int64_t bw = int64_t{maxx} - minx;
    const int64_t bh = int64_t{maxy} - miny;
    if (bw <= 0 || bh <= 0) return std::nullopt;
    const double sx = static_cast<double>(img_w) / static_cast<double>(bw);
    const double sy = static_cast<double>(img_h) / static_cast<double>(bh);
    const double avg = (sx + sy) * 0.5;
    // Both axes must agree within one percent, or the image does not show this layout. The lower
    // bound on the divisor prevents division by zero for an empty image.
    if (std::fabs(sx - sy) / std::max(avg, 0.000001) > 0.01) return std::nullopt;
    // Scales are snapped to halves: 1.52 is taken as 1.5, while 1.25 snaps to 1.5, is off by 0.25
    // and is rejected. Below 0.95 nothing passes, so a shrunken image is not split.
    const double snapped = static_cast<double>(num::round_sat<int32_t>(2.0 * avg)) * 0.5;
    if (snapped < 0.95 || std::fabs(avg - snapped) > 0.05) return std::nullopt;
    for (const auto& o : outputs) {
        if (o.transform != Transform::Normal) return std::nullopt;
    }
    std::vector<SplitRect> rects;
    rects.reserve(outputs.size());
    for (const auto& o : outputs) {
        // Positions count from the desktop's left and top edge, so an output at -1920 can still
        // start at pixel 0.
        const int32_t px = num::round_sat<int32_t>((static_cast<double>(o.x) - minx) * snapped);
        const int32_t py = num::round_sat<int32_t>((static_cast<double>(o.y) - miny) * snapped);
        const int32_t pw = num::round_sat<int32_t>(static_cast<double>(o.width) * snapped);
        const int32_t ph = num::round_sat<int32_t>(static_cast<double>(o.height) * snapped);
        if (pw < 1 || ph < 1 || px < 0 || py < 0) return std::nullopt;
        // The cuts rely on this bound. An image 1919 wide for a 1920-wide output passes the scale
        // tests, but its rectangle ends one pixel too far and is refused here.
        if (uint64_t{static_cast<uint32_t>(px)} + static_cast<uint32_t>(pw) > img_w ||
            uint64_t{static_cast<uint32_t>(py)} + static_cast<uint32_t>(ph) > img_h) {
            return std::nullopt;
        }
        rects.push_back({static_cast<uint32_t>(px), static_cast<uint32_t>(py), static_cast<uint32_t>(pw),
                         static_cast<uint32_t>(ph)});
    }
    return rects;
}

namespace {

// The tiles of the outputs from their cut-out parts, in output order.
PhysicalCanvas tiles_of(std::vector<RawCapture> parts, const std::vector<OutputMeta>& outputs) {
    // Part i belongs to output i, so both lists must have the same order and length.
    PhysicalCanvas canvas;
    canvas.tiles.reserve(outputs.size());
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const OutputMeta& o = outputs[i];
        canvas.tiles.push_back(MonitorTile::from_capture(std::move(parts[i]), o.output, o.name, o.x, o.y,
                                                         o.width, o.height, o.transform));
    }
    term::log_step("Tier3", "split → {} tile(s)", canvas.tiles.size());
    return canvas;
}

// Buffers for the parts of a plan, and the crops that fill them.
std::vector<platform::png::Crop> parts_for(const std::vector<SplitRect>& plan,
                                           std::vector<RawCapture>& parts) {
    std::vector<platform::png::Crop> crops;
    parts.reserve(plan.size());
    for (const SplitRect& rc : plan) {
        RawCapture& part = parts.emplace_back();
        part.width = rc.width;
        part.height = rc.height;
        part.pixels.resize(static_cast<std::size_t>(rc.width) * rc.height);
        // The crop holds a raw pointer into the part's buffer. The part must not be resized or
        // dropped until the crop has been filled.
        crops.push_back({rc.x, rc.y, rc.width, rc.height, part.pixels.data()});
    }
    return crops;
}

// The whole image as one tile: the first output's handle, the smallest output position.
MonitorTile whole_image_tile(RawCapture image, const std::vector<OutputMeta>& outputs) {
    // Keeps scale 1 and a logical size equal to the pixel size, since the layout could not explain
    // the image.
    MonitorTile tile = MonitorTile::single(std::move(image));
    if (outputs.empty()) return tile;
    tile.output = outputs.front().output;
    // The smallest x and y may come from different outputs: (0, 200) and (1920, 0) give (0, 0).
    tile.x = std::min_element(outputs.begin(), outputs.end(), [](auto& a, auto& b) { return a.x < b.x; })->x;
    tile.y = std::min_element(outputs.begin(), outputs.end(), [](auto& a, auto& b) { return a.y < b.y; })->y;
    return tile;
}

}  // namespace

// The callback learns the image size and answers with the buffers to fill, so the outputs' pixels
// are decoded straight into their parts with no full-size copy between.
Result<PhysicalCanvas> split_whole_screen_png(std::span<const uint8_t> png,
                                              const std::vector<OutputMeta>& outputs) {
    std::vector<RawCapture> parts;
    bool cut = false;
    auto done = platform::png::decode_crops(
        png, [&](uint32_t w, uint32_t h) -> Result<std::vector<platform::png::Crop>> {
            if (auto plan = plan_split(w, h, outputs)) {
                cut = true;
                return parts_for(*plan, parts);
            }
            // One crop covers the full image, so there is exactly one part for the fallback below
            // to hand on. There the same plan is rejected again and the single tile is made.
            return parts_for({SplitRect{0, 0, w, h}}, parts);
        });
    if (!done) return std::unexpected(std::move(done.error()));
    // The whole image, when the plan was rejected, goes the raw image's way.
    if (!cut) return split_whole_screen(std::move(parts.front()), outputs);
    return tiles_of(std::move(parts), outputs);
}

PhysicalCanvas split_whole_screen(RawCapture image, const std::vector<OutputMeta>& outputs) {
    if (auto plan = plan_split(image.width, image.height, outputs)) {
        std::vector<RawCapture> parts;
        for (const platform::png::Crop& c : parts_for(*plan, parts)) {
            for (uint32_t row = 0; row < c.height; ++row) {
                // Rows have different strides in image and part, so they are copied one at a time.
                // For a part at x = 1920 in a 3840-wide image, row 1 starts at word 5760. The
                // image must hold width * height words.
                std::memcpy(c.out + static_cast<std::size_t>(row) * c.width,
                            image.pixels.data() + static_cast<std::size_t>(c.y + row) * image.width + c.x,
                            static_cast<std::size_t>(c.width) * sizeof(uint32_t));
            }
        }
        return tiles_of(std::move(parts), outputs);
    }
    term::log_warn("Tier3: split heuristic rejected — single-tile fallback (smoosh likely)");
    PhysicalCanvas canvas;
    canvas.tiles.push_back(whole_image_tile(std::move(image), outputs));
    return canvas;
}

Result<std::vector<WindowCanvas>> split_whole_screen_png_windows(
    std::span<const uint8_t> png, const std::vector<OutputMeta>& outputs,
    const std::vector<std::vector<ProbePoint>>& groups, int32_t radius) {
    // Sized before decoding, because the crops point into pixel buffers owned by these canvases.
    std::vector<WindowCanvas> canvases(groups.size());
    auto done = platform::png::decode_crops(
        png, [&](uint32_t w, uint32_t h) -> Result<std::vector<platform::png::Crop>> {
            // The tiles' geometry as the whole cut would make it; their pixels only
            // where a point reads, so the decoder stops after the last such row.
            auto plan = plan_split(w, h, outputs);
            std::vector<MonitorTile> tiles;
            if (plan) {
                for (std::size_t i = 0; i < outputs.size(); ++i) {
                    const OutputMeta& o = outputs[i];
                    const SplitRect& rc = (*plan)[i];
                    // Passes sizes with an empty buffer. An accepted plan has upright outputs
                    // only, so nothing here tries to turn missing pixels.
                    tiles.push_back(MonitorTile::from_capture(RawCapture{{}, rc.width, rc.height}, o.output,
                                                              o.name, o.x, o.y, o.width, o.height,
                                                              o.transform));
                }
                term::log_step("Tier3", "split → {} tile(s)", tiles.size());
            } else {
                term::log_warn("Tier3: split heuristic rejected — single-tile fallback (smoosh likely)");
                // Makes the fallback a plan of one rectangle, so that tile i and rectangle i still
                // match in the crop loop.
                plan = std::vector<SplitRect>{{0, 0, w, h}};
                tiles.push_back(whole_image_tile(RawCapture{{}, w, h}, outputs));
            }
            std::vector<platform::png::Crop> crops;
            for (std::size_t g = 0; g < groups.size(); ++g) {
                WindowCanvas& canvas = canvases[g];
                // The tiles carry no pixels yet, so a copy for each group costs little.
                canvas.tiles = tiles;
                canvas.windows = plan_windows(tiles, groups[g], radius);
                for (std::size_t i = 0; i < tiles.size(); ++i) {
                    const auto& win = canvas.windows[i];
                    if (!win) continue;
                    // The buffer covers the window alone while the tile keeps its full width and
                    // height. Such a tile has to be read with its window, as box_average does, not
                    // as a full tile.
                    canvas.tiles[i].pixels.resize(static_cast<std::size_t>(win->width) * win->height);
                    // Window positions count from the tile, crops from the image: a window at x =
                    // 100 in a tile at 1920 starts at image column 2020.
                    crops.push_back({(*plan)[i].x + win->x, (*plan)[i].y + win->y, win->width, win->height,
                                     canvas.tiles[i].pixels.data()});
                }
            }
            return crops;
        });
    if (!done) return std::unexpected(std::move(done.error()));
    return canvases;
}

// ---- tier order -------------------------------------------------------------

namespace {

bool force_tier3() {
    const char* v = std::getenv("ZOLT_FORCE_TIER3");
    // Any valid value counts as set, including an empty one or "0".
    if (v == nullptr) return false;
    // A value that is not valid UTF-8 counts as unset.
    return platform::is_utf8(v);
}

// Each tier that yields nothing leaves its first reason here.
using Reasons = std::vector<std::string>;

std::vector<MonitorTile> run_tier1(const std::vector<OutputMeta>& outputs, const WlrContext& ctx,
                                   const TierBackends& backends, std::string& first_error) {
    struct Slot {
        std::optional<Result<MonitorTile>> result;
        std::thread thread;
    };
    // Created at full length before a thread starts, so the references the threads hold stay
    // valid. Each capture writes to its own slot, which needs no lock.
    std::vector<Slot> slots(outputs.size());
    // Nothing may leave a thread body: an exception becomes that output's failure.
    auto capture = [&backends, &ctx](Slot& slot, const OutputMeta& meta) noexcept {
        try {
            slot.result = backends.wlr_output(ctx, meta);
        } catch (const std::exception& e) {
            slot.result = std::unexpected(Error(fmt::format("capture thread failed: {}", e.what())));
        } catch (...) {
            slot.result = std::unexpected(Error("capture thread failed"));
        }
    };
    // The last output is captured on the calling thread, which would only
    // wait otherwise: one thread fewer to start before its request goes out.
    for (std::size_t i = 0; i + 1 < outputs.size(); ++i) {
        Slot& slot = slots[i];
        // A thread that cannot start costs its own output; the others go on.
        try {
            slot.thread =
                std::thread([&capture, &slot, &meta = outputs[i]]() noexcept { capture(slot, meta); });
        } catch (const std::exception& e) {
            slot.result = std::unexpected(Error(fmt::format("cannot start capture thread: {}", e.what())));
        }
    }
    // Runs after the loop has started the other threads; placed earlier, it would hold all of them
    // up.
    if (!outputs.empty()) capture(slots.back(), outputs.back());
    std::vector<MonitorTile> tiles;
    for (Slot& slot : slots) {
        // The join must come before the result is read, as the thread writes it. Going through the
        // slots in order also keeps the tiles in output order, whichever capture ends first.
        if (slot.thread.joinable()) slot.thread.join();
        if (!slot.result) continue;
        if (*slot.result) {
            tiles.push_back(std::move(**slot.result));
        } else {
            // Keeps the first failure in output order, not in time. The stored text is unescaped;
            // escaping is applied to the logged copy.
            if (first_error.empty()) first_error = slot.result->error().message;
            term::log_warn("WLR capture skipped: {}",
                           platform::escape_controls(slot.result->error().message));
        }
    }
    return tiles;
}

std::vector<MonitorTile> run_tier2(const std::vector<OutputMeta>& outputs, platform::dbus::Connection& bus,
                                   const TierBackends& backends, std::string& first_error) {
    std::vector<MonitorTile> tiles;
    for (const OutputMeta& o : outputs) {
        // The request names its output, so one without a name is passed over and leaves no error.
        if (o.name.empty()) continue;
        auto cap = backends.kwin_output(bus, o.name);
        if (cap) {
            tiles.push_back(MonitorTile::from_capture(std::move(*cap), o.output, o.name, o.x, o.y, o.width,
                                                      o.height, o.transform));
            continue;
        }
        if (first_error.empty()) first_error = cap.error().message;
        // The reason and the output name come from the compositor and the bus.
        term::log_info("KWin capture skipped for {}:", platform::escape_controls(o.name));
        term::log_reason(platform::escape_controls(cap.error().message), "   ");
    }
    return tiles;
}

// The per-output tiers in order; a canvas from the first that yields a tile,
// else none and the reasons the final failure names.
std::optional<PhysicalCanvas> per_output_tiers(const std::vector<OutputMeta>& outputs,
                                               std::optional<WlrContext> wlr,
                                               const std::function<platform::dbus::Connection*()>& bus,
                                               const TierBackends& backends, Reasons& reasons) {
    // One tile is enough for a tier to win. Outputs that failed in it are then missing from the
    // canvas, and the next tier is not tried for them.
    if (!wlr) {
        reasons.push_back("wlr-screencopy: this compositor does not offer it");
    } else if (backends.wlr_output) {
        std::string first_error;
        auto tiles = run_tier1(outputs, *wlr, backends, first_error);
        if (!tiles.empty()) return PhysicalCanvas{std::move(tiles), 0};
        reasons.push_back("wlr-screencopy: " + (first_error.empty() ? "no output to capture" : first_error));
    }
    // The connection is asked for after the first tier has come up empty, so a capture that
    // succeeds there never needs the bus.
    platform::dbus::Connection* connection = bus();
    // Without a kwin_running check, a connection and a capture function are enough to try this
    // tier.
    const bool kwin = connection != nullptr && backends.kwin_output &&
                      (!backends.kwin_running || backends.kwin_running(*connection));
    if (kwin) {
        std::string first_error;
        auto tiles = run_tier2(outputs, *connection, backends, first_error);
        if (!tiles.empty()) return PhysicalCanvas{std::move(tiles), 0};
        reasons.push_back("KWin: " + (first_error.empty() ? "no named output to capture" : first_error));
    } else if (kde_desktop()) {
        // Noted on a KDE desktop alone; elsewhere the absence of KWin is no news to the reader of
        // the error.
        reasons.push_back(connection ? "KWin: not running on the session bus"
                                     : "KWin: no session bus to reach it on");
    }
    return std::nullopt;
}

}  // namespace

Result<PhysicalCanvas> capture_with_lazy_bus(const std::vector<OutputMeta>& outputs,
                                             std::optional<WlrContext> wlr,
                                             const std::function<platform::dbus::Connection*()>& bus,
                                             const TierBackends& backends) {
    Reasons reasons;
    // Forcing skips both per-output tiers, so a later failure carries no reasons from them.
    if (force_tier3()) {
        term::log_warn("ZOLT_FORCE_TIER3 set: skipping Tier1 (WLR) and Tier2 (KWin per-output)");
    } else if (auto canvas = per_output_tiers(outputs, wlr, bus, backends, reasons)) {
        return std::move(*canvas);
    }
    // The bus function can be called a second time here, after the per-output tiers, so it must
    // allow repeated calls. It may return null, which is passed on as it is.
    auto whole = backends.whole_screen(bus(), outputs);
    if (whole) return whole;
    // The last tier's failure is the call's; the earlier tiers' reasons follow its own.
    Error e = std::move(whole.error());
    // Appended in the order the tiers were tried.
    for (auto& r : reasons) e.causes.push_back(std::move(r));
    return std::unexpected(std::move(e));
}

Result<PhysicalCanvas> capture_with(const std::vector<OutputMeta>& outputs, std::optional<WlrContext> wlr,
                                    platform::dbus::Connection* bus, const TierBackends& backends) {
    // Wraps a connection that already exists, or null, so both entry points share one path.
    return capture_with_lazy_bus(
        outputs, wlr, [bus] { return bus; }, backends);
}

bool tier3_forced() { return force_tier3(); }

Result<PhysicalCanvas> capture_all_outputs(const std::vector<OutputMeta>& outputs,
                                           std::optional<WlrContext> wlr, platform::dbus::Connection* bus) {
    return capture_with(outputs, wlr, bus, default_backends());
}

}  // namespace zolt::core::capture
