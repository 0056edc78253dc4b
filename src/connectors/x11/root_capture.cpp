#include "connectors/x11/root_capture.hpp"

#include <fmt/format.h>

#include <chrono>

#include "core/terminal.hpp"
#include "platform/x11/xcb.hpp"

namespace zolt::connectors::x11 {

namespace term = core::terminal;
namespace px = platform::x11;
using core::capture::RawCapture;

namespace {
// A stalled X server must not hang the capture: each reply gets this long.
constexpr std::chrono::seconds kReplyTimeout{5};
}  // namespace

Result<RawCapture> zpixmap_to_capture(std::span<const uint8_t> data, uint32_t width, uint32_t height) {
    const uint64_t n = uint64_t{width} * height;
    const uint64_t expected = n * 4;
    if (data.size() < expected) {
        return fail("XCB get_image: short data {} < {} expected ({}x{} @ 4bpp)", data.size(), expected, width,
                    height);
    }
    RawCapture out;
    out.width = width;
    out.height = height;
    out.pixels.resize(static_cast<std::size_t>(n));
    const uint8_t* p = data.data();
    for (std::size_t i = 0; i < out.pixels.size(); ++i, p += 4) {
        out.pixels[i] = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
    }
    return out;
}

Result<RawCapture> capture_x11_root() {
    int screen_num = 0;
    px::Connection conn(xcb_connect(nullptr, &screen_num));
    if (const int err = xcb_connection_has_error(conn.get()); err != 0) {
        return fail("XCB connect failed: {}", px::connection_error_text(err));
    }
    const xcb_setup_t* setup = xcb_get_setup(conn.get());
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen_num && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem <= 0 || it.data == nullptr) {
        return fail("XCB connect failed: screen {} not found on the display", screen_num);
    }
    const xcb_window_t root = it.data->root;

    const auto geo_cookie = xcb_get_geometry(conn.get(), root);
    if (const int err = xcb_connection_has_error(conn.get()); err != 0) {
        return fail("get_geometry request failed: {}", px::connection_error_text(err));
    }
    auto geo = px::wait_for_reply<xcb_get_geometry_reply_t>(conn.get(), geo_cookie,
                                                            std::chrono::steady_clock::now() + kReplyTimeout);
    if (!geo) return fail("get_geometry reply failed: {}", geo.error().message);
    const uint16_t width = (*geo)->width;
    const uint16_t height = (*geo)->height;
    term::log_step("X11", fmt::format("Root geometry: {}x{}", width, height));

    const auto img_cookie =
        xcb_get_image(conn.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, root, 0, 0, width, height, 0xFFFFFFFFu);
    if (const int err = xcb_connection_has_error(conn.get()); err != 0) {
        return fail("get_image request failed: {}", px::connection_error_text(err));
    }
    auto img = px::wait_for_reply<xcb_get_image_reply_t>(conn.get(), img_cookie,
                                                         std::chrono::steady_clock::now() + kReplyTimeout);
    if (!img) return fail("get_image reply failed: {}", img.error().message);
    const int len = xcb_get_image_data_length(img->get());
    const std::span<const uint8_t> data(xcb_get_image_data(img->get()),
                                        len > 0 ? static_cast<std::size_t>(len) : 0);
    auto out = zpixmap_to_capture(data, width, height);
    if (!out) return out;
    term::log_step("Capture", fmt::format("XCB root: {}x{} ({} px)", width, height, out->pixels.size()));
    return out;
}

}  // namespace zolt::connectors::x11
