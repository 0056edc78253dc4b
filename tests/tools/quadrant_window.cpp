// A fullscreen xdg-shell window painted in four solid quadrants, the known picture that
// end-to-end tests on desktops without a background of their own sample:
//   top-left #336699, top-right #CC5500, bottom-left #22AA44, bottom-right #AA2288
// (each quadrant is half the window, rounded down on the left and top).
// Prints "shown WxH" on stdout each time a frame of a new size has been presented,
// and runs until the compositor closes the window or the connection ends.

#include <wayland-client.h>
#include <xdg-shell-client-protocol.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "support/test_client.hpp"

namespace {

// The index is a row part (0 for top, 2 for bottom) plus a column part (0 for left, 1 for right),
// so the order here must stay top-left, top-right, bottom-left, bottom-right.
constexpr uint32_t COLORS[4] = {0x336699, 0xCC5500, 0x22AA44, 0xAA2288};

// One instance lives on main's stack and goes to the listeners as their user data, so it has to
// outlast the dispatch loop.
struct App {
    wl_compositor* compositor = nullptr;
    wl_shm* shm = nullptr;
    xdg_wm_base* wm = nullptr;
    wl_surface* surface = nullptr;
    xdg_surface* xsurface = nullptr;
    xdg_toplevel* toplevel = nullptr;
    wl_buffer* buffer = nullptr;
    int32_t want_w = 0, want_h = 0;  // from the last toplevel configure
    // Size of the last buffer painted; a configure that asks for the same size again reuses that
    // buffer.
    int32_t buf_w = 0, buf_h = 0;
    // Size last reported on stdout. It starts at 0x0, so the first frame is always reported.
    int32_t shown_w = 0, shown_h = 0;
    // Set by the compositor's close event or by a failed paint; main leaves its loop on it.
    bool closed = false;
};

void registry_handle_global(void* data, wl_registry* reg, uint32_t name, const char* iface,
                            uint32_t version) {
    auto* app = static_cast<App*>(data);
    const std::string i = iface;
    if (zolt::test::bind_basics(reg, name, i, app->compositor, app->shm)) return;
    if (i == xdg_wm_base_interface.name) {
        // The cap at version 2 matters: toplevel_listener fills in only configure and close, and
        // newer versions of the protocol add toplevel events that would find no handler.
        app->wm = static_cast<xdg_wm_base*>(
            wl_registry_bind(reg, name, &xdg_wm_base_interface, std::min<uint32_t>(version, 2)));
    }
}
void registry_handle_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener registry_listener = {registry_handle_global, registry_handle_global_remove};

// A client that leaves pings unanswered may be treated as hung by the compositor.
void wm_handle_ping(void*, xdg_wm_base* wm, uint32_t serial) { xdg_wm_base_pong(wm, serial); }
const xdg_wm_base_listener wm_listener = {wm_handle_ping};

// A buffer of w x h filled with the quadrants, or null.
wl_buffer* paint(App& app, int32_t w, int32_t h) {
    return zolt::test::picture_buffer(app.shm, static_cast<uint32_t>(w), static_cast<uint32_t>(h),
                                      [w, h](uint32_t x, uint32_t y) {
                                          // In a 640x480 window, pixel (320,240) is not below 320
                                          // or 240, so it gets row 2 and column 1: index 3, the
                                          // bottom-right colour. With an odd width of 5, columns 0
                                          // and 1 are left and 2 to 4 are right.
                                          const int row = static_cast<int32_t>(y) < h / 2 ? 0 : 2;
                                          return COLORS[row + (static_cast<int32_t>(x) < w / 2 ? 0 : 1)];
                                      });
}

// A frame callback fires once, so it is destroyed here and xsurface_handle_configure asks for a
// new one with each new buffer.
void frame_handle_done(void* data, wl_callback* cb, uint32_t) {
    auto* app = static_cast<App*>(data);
    wl_callback_destroy(cb);
    if (app->buf_w != app->shown_w || app->buf_h != app->shown_h) {
        app->shown_w = app->buf_w;
        app->shown_h = app->buf_h;
        std::printf("shown %dx%d\n", app->shown_w, app->shown_h);
        // Stdout is block buffered on a pipe, so a test waiting for this line would not see it
        // without the flush.
        std::fflush(stdout);
    }
}
const wl_callback_listener frame_listener = {frame_handle_done};

// This event closes a configure sequence: the toplevel's size has been stored by then, and the
// acknowledgement must precede the commit that answers it.
void xsurface_handle_configure(void* data, xdg_surface* xs, uint32_t serial) {
    auto* app = static_cast<App*>(data);
    xdg_surface_ack_configure(xs, serial);
    // Zero means that the client may choose. Each dimension falls back by itself, so 0x900 becomes
    // 640x900.
    const int32_t w = app->want_w > 0 ? app->want_w : 640;
    const int32_t h = app->want_h > 0 ? app->want_h : 480;
    // Nothing to repaint, but the commit is still needed to put the acknowledged configure into
    // effect.
    if (app->buffer && w == app->buf_w && h == app->buf_h) {
        wl_surface_commit(app->surface);
        return;
    }
    if (app->buffer) wl_buffer_destroy(app->buffer);
    app->buffer = paint(*app, w, h);
    if (!app->buffer) {
        app->closed = true;
        return;
    }
    // Recorded only once the paint has succeeded, since the size check above relies on these
    // matching the buffer.
    app->buf_w = w;
    app->buf_h = h;
    wl_surface_attach(app->surface, app->buffer, 0, 0);
    wl_surface_damage(app->surface, 0, 0, w, h);
    // The callback request is part of the pending surface state, so it has to come before the
    // commit to belong to this frame.
    wl_callback_add_listener(wl_surface_frame(app->surface), &frame_listener, app);
    wl_surface_commit(app->surface);
}
const xdg_surface_listener xsurface_listener = {xsurface_handle_configure};

// Only notes the size; the xdg_surface configure that follows acts on it.
void toplevel_handle_configure(void* data, xdg_toplevel*, int32_t w, int32_t h, wl_array*) {
    auto* app = static_cast<App*>(data);
    app->want_w = w;
    app->want_h = h;
}
void toplevel_handle_close(void* data, xdg_toplevel*) { static_cast<App*>(data)->closed = true; }
const xdg_toplevel_listener toplevel_listener = {toplevel_handle_configure, toplevel_handle_close};

}  // namespace

