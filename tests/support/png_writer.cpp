/*
 * Turns a PngSpec into PNG bytes in memory and, for plain RGB pictures, writes them to a file.
 * write_png prepares the palette, the transparency key and the row pointers, and write_all drives
 * libpng with them, while the write callback appends each piece of output to one vector.
 * write_rgb_png_file fills a spec from a color function and sends it down the same path.
 */
#include "support/png_writer.hpp"

#include <png.h>
#include <sys/stat.h>

#include <csetjmp>
#include <fstream>

namespace zolt::test {

namespace {
void on_write(png_structp p, png_bytep d, size_t n) {
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
    out->insert(out->end(), d, d + n);
}
void on_flush(png_structp) {}

// libpng reports an error by jumping back to the setjmp, which then returns a second time and
// yields false. The vectors belong to write_png's frame, so the jump skips no destructor here.
bool write_all(png_structp p, png_infop info, const PngSpec& s, png_bytepp rows, std::vector<png_color>* pal,
               png_color_16* key) {
    if (setjmp(png_jmpbuf(p))) return false;
    png_set_IHDR(p, info, s.width, s.height, s.bit_depth, s.color_type,
                 s.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!pal->empty()) png_set_PLTE(p, info, pal->data(), static_cast<int>(pal->size()));
    if (!s.trns.empty()) {
        if (s.color_type == PNG_COLOR_TYPE_PALETTE) {
            png_set_tRNS(p, info, s.trns.data(), static_cast<int>(s.trns.size()), nullptr);
        } else {
            png_set_tRNS(p, info, nullptr, 0, key);
        }
    }
    png_write_info(p, info);
    // png_write_info has already put out the signature, IHDR and any PLTE or tRNS; the result ends
    // there, without IDAT or IEND.
    if (s.header_only) return true;
    png_write_image(p, rows);
    png_write_end(p, info);
    return true;
}
}  // namespace

std::vector<uint8_t> write_png(const PngSpec& s) {
    std::vector<uint8_t> out;
    png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(p);
    png_set_write_fn(p, &out, on_write, on_flush);
    // Lifts libpng's default limit of one million pixels a side to the largest PNG allows, so a
    // header can state huge sizes.
    png_set_user_limits(p, 0x7fffffff, 0x7fffffff);
    std::vector<png_color> pal;
    for (size_t i = 0; i + 2 < s.palette.size(); i += 3)
        pal.push_back({s.palette[i], s.palette[i + 1], s.palette[i + 2]});
    png_color_16 key{};
    // Two bytes make a gray key and six a red, green, blue one; bytes 0x12, 0x34 give 0x1234.
    if (s.trns.size() >= 2) {
        key.gray = static_cast<png_uint_16>(s.trns[0] << 8 | s.trns[1]);
        if (s.trns.size() >= 6) {
            key.red = key.gray;
            key.green = static_cast<png_uint_16>(s.trns[2] << 8 | s.trns[3]);
            key.blue = static_cast<png_uint_16>(s.trns[4] << 8 | s.trns[5]);
        }
    }
    std::vector<png_bytep> rows;
    if (!s.header_only && s.height > 0) {
        // Needs equal packed rows: 24 bytes over a height of 2 give a stride of 12.
        const size_t stride = s.data.size() / s.height;
        for (uint32_t y = 0; y < s.height; ++y)
            rows.push_back(const_cast<png_bytep>(s.data.data()) + y * stride);
    }
    bool ok = write_all(p, info, s, rows.data(), &pal, &key);
    png_destroy_write_struct(&p, &info);
    if (!ok) out.clear();
    return out;
}

std::string write_rgb_png_file(const std::string& dir, const std::string& name, uint32_t width,
                               uint32_t height, const std::function<uint32_t(uint32_t x, uint32_t y)>& rgb) {
    ::mkdir(dir.c_str(), 0755);
    PngSpec spec;
    spec.width = width;
    spec.height = height;
    spec.color_type = 2;
    spec.data.reserve(size_t{width} * height * 3);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t c = rgb(x, y);
            spec.data.push_back(static_cast<uint8_t>(c >> 16));
            spec.data.push_back(static_cast<uint8_t>(c >> 8));
            spec.data.push_back(static_cast<uint8_t>(c));
        }
    }
    const std::string path = dir + "/" + name;
    const auto png = write_png(spec);
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // mode is set.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    ::chmod(path.c_str(), 0644);
    return path;
}

}  // namespace zolt::test
