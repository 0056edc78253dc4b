#pragma once
// The single-pass kernel that reads a buffer in the output's own orientation
// and writes it turned into the tile's orientation. A pixel reader turns the
// source bytes into a word, so format conversion and rotation share one pass
// straight out of the source memory.

#include <cstddef>
#include <cstdint>

#include "core/capture/capture.hpp"

namespace zolt::core::capture::orient {

// Where source pixel (x, y) of a W x H buffer lands: dst[base + x * step_x + y * step_y].
struct Mapping {
    int64_t base = 0;
    int64_t step_x = 1;
    int64_t step_y = 0;
    uint32_t dst_width = 0;
    uint32_t dst_height = 0;
};

// The orientation a tile needs for each output transform, measured against
// the compositor's own screenshots of rotated and flipped outputs. The buffer
// arrives in the output's native orientation; a 90 output's buffer is turned
// clockwise into place, a 270 output's counter-clockwise, and the two flipped
// quarter turns land on the transpose (flipped-90) and the anti-transpose
// (flipped-270).
[[nodiscard]] constexpr Mapping mapping_for(Transform t, uint32_t w, uint32_t h) noexcept {
    const int64_t W = w;
    const int64_t H = h;
    switch (t) {
        case Transform::Normal:  // (x, y)
            return {0, 1, W, w, h};
        case Transform::Rot90:  // (H-1-y, x), size H x W
            return {H - 1, H, -1, h, w};
        case Transform::Rot180:  // (W-1-x, H-1-y)
            return {(H - 1) * W + (W - 1), -1, -W, w, h};
        case Transform::Rot270:  // (y, W-1-x), size H x W
            return {(W - 1) * H, -H, 1, h, w};
        case Transform::Flipped:  // (W-1-x, y)
            return {W - 1, -1, W, w, h};
        case Transform::Flipped90:  // (y, x), size H x W
            return {0, H, 1, h, w};
        case Transform::Flipped180:  // (x, H-1-y)
            return {(H - 1) * W, 1, -W, w, h};
        case Transform::Flipped270:  // (H-1-y, W-1-x), size H x W
            return {(W - 1) * H + (H - 1), -H, -1, h, w};
    }
    return {0, 1, W, w, h};
}

// Side of the square blocks of a quarter turn: a block's source rows and
// destination rows stay in cache, and their pages in the TLB.
inline constexpr uint32_t kBlock = 32;

// Writes every source pixel of a w x h buffer to its turned place in dst.
// read(y) returns a row reader r with r(x) giving the word of pixel (x, y).
template <class RowReader>
void turn(uint32_t w, uint32_t h, Transform t, RowReader&& row_at, uint32_t* dst) noexcept {
    const Mapping m = mapping_for(t, w, h);
    if (!transform_swaps_axes(t)) {
        // Rows stay rows: walk each source row once, writing one destination row.
        for (uint32_t y = 0; y < h; ++y) {
            auto row = row_at(y);
            uint32_t* out = dst + (m.base + static_cast<int64_t>(y) * m.step_y);
            if (m.step_x == 1) {
                for (uint32_t x = 0; x < w; ++x) out[x] = row(x);
            } else {
                for (uint32_t x = 0; x < w; ++x) *(out - x) = row(x);
            }
        }
        return;
    }
    // Rows become columns: work in square blocks so that the block's source rows
    // and destination rows both stay in cache while it is turned.
    for (uint32_t by = 0; by < h; by += kBlock) {
        const uint32_t ey = by + kBlock < h ? by + kBlock : h;
        for (uint32_t bx = 0; bx < w; bx += kBlock) {
            const uint32_t ex = bx + kBlock < w ? bx + kBlock : w;
            for (uint32_t x = bx; x < ex; ++x) {
                uint32_t* col = dst + (m.base + static_cast<int64_t>(x) * m.step_x);
                for (uint32_t y = by; y < ey; ++y) {
                    col[static_cast<int64_t>(y) * m.step_y] = row_at(y)(x);
                }
            }
        }
    }
}

}  // namespace zolt::core::capture::orient