int main() {
    wl_display* display = wl_display_connect(nullptr);
    if (!display) {
        std::fprintf(stderr, "quadrant_window: cannot connect to the Wayland display\n");
        return 1;
    }
    App app;
    wl_registry* reg = wl_display_get_registry(display);
    wl_registry_add_listener(reg, &registry_listener, &app);
    // Waits until the registry has announced its globals, so the check below sees everything that
    // was bound.
    wl_display_roundtrip(display);
    if (!app.compositor || !app.shm || !app.wm) {
        std::fprintf(stderr, "quadrant_window: the compositor lacks wl_compositor, wl_shm or xdg_wm_base\n");
        return 1;
    }
    xdg_wm_base_add_listener(app.wm, &wm_listener, &app);
    app.surface = wl_compositor_create_surface(app.compositor);
    app.xsurface = xdg_wm_base_get_xdg_surface(app.wm, app.surface);
    xdg_surface_add_listener(app.xsurface, &xsurface_listener, &app);
    app.toplevel = xdg_surface_get_toplevel(app.xsurface);
    xdg_toplevel_add_listener(app.toplevel, &toplevel_listener, &app);
    xdg_toplevel_set_title(app.toplevel, "quadrants");
    xdg_toplevel_set_fullscreen(app.toplevel, nullptr);
    // This first commit carries no buffer on purpose: xdg-shell requires a configure to be
    // received and acknowledged before a buffer is attached. The painting therefore starts inside
    // the loop below.
    wl_surface_commit(app.surface);
    while (!app.closed && wl_display_dispatch(display) >= 0) {
    }
    wl_display_disconnect(display);
    return 0;
}
