#pragma once
// Writes PNG files of any color type and depth with libpng, for decoder tests.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zolt::test {

struct PngSpec {
    uint32_t width = 1;
    uint32_t height = 1;
    int color_type = 2;  // PNG_COLOR_TYPE_*
    int bit_depth = 8;
    bool interlace = false;
    std::vector<uint8_t> palette;  // r,g,b triples
    std::vector<uint8_t> trns;     // palette alphas, or the 16-bit key samples big-endian
    std::vector<uint8_t> data;     // packed rows exactly as stored (big-endian 16-bit samples)
    bool header_only = false;      // stop after IHDR (for size limit tests)
};

// The encoded file; empty when libpng refused the image description.
std::vector<uint8_t> write_png(const PngSpec& spec);

// An 8-bit RGB picture whose pixel (x, y) is rgb(x, y) = 0xRRGGBB, written to
// DIR/NAME (DIR made when missing) and readable by everyone, e.g. by a compositor
// running as another user. Returns the path.
std::string write_rgb_png_file(const std::string& dir, const std::string& name, uint32_t width,
                               uint32_t height, const std::function<uint32_t(uint32_t x, uint32_t y)>& rgb);

}  // namespace zolt::test
