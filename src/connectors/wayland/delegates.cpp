#include "connectors/wayland/delegates.hpp"

#include <linux/input-event-codes.h>
#include <wayland-client.h>
#include <xdg-shell-client-protocol.h>

#include "connectors/wayland/state.hpp"
#include "platform/wayland/layer_shell.hpp"

namespace zolt::connectors::wayland {

namespace {

ZoltWaylandState* S(void* data) { return static_cast<ZoltWaylandState*>(data); }

// ---- layer surface ----
void layer_configure(void* data, zwlr_layer_surface_v1* layer, uint32_t serial, uint32_t w, uint32_t h) {
    zwlr_layer_surface_v1_ack_configure(layer, serial);
    S(data)->configure_layer(layer, w, h);
}
void layer_closed(void* data, zwlr_layer_surface_v1* layer) { S(data)->closed(layer); }
const zwlr_layer_surface_v1_listener kLayer = {.configure = layer_configure, .closed = layer_closed};

// ---- xdg window ----
void xdg_configure(void* data, xdg_surface* xdg, uint32_t serial) {
    xdg_surface_ack_configure(xdg, serial);
    S(data)->configure_window(xdg);
}
const xdg_surface_listener kXdgSurface = {.configure = xdg_configure};

void top_configure(void* data, xdg_toplevel* top, int32_t w, int32_t h, wl_array*) {
    // Kept until the xdg_surface.configure that applies it.
    S(data)->window_size(top, w, h);
}
void top_close(void* data, xdg_toplevel* top) { S(data)->request_close(top); }
void top_bounds(void*, xdg_toplevel*, int32_t, int32_t) {}
void top_caps(void*, xdg_toplevel*, wl_array*) {}
const xdg_toplevel_listener kToplevel = {.configure = top_configure,
                                         .close = top_close,
                                         .configure_bounds = top_bounds,
                                         .wm_capabilities = top_caps};

// ---- wl_surface ----
void surf_enter(void* data, wl_surface* s, wl_output* o) { S(data)->surface_enter(s, o); }
void surf_leave(void* data, wl_surface* s, wl_output* o) { S(data)->surface_leave(s, o); }
const wl_surface_listener kSurface = {.enter = surf_enter, .leave = surf_leave};

// ---- frame callback ----
void frame_done(void* data, wl_callback* cb, uint32_t) { S(data)->frame(cb); }
const wl_callback_listener kFrame = {.done = frame_done};

// ---- seat ----
void seat_caps(void* data, wl_seat* seat, uint32_t caps) { S(data)->seat_capabilities(seat, caps); }
void seat_name(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeat = {.capabilities = seat_caps, .name = seat_name};

// ---- pointer ----
void ptr_enter(void* data, wl_pointer*, uint32_t serial, wl_surface* s, wl_fixed_t x, wl_fixed_t y) {
    if (s) S(data)->pointer_enter(serial, s, wl_fixed_to_double(x), wl_fixed_to_double(y));
}
void ptr_leave(void* data, wl_pointer*, uint32_t, wl_surface* s) { S(data)->pointer_leave(s); }
void ptr_motion(void* data, wl_pointer*, uint32_t, wl_fixed_t x, wl_fixed_t y) {
    S(data)->pointer_motion(wl_fixed_to_double(x), wl_fixed_to_double(y));
}
void ptr_button(void* data, wl_pointer*, uint32_t, uint32_t, uint32_t button, uint32_t state) {
    S(data)->pointer_button(button, state == WL_POINTER_BUTTON_STATE_PRESSED);
}
void ptr_axis(void* data, wl_pointer* p, uint32_t, uint32_t axis, wl_fixed_t value) {
    S(data)->pointer_axis(axis, wl_fixed_to_double(value), 0);
    // Before version 5 no frame event ends the group.
    if (wl_pointer_get_version(p) < WL_POINTER_FRAME_SINCE_VERSION) S(data)->pointer_frame();
}
void ptr_frame(void* data, wl_pointer*) { S(data)->pointer_frame(); }
void ptr_axis_source(void*, wl_pointer*, uint32_t) {}
void ptr_axis_stop(void*, wl_pointer*, uint32_t, uint32_t) {}
void ptr_axis_discrete(void* data, wl_pointer*, uint32_t axis, int32_t discrete) {
    S(data)->pointer_axis(axis, 0, discrete);
}
const wl_pointer_listener kPointer = {.enter = ptr_enter,
                                      .leave = ptr_leave,
                                      .motion = ptr_motion,
                                      .button = ptr_button,
                                      .axis = ptr_axis,
                                      .frame = ptr_frame,
                                      .axis_source = ptr_axis_source,
                                      .axis_stop = ptr_axis_stop,
                                      .axis_discrete = ptr_axis_discrete};

// ---- keyboard ----
void kb_keymap(void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
    S(data)->keyboard_keymap(fd, size, format);
}
void kb_enter(void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {}
void kb_leave(void* data, wl_keyboard*, uint32_t, wl_surface* s) { S(data)->keyboard_leave(s); }
void kb_key(void* data, wl_keyboard*, uint32_t, uint32_t, uint32_t key, uint32_t state) {
    S(data)->keyboard_key(key, state == WL_KEYBOARD_KEY_STATE_PRESSED);
}
void kb_mods(void* data, wl_keyboard*, uint32_t, uint32_t dep, uint32_t lat, uint32_t lock, uint32_t group) {
    S(data)->keyboard_modifiers(dep, lat, lock, group);
}
void kb_repeat(void*, wl_keyboard*, int32_t, int32_t) {}
const wl_keyboard_listener kKeyboard = {.keymap = kb_keymap,
                                        .enter = kb_enter,
                                        .leave = kb_leave,
                                        .key = kb_key,
                                        .modifiers = kb_mods,
                                        .repeat_info = kb_repeat};

// ---- xdg_wm_base ----
void wm_ping(void*, xdg_wm_base* wm, uint32_t serial) { xdg_wm_base_pong(wm, serial); }
const xdg_wm_base_listener kWmBase = {.ping = wm_ping};

}  // namespace

void listen_layer_surface(ZoltWaylandState* s, zwlr_layer_surface_v1* l) {
    zwlr_layer_surface_v1_add_listener(l, &kLayer, s);
}
void listen_window(ZoltWaylandState* s, xdg_surface* x, xdg_toplevel* t) {
    xdg_surface_add_listener(x, &kXdgSurface, s);
    xdg_toplevel_add_listener(t, &kToplevel, s);
}
void listen_surface(ZoltWaylandState* s, wl_surface* surface) {
    wl_surface_add_listener(surface, &kSurface, s);
}
void listen_frame(ZoltWaylandState* s, wl_callback* cb) { wl_callback_add_listener(cb, &kFrame, s); }
void listen_seat(ZoltWaylandState* s, wl_seat* seat) { wl_seat_add_listener(seat, &kSeat, s); }
void listen_pointer(ZoltWaylandState* s, wl_pointer* p) { wl_pointer_add_listener(p, &kPointer, s); }
void listen_keyboard(ZoltWaylandState* s, wl_keyboard* k) { wl_keyboard_add_listener(k, &kKeyboard, s); }
void listen_wm_base(xdg_wm_base* wm) { xdg_wm_base_add_listener(wm, &kWmBase, nullptr); }

}  // namespace zolt::connectors::wayland
