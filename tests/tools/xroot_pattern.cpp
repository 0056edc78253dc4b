// Paints the root window of the X display in DISPLAY with a picture in which
// every pixel differs from every other: red = x mod 256, green = y mod 256,
// blue = (x / 256) * 16 + y / 256 (unique up to 4096 x 4096). A pick or a
// capture that lands one pixel off then reads a different color.
//
// Like xsetroot, it keeps its pixmap after it exits (RetainPermanent) and names
// it in _XSETROOT_ID, so the next xsetroot (or this tool) frees it again.

#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "platform/x11/xcb.hpp"

namespace px = zolt::platform::x11;

namespace {
constexpr auto kTimeout = std::chrono::seconds(5);

uint32_t pattern(uint32_t x, uint32_t y) {
    return (x & 0xFF) << 16 | (y & 0xFF) << 8 | ((x >> 8) & 0x0F) << 4 | ((y >> 8) & 0x0F);
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    auto r = px::wait_for_reply<xcb_intern_atom_reply_t>(
        c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::char_traits<char>::length(name)), name),
        std::chrono::steady_clock::now() + kTimeout);
    return r ? (*r)->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// Frees the pixmap an earlier xsetroot-like client left behind.
void kill_previous(xcb_connection_t* c, xcb_window_t root, xcb_atom_t id_atom) {
    auto r = px::wait_for_reply<xcb_get_property_reply_t>(
        c, xcb_get_property(c, 1, root, id_atom, XCB_ATOM_PIXMAP, 0, 1),
        std::chrono::steady_clock::now() + kTimeout);
    if (!r || (*r)->type != XCB_ATOM_PIXMAP || xcb_get_property_value_length(r->get()) != 4) return;
    const uint32_t old = *static_cast<const uint32_t*>(xcb_get_property_value(r->get()));
    if (old != 0) xcb_kill_client(c, old);
}
}  // namespace

int main() {
    int screen_num = 0;
    px::Connection conn(xcb_connect(nullptr, &screen_num));
    xcb_connection_t* c = conn.get();
    if (xcb_connection_has_error(c) != 0) {
        std::fprintf(stderr, "xroot_pattern: cannot connect to DISPLAY\n");
        return 1;
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_num && it.rem > 0; ++i) xcb_screen_next(&it);
    const xcb_screen_t& s = *it.data;
    if (s.root_depth != 24) {
        std::fprintf(stderr, "xroot_pattern: the root has depth %u, not 24\n", s.root_depth);
        return 1;
    }
    const xcb_atom_t id_atom = atom(c, "_XSETROOT_ID");
    kill_previous(c, s.root, id_atom);

    const uint16_t w = s.width_in_pixels, h = s.height_in_pixels;
    const xcb_pixmap_t pm = xcb_generate_id(c);
    xcb_create_pixmap(c, s.root_depth, pm, s.root, w, h);
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, pm, 0, nullptr);
    // Rows in bands that stay well inside the request size.
    const uint32_t rows_per_band = std::max<uint32_t>(1, (256u * 1024) / (uint32_t{w} * 4));
    std::vector<uint32_t> band;
    for (uint32_t y0 = 0; y0 < h; y0 += rows_per_band) {
        const uint32_t rows = std::min<uint32_t>(rows_per_band, h - y0);
        band.resize(size_t{w} * rows);
        for (uint32_t y = 0; y < rows; ++y)
            for (uint32_t x = 0; x < w; ++x) band[size_t{y} * w + x] = pattern(x, y0 + y);
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pm, gc, w, static_cast<uint16_t>(rows), 0,
                      static_cast<int16_t>(y0), 0, s.root_depth, static_cast<uint32_t>(band.size() * 4),
                      reinterpret_cast<const uint8_t*>(band.data()));
    }
    xcb_free_gc(c, gc);
    xcb_change_window_attributes(c, s.root, XCB_CW_BACK_PIXMAP, &pm);
    xcb_clear_area(c, 0, s.root, 0, 0, 0, 0);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, s.root, id_atom, XCB_ATOM_PIXMAP, 32, 1, &pm);
    xcb_set_close_down_mode(c, XCB_CLOSE_DOWN_RETAIN_PERMANENT);
    if (auto synced = px::sync(c, std::chrono::steady_clock::now() + kTimeout); !synced) {
        std::fprintf(stderr, "xroot_pattern: %s\n", synced.error().message.c_str());
        return 1;
    }
    return 0;
}
