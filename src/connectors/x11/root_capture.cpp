/*
 * Opens a new X connection for a capture, asks for the root window's size, requests a ZPixmap
 * image and converts its bytes to pixel words. Both captures take this path; the region one lets
 * its planner choose the rectangle between the size reply and the image request, so a region costs
 * one small transfer. A failed step ends the capture with an error naming that step.
 */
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

// The bytes arrive blue first: 10 20 30 00 (hex) becomes 0x00302010, and the fourth byte is
// dropped. The pixel count is taken in 64 bits because two 32-bit sides can overflow 32.
Result<RawCapture> zpixmap_to_capture(std::span<const uint8_t> data, uint32_t width, uint32_t height) {
    const uint64_t n = uint64_t{width} * height;
    const uint64_t expected = n * 4;
    // The loop below reads four bytes per pixel without a check of its own. A 2x2 image needs 16
    // bytes, so 12 are refused here.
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

namespace {

// A connection to the display and the default screen's root window with its size.
struct Root {
    px::Connection conn;
    xcb_window_t window = 0;
    uint16_t width = 0;
    uint16_t height = 0;
};

Result<Root> open_root() {
    auto display = px::connect_display();
    if (!display) return fail("XCB connect failed: {}", display.error().message);
    Root root{std::move(display->conn), display->screen->root};

    // The call queues the request and returns a cookie. Checking the connection next reports a
    // broken one before the wait for a reply starts.
    const auto geo_cookie = xcb_get_geometry(root.conn.get(), root.window);
    if (const int err = xcb_connection_has_error(root.conn.get()); err != 0) {
        return fail("get_geometry request failed: {}", px::connection_error_text(err));
    }
    // The deadline counts from this request, so the geometry and the image can take five seconds
    // each, ten for one capture.
    auto geo = px::wait_for_reply<xcb_get_geometry_reply_t>(root.conn.get(), geo_cookie,
                                                            std::chrono::steady_clock::now() + kReplyTimeout);
    if (!geo) return fail("get_geometry reply failed: {}", geo.error().message);
    root.width = (*geo)->width;
    root.height = (*geo)->height;
    term::log_step("X11", "Root geometry: {}x{}", root.width, root.height);
    return root;
}

// The ZPixmap image of a rectangle of the root window.
Result<px::Reply<xcb_get_image_reply_t>> get_image(const Root& root, const core::capture::SplitRect& r) {
    // The protocol carries a signed 16-bit origin and unsigned 16-bit sides, so the rectangle must
    // fit those ranges. The mask of all ones asks for all bit planes.
    const auto img_cookie =
        xcb_get_image(root.conn.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, root.window, static_cast<int16_t>(r.x),
                      static_cast<int16_t>(r.y), static_cast<uint16_t>(r.width),
                      static_cast<uint16_t>(r.height), 0xFFFFFFFFu);
    if (const int err = xcb_connection_has_error(root.conn.get()); err != 0) {
        return fail("get_image request failed: {}", px::connection_error_text(err));
    }
    auto img = px::wait_for_reply<xcb_get_image_reply_t>(root.conn.get(), img_cookie,
                                                         std::chrono::steady_clock::now() + kReplyTimeout);
    if (!img) return fail("get_image reply failed: {}", img.error().message);
    return std::move(*img);
}

// The span points into the reply, which must outlive it. A length of zero or less gives an empty
// span, which the conversion then reports as short data.
std::span<const uint8_t> image_data(const xcb_get_image_reply_t* reply) {
    const int len = xcb_get_image_data_length(reply);
    return {xcb_get_image_data(reply), len > 0 ? static_cast<std::size_t>(len) : 0};
}

}  // namespace

Result<RawCapture> capture_x11_root() {
    auto root = open_root();
    if (!root) return std::unexpected(std::move(root.error()));
    auto img = get_image(*root, {0, 0, root->width, root->height});
    if (!img) return std::unexpected(std::move(img.error()));
    auto out = zpixmap_to_capture(image_data(img->get()), root->width, root->height);
    if (!out) return out;
    term::log_step("Capture", "XCB root: {}x{} ({} px)", root->width, root->height, out->pixels.size());
    return out;
}

Result<RootRegion> capture_x11_root_region(const RegionPlanner& plan) {
    auto root = open_root();
    if (!root) return std::unexpected(std::move(root.error()));
    RootRegion out;
    out.width = root->width;
    out.height = root->height;
    out.rect = plan(root->width, root->height);
    // No rectangle is a success: the caller gets the root's size, and no image request is made.
    if (!out.rect) return out;
    auto img = get_image(*root, *out.rect);
    if (!img) return std::unexpected(std::move(img.error()));
    auto pixels = zpixmap_to_capture(image_data(img->get()), out.rect->width, out.rect->height);
    // Data a 4-byte reading cannot take is reported as the whole root's capture reports it.
    if (!pixels) {
        // The second capture runs for its error text alone. Should it succeed, its pixels are
        // discarded and the region's own error is returned, so this branch always fails.
        auto whole = capture_x11_root();
        return std::unexpected(whole ? std::move(pixels.error()) : std::move(whole.error()));
    }
    out.pixels = std::move(pixels->pixels);
    term::log_step("Capture", "XCB root region: {}x{}+{}+{}", out.rect->width, out.rect->height, out.rect->x,
                   out.rect->y);
    return out;
}

}  // namespace zolt::connectors::x11
