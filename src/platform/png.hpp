#pragma once
// PNG decoding and encoding through libpng.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "platform/error.hpp"
#include "platform/uninit_vector.hpp"

namespace zolt::platform::png {

// Decoded images larger than this many bytes (as 8-bit RGBA) are refused.
inline constexpr uint64_t MAX_DECODED_BYTES = 536'870'912;

// 8 bits per channel, red, green, blue, alpha, row-major, no row padding.
struct RgbaImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;
};

// True when the bytes begin with the eight-byte PNG signature.
[[nodiscard]] bool has_signature(std::span<const uint8_t> bytes);
// True when the bytes begin with the signature and end with an IEND chunk, i.e.
// a writer has finished the file.
[[nodiscard]] bool looks_complete(std::span<const uint8_t> bytes);

// Palette and grey images are expanded, tRNS becomes alpha, a missing alpha is
// 255, and a 16-bit sample v becomes (v + 128) / 257 rounded down.
// Fails with "Memory limit exceeded" above MAX_DECODED_BYTES, or libpng's text.
Result<RgbaImage> decode_rgba(std::span<const uint8_t> bytes);

// The same image as 0x00RRGGBB words (alpha dropped).
struct Pixels {
    uint32_t width = 0;
    uint32_t height = 0;
    UninitVector<uint32_t> words;
};
Result<Pixels> decode_words(std::span<const uint8_t> bytes);

// A rectangle of the image and where its rows go: row r of it, image row
// y + r, as width words at out + r * width.
struct Crop {
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t* out = nullptr;
};
// Lays out the crops once the image's size is known; an error ends the decoding.
using CropPlan = std::function<Result<std::vector<Crop>>(uint32_t width, uint32_t height)>;
// The image decoded as decode_words does, straight into the crops `plan` lays
// out (crops outside the image are cut to it). Rows below every crop are not
// decoded.
Result<void> decode_crops(std::span<const uint8_t> bytes, const CropPlan& plan);

// An 8-bit RGBA PNG of the image. `rgba` holds width * height * 4 bytes.
Result<std::vector<uint8_t>> encode_rgba(uint32_t width, uint32_t height, std::span<const uint8_t> rgba);

}  // namespace zolt::platform::png
