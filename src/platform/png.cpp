#include "platform/png.hpp"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>

namespace zolt::platform::png {

namespace {

constexpr uint8_t SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// Length 0, "IEND", CRC of "IEND".
constexpr uint8_t IEND_TRAILER[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};

// Everything the libpng callbacks touch. Plain data only: libpng reports errors
// with longjmp, which must not skip C++ destructors.
struct ReadCtx {
    const uint8_t* data;
    size_t size;
    size_t pos;
    char error[200];
};

void on_error(png_structp p, png_const_charp msg) {
    auto* ctx = static_cast<ReadCtx*>(png_get_error_ptr(p));
    std::snprintf(ctx->error, sizeof ctx->error, "%s", msg ? msg : "unknown error");
    png_longjmp(p, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_read(png_structp p, png_bytep out, size_t n) {
    auto* ctx = static_cast<ReadCtx*>(png_get_io_ptr(p));
    if (n > ctx->size - ctx->pos) png_error(p, "Read past the end of the data (truncated PNG)");
    std::memcpy(out, ctx->data + ctx->pos, n);
    ctx->pos += n;
}

struct Header {
    png_uint_32 width;
    png_uint_32 height;
    int bit_depth;
    size_t rowbytes;
    size_t pixel_bytes;  // 3 (8-bit RGB, only when asked for), 4 or 8
    bool interlaced;
};

// Phase 1: header and transformations. Returns false with ctx->error set.
// With `rgb_as_is`, 8-bit RGB rows stay three bytes a pixel, without the
// alpha channel a caller that drops it would only have filled in vain.
bool read_header(png_structp p, png_infop info, Header* h, bool rgb_as_is) {
    if (setjmp(png_jmpbuf(p))) return false;
    png_set_sig_bytes(p, 0);
    // Each chunk's CRC still guards the compressed data; the second checksum
    // over the inflated bytes costs a tenth of a screenshot's decoding.
    png_set_option(p, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
    png_read_info(p, info);
    int color = png_get_color_type(p, info);
    int depth = png_get_bit_depth(p, info);
    const bool trns = png_get_valid(p, info, PNG_INFO_tRNS) != 0;
    if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(p);
    if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(p);
    if (trns) png_set_tRNS_to_alpha(p);
    if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(p);
    // Fill a missing alpha channel with the channel maximum (255 or 65535).
    if (!(rgb_as_is && color == PNG_COLOR_TYPE_RGB && depth == 8 && !trns))
        png_set_add_alpha(p, 0xFFFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(p);
    png_read_update_info(p, info);
    h->width = png_get_image_width(p, info);
    h->height = png_get_image_height(p, info);
    h->bit_depth = png_get_bit_depth(p, info);
    h->rowbytes = png_get_rowbytes(p, info);
    h->pixel_bytes = size_t{png_get_channels(p, info)} * (h->bit_depth == 16 ? 2 : 1);
    h->interlaced = png_get_interlace_type(p, info) != PNG_INTERLACE_NONE;
    return true;
}

// Phase 2 for images without interlacing: the first `rows` rows one at a time
// into `row`, each handed to `take` (plain code: libpng's longjmp may pass
// over this frame). Only a whole image is read to its end.
using RowSink = void (*)(void* sink, const uint8_t* row, png_uint_32 y);
bool read_rows_one_by_one(png_structp p, png_infop info, png_uint_32 rows, png_uint_32 height, uint8_t* row,
                          RowSink take, void* sink) {
    if (setjmp(png_jmpbuf(p))) return false;
    for (png_uint_32 y = 0; y < rows; ++y) {
        png_read_row(p, row, nullptr);
        take(sink, row, y);
    }
    if (rows == height) png_read_end(p, info);
    return true;
}

// Phase 2: the pixel rows into caller-owned memory.
bool read_rows(png_structp p, png_infop info, png_bytepp rows) {
    if (setjmp(png_jmpbuf(p))) return false;
    png_read_image(p, rows);
    png_read_end(p, info);
    return true;
}

struct ReadStruct {
    png_structp p = nullptr;
    png_infop info = nullptr;
    ~ReadStruct() { png_destroy_read_struct(&p, info ? &info : nullptr, nullptr); }
};

struct WriteCtx {
    std::vector<uint8_t>* out;
    char error[200];
};

void on_write_error(png_structp p, png_const_charp msg) {
    auto* ctx = static_cast<WriteCtx*>(png_get_error_ptr(p));
    std::snprintf(ctx->error, sizeof ctx->error, "%s", msg ? msg : "unknown error");
    png_longjmp(p, 1);
}

void on_write(png_structp p, png_bytep data, size_t n) {
    auto* ctx = static_cast<WriteCtx*>(png_get_io_ptr(p));
    try {
        ctx->out->insert(ctx->out->end(), data, data + n);
    } catch (...) {
        png_error(p, "out of memory");
    }
}

void on_flush(png_structp) {}

bool write_all(png_structp p, png_infop info, uint32_t w, uint32_t h, png_bytepp rows) {
    if (setjmp(png_jmpbuf(p))) return false;
    png_set_IHDR(p, info, w, h, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(p, info);
    png_write_image(p, rows);
    png_write_end(p, info);
    return true;
}

struct WriteStruct {
    png_structp p = nullptr;
    png_infop info = nullptr;
    ~WriteStruct() { png_destroy_write_struct(&p, info ? &info : nullptr); }
};

}  // namespace

bool has_signature(std::span<const uint8_t> bytes) {
    return bytes.size() >= 8 && std::memcmp(bytes.data(), SIGNATURE, 8) == 0;
}

bool looks_complete(std::span<const uint8_t> bytes) {
    return has_signature(bytes) && bytes.size() >= 8 + 12 &&
           std::memcmp(bytes.data() + bytes.size() - 12, IEND_TRAILER, 12) == 0;
}

namespace {

// A reader past the header, with the transformations to 8- or 16-bit RGBA set.
struct Reader {
    ReadCtx ctx;
    ReadStruct rs;
    Header h{};
};

Result<void> open_reader(std::span<const uint8_t> bytes, Reader& r, bool rgb_as_is = false) {
    if (!has_signature(bytes)) return fail("Not a PNG file (bad signature)");
    // IHDR comes first; refuse an oversized image before libpng reads further.
    if (bytes.size() >= 24 && std::memcmp(bytes.data() + 12, "IHDR", 4) == 0) {
        auto be32 = [&](size_t at) {
            return uint64_t{bytes[at]} << 24 | uint64_t{bytes[at + 1]} << 16 | uint64_t{bytes[at + 2]} << 8 |
                   bytes[at + 3];
        };
        if (be32(16) * be32(20) * 4 > MAX_DECODED_BYTES) return fail("Memory limit exceeded");
    }
    r.ctx = ReadCtx{bytes.data(), bytes.size(), 0, {}};
    r.rs.p = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r.ctx, on_error, on_warning);
    if (!r.rs.p) return fail("PNG decoder: out of memory");
    r.rs.info = png_create_info_struct(r.rs.p);
    if (!r.rs.info) return fail("PNG decoder: out of memory");
    png_set_read_fn(r.rs.p, &r.ctx, on_read);
    // libpng's own guard against absurd headers; the byte limit below is ours.
    png_set_user_limits(r.rs.p, 0x7fffffff, 0x7fffffff);

    if (!read_header(r.rs.p, r.rs.info, &r.h, rgb_as_is)) return fail("PNG decoder: {}", r.ctx.error);
    const uint64_t out_bytes = uint64_t{r.h.width} * r.h.height * 4;
    const uint64_t work_bytes = uint64_t{r.h.rowbytes} * r.h.height;
    if (out_bytes > MAX_DECODED_BYTES || work_bytes > 2 * MAX_DECODED_BYTES)
        return fail("Memory limit exceeded");
    const size_t bpp = r.h.bit_depth == 16 ? 8 : r.h.pixel_bytes == 3 ? 3 : 4;
    if (r.h.pixel_bytes != bpp || r.h.rowbytes != size_t{r.h.width} * bpp)
        return fail("PNG decoder: unexpected row layout");
    return {};
}

// A 16-bit sample v as 8 bits: (v + 128) / 257, rounded down.
inline uint8_t narrow16(const uint8_t* be) {
    const unsigned v = (unsigned{be[0]} << 8) | be[1];
    return static_cast<uint8_t>((v + 128u) / 257u);
}

// Pixels of an 8-bit row, Step bytes each (RGB or RGBA; alpha dropped), or
// of a 16-bit RGBA row, as 0x00RRGGBB words.
template <size_t Step>
void words_from8(const uint8_t* row, uint32_t* out, size_t n) {
    for (size_t x = 0; x < n; ++x, row += Step)
        out[x] = (uint32_t{row[0]} << 16) | (uint32_t{row[1]} << 8) | row[2];
}
void words_from16(const uint8_t* row, uint32_t* out, size_t n) {
    for (size_t x = 0; x < n; ++x, row += 8)
        out[x] = (uint32_t{narrow16(row)} << 16) | (uint32_t{narrow16(row + 2)} << 8) | narrow16(row + 4);
}
using RowWords = void (*)(const uint8_t* row, uint32_t* out, size_t n);

// The crops' share of each decoded row.
struct CropRows {
    Crop cut;       // cut to the image
    size_t stride;  // the crop's own width
};
struct CropSink {
    std::vector<CropRows> crops;
    RowWords convert;
    size_t pixel_bytes;
};
void take_crops(void* p, const uint8_t* row, png_uint_32 y) {
    const auto& k = *static_cast<CropSink*>(p);
    for (const auto& [c, stride] : k.crops)
        if (y >= c.y && y - c.y < c.height)
            k.convert(row + size_t{c.x} * k.pixel_bytes, c.out + size_t{y - c.y} * stride, c.width);
}

}  // namespace

Result<RgbaImage> decode_rgba(std::span<const uint8_t> bytes) {
    Reader r;
    if (auto opened = open_reader(bytes, r); !opened) return std::unexpected(std::move(opened.error()));
    const Header& h = r.h;
    std::vector<uint8_t> work(h.rowbytes * h.height);
    std::vector<png_bytep> rows(h.height);
    for (png_uint_32 y = 0; y < h.height; ++y) rows[y] = work.data() + size_t{y} * h.rowbytes;
    if (!read_rows(r.rs.p, r.rs.info, rows.data())) return fail("PNG decoder: {}", r.ctx.error);

    RgbaImage img;
    img.width = h.width;
    img.height = h.height;
    if (h.bit_depth == 16) {
        img.rgba.resize(size_t{h.width} * h.height * 4);
        const size_t n = img.rgba.size();
        for (size_t i = 0; i < n; ++i) img.rgba[i] = narrow16(&work[2 * i]);
    } else {
        img.rgba = std::move(work);
    }
    return img;
}

Result<void> decode_crops(std::span<const uint8_t> bytes, const CropPlan& plan) {
    Reader r;
    if (auto opened = open_reader(bytes, r, true); !opened) return std::unexpected(std::move(opened.error()));
    const Header& h = r.h;
    auto crops = plan(h.width, h.height);
    if (!crops) return std::unexpected(std::move(crops.error()));
    CropSink sink{{}, nullptr, h.pixel_bytes};
    png_uint_32 rows = 0;  // the rows the crops need
    for (Crop c : *crops) {
        if (c.x >= h.width || c.y >= h.height) continue;
        const size_t stride = c.width;
        c.width = std::min(c.width, h.width - c.x);
        c.height = std::min(c.height, h.height - c.y);
        if (c.width == 0 || c.height == 0) continue;
        rows = std::max(rows, c.y + c.height);
        sink.crops.push_back({c, stride});
    }
    if (h.interlaced) {
        // The passes fill every row several times: decode whole, then convert.
        auto img = decode_rgba(bytes);
        if (!img) return std::unexpected(img.error());
        sink.convert = words_from8<4>;
        sink.pixel_bytes = 4;
        for (png_uint_32 y = 0; y < rows; ++y)
            take_crops(&sink, img->rgba.data() + size_t{y} * h.width * 4, y);
        return {};
    }
    // Each row goes straight from libpng's row into the crops: no image-sized
    // intermediate and a single pass over the pixels.
    sink.convert = h.bit_depth == 16 ? words_from16 : h.pixel_bytes == 3 ? words_from8<3> : words_from8<4>;
    std::vector<uint8_t> row(h.rowbytes);
    if (!read_rows_one_by_one(r.rs.p, r.rs.info, rows, h.height, row.data(), take_crops, &sink))
        return fail("PNG decoder: {}", r.ctx.error);
    return {};
}

Result<Pixels> decode_words(std::span<const uint8_t> bytes) {
    Pixels px;
    auto done = decode_crops(bytes, [&px](uint32_t w, uint32_t h) -> Result<std::vector<Crop>> {
        px.width = w;
        px.height = h;
        px.words.resize(size_t{w} * h);
        return std::vector<Crop>{{0, 0, w, h, px.words.data()}};
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return px;
}

Result<std::vector<uint8_t>> encode_rgba(uint32_t width, uint32_t height, std::span<const uint8_t> rgba) {
    if (width == 0 || height == 0) return fail("PNG encoder: empty image");
    if (rgba.size() / 4 / width < height)
        return fail("PNG encoder: {} bytes for {}x{}", rgba.size(), width, height);
    std::vector<uint8_t> out;
    WriteCtx ctx{&out, {}};
    WriteStruct ws;
    ws.p = png_create_write_struct(PNG_LIBPNG_VER_STRING, &ctx, on_write_error, on_warning);
    if (!ws.p) return fail("PNG encoder: out of memory");
    ws.info = png_create_info_struct(ws.p);
    if (!ws.info) return fail("PNG encoder: out of memory");
    png_set_write_fn(ws.p, &ctx, on_write, on_flush);
    std::vector<png_bytep> rows(height);
    for (uint32_t y = 0; y < height; ++y)
        rows[y] = const_cast<png_bytep>(rgba.data()) + size_t{y} * width * 4;
    if (!write_all(ws.p, ws.info, width, height, rows.data())) return fail("PNG encoder: {}", ctx.error);
    return out;
}

}  // namespace zolt::platform::png
