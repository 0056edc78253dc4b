/*
 * Connects libwayland's C callbacks to ZoltWaylandState. A listen function installs a constant
 * table on a proxy with the state as user data, and libwayland hands that pointer back with each
 * event, so the state has to stay alive while events can still be dispatched to it. The handlers
 * drop what the state does not need, convert the rest and call one of its methods.
 * delegate_listener_tables() lists the same tables with their highest bound versions, so raising
 * one of those versions means adding a handler for every event it brings.
 */
#include "connectors/wayland/delegates.hpp"

#include <linux/input-event-codes.h>
#include <wayland-client.h>
#include <xdg-shell-client-protocol.h>

#include <algorithm>

#include "connectors/wayland/state.hpp"
#include "platform/wayland/layer_shell.hpp"

namespace zolt::connectors::wayland {

namespace {

// Valid only for proxies whose listener was added with the state as user data; xdg_wm_base gets a
// null pointer, so its handler must not use this.
ZoltWaylandState* S(void* data) { return static_cast<ZoltWaylandState*>(data); }

// ---- layer surface ----
void layer_surface_handle_configure(void* data, zwlr_layer_surface_v1* layer, uint32_t serial, uint32_t w,
                                    uint32_t h) {
    // The acknowledgement goes first because the protocol wants it before the commit that answers
    // the configure; a commit made inside configure_layer() then already counts for this serial.
    zwlr_layer_surface_v1_ack_configure(layer, serial);
    S(data)->configure_layer(layer, w, h);
}
void layer_surface_handle_closed(void* data, zwlr_layer_surface_v1* layer) { S(data)->closed(layer); }
// libwayland stores the pointer to a listener table, not a copy, so the tables need static
// storage.
const zwlr_layer_surface_v1_listener kLayerSurfaceListener = {.configure = layer_surface_handle_configure,
                                                              .closed = layer_surface_handle_closed};

// ---- xdg window ----
void xdg_surface_handle_configure(void* data, xdg_surface* xdg, uint32_t serial) {
    // This event closes a configure sequence: the toplevel's size came before it and was kept by
    // window_size(), so after the acknowledgement the state can apply the whole set.
    xdg_surface_ack_configure(xdg, serial);
    S(data)->configure_window(xdg);
}
const xdg_surface_listener kXdgSurfaceListener = {.configure = xdg_surface_handle_configure};

void xdg_toplevel_handle_configure(void* data, xdg_toplevel* top, int32_t w, int32_t h, wl_array*) {
    // Kept until the xdg_surface.configure that applies it.
    S(data)->window_size(top, w, h);
}
void xdg_toplevel_handle_close(void* data, xdg_toplevel* top) { S(data)->request_close(top); }
// The next two events are ignored on purpose, yet they need entries, since a null slot is fatal
// when its event arrives.
void xdg_toplevel_handle_configure_bounds(void*, xdg_toplevel*, int32_t, int32_t) {}
void xdg_toplevel_handle_wm_capabilities(void*, xdg_toplevel*, wl_array*) {}
const xdg_toplevel_listener kXdgToplevelListener = {.configure = xdg_toplevel_handle_configure,
                                                    .close = xdg_toplevel_handle_close,
                                                    .configure_bounds = xdg_toplevel_handle_configure_bounds,
                                                    .wm_capabilities = xdg_toplevel_handle_wm_capabilities};

// ---- wl_surface ----
void surface_handle_enter(void* data, wl_surface* s, wl_output* o) { S(data)->surface_enter(s, o); }
void surface_handle_leave(void* data, wl_surface* s, wl_output* o) { S(data)->surface_leave(s, o); }
#ifdef WL_SURFACE_PREFERRED_BUFFER_SCALE_SINCE_VERSION
// From version 6 the compositor names the scale itself.
void surface_handle_preferred_buffer_scale(void* data, wl_surface* s, int32_t factor) {
    S(data)->surface_preferred_scale(s, factor);
}
// Buffers are drawn upright; the compositor turns them as its outputs are.
void surface_handle_preferred_buffer_transform(void*, wl_surface*, uint32_t) {}
#endif
// The guarded entries exist in the struct only when the protocol header knows version 6; with an
// older header, naming them would not compile.
const wl_surface_listener kSurfaceListener = {
    .enter = surface_handle_enter,
    .leave = surface_handle_leave,
#ifdef WL_SURFACE_PREFERRED_BUFFER_SCALE_SINCE_VERSION
    .preferred_buffer_scale = surface_handle_preferred_buffer_scale,
    .preferred_buffer_transform = surface_handle_preferred_buffer_transform,
#endif
};

// ---- frame callback ----
void callback_handle_done(void* data, wl_callback* cb, uint32_t) { S(data)->frame(cb); }
// A wl_callback fires once, so a new one needs listen_frame() for each frame wanted; the state
// tells callbacks apart by the proxy pointer it is given.
const wl_callback_listener kFrameCallbackListener = {.done = callback_handle_done};

// ---- seat ----
void seat_handle_capabilities(void* data, wl_seat* seat, uint32_t caps) {
    S(data)->seat_capabilities(seat, caps);
}
void seat_handle_name(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeatListener = {.capabilities = seat_handle_capabilities, .name = seat_handle_name};

// ---- pointer ----
void pointer_handle_enter(void* data, wl_pointer*, uint32_t serial, wl_surface* s, wl_fixed_t x,
                          wl_fixed_t y) {
    // The surface can be null when it was destroyed while the event was under way, and then there
    // is nothing to enter. Coordinates are 24.8 fixed point: a raw 384 becomes 1.5.
    if (s) S(data)->pointer_enter(serial, s, wl_fixed_to_double(x), wl_fixed_to_double(y));
}
void pointer_handle_leave(void* data, wl_pointer*, uint32_t, wl_surface* s) { S(data)->pointer_leave(s); }
void pointer_handle_motion(void* data, wl_pointer*, uint32_t, wl_fixed_t x, wl_fixed_t y) {
    S(data)->pointer_motion(wl_fixed_to_double(x), wl_fixed_to_double(y));
}
void pointer_handle_button(void* data, wl_pointer*, uint32_t, uint32_t, uint32_t button, uint32_t state) {
    // Reduces the protocol's button state to a bool; anything but "pressed" counts as a release.
    S(data)->pointer_button(button, state == WL_POINTER_BUTTON_STATE_PRESSED);
}
void pointer_handle_axis(void* data, wl_pointer* p, uint32_t, uint32_t axis, wl_fixed_t value) {
    // Zero stands for "not given": the smooth value and the discrete step of one wheel turn come
    // in separate events, and pointer_axis() keeps the nonzero one of each until the frame event
    // joins them.
    S(data)->pointer_axis(axis, wl_fixed_to_double(value), 0);
    // Before version 5 no frame event ends the group.
    if (wl_pointer_get_version(p) < WL_POINTER_FRAME_SINCE_VERSION) S(data)->pointer_frame();
}
void pointer_handle_frame(void* data, wl_pointer*) { S(data)->pointer_frame(); }
void pointer_handle_axis_source(void*, wl_pointer*, uint32_t) {}
void pointer_handle_axis_stop(void*, wl_pointer*, uint32_t, uint32_t) {}
void pointer_handle_axis_discrete(void* data, wl_pointer*, uint32_t axis, int32_t discrete) {
    // The mirror case of the axis event: only the step is known here, so the value is passed as 0.
    S(data)->pointer_axis(axis, 0, discrete);
}
// From version 8 the wheel's steps come in 120ths of a detent instead of
// axis_discrete; only their sign is used, so they pass as a discrete value.
// Without this entry libwayland aborts the process on the first wheel turn.
void pointer_handle_axis_value120(void* data, wl_pointer*, uint32_t axis, int32_t value120) {
    // A quarter detent arrives as 30 and a full one as 120; by sign alone both ask for the same
    // single step.
    S(data)->pointer_axis(axis, 0, value120);
}
#ifdef WL_POINTER_AXIS_RELATIVE_DIRECTION_SINCE_VERSION
// Version 9: whether the wheel's motion is natural (inverted); the direction
// the user sees is what the value's sign already says.
void pointer_handle_axis_relative_direction(void*, wl_pointer*, uint32_t, uint32_t) {}
#endif
const wl_pointer_listener kPointerListener = {
    .enter = pointer_handle_enter,
    .leave = pointer_handle_leave,
    .motion = pointer_handle_motion,
    .button = pointer_handle_button,
    .axis = pointer_handle_axis,
    .frame = pointer_handle_frame,
    .axis_source = pointer_handle_axis_source,
    .axis_stop = pointer_handle_axis_stop,
    .axis_discrete = pointer_handle_axis_discrete,
    .axis_value120 = pointer_handle_axis_value120,
#ifdef WL_POINTER_AXIS_RELATIVE_DIRECTION_SINCE_VERSION
    .axis_relative_direction = pointer_handle_axis_relative_direction,
#endif
};

// ---- keyboard ----
void keyboard_handle_keymap(void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
    // The descriptor now belongs to keyboard_keymap(), which closes it on every path. Note that
    // the state takes the arguments in another order than the event sends them.
    S(data)->keyboard_keymap(fd, size, format);
}
void keyboard_handle_enter(void* data, wl_keyboard*, uint32_t, wl_surface* s, wl_array*) {
    // The array of keys already held down is dropped, so a key pressed before the focus came
    // causes no action on enter.
    S(data)->keyboard_enter(s);
}
void keyboard_handle_leave(void* data, wl_keyboard*, uint32_t, wl_surface* s) { S(data)->keyboard_leave(s); }
void keyboard_handle_key(void* data, wl_keyboard*, uint32_t, uint32_t, uint32_t key, uint32_t state) {
    S(data)->keyboard_key(key, state == WL_KEYBOARD_KEY_STATE_PRESSED);
}
void keyboard_handle_modifiers(void* data, wl_keyboard*, uint32_t, uint32_t dep, uint32_t lat, uint32_t lock,
                               uint32_t group) {
    S(data)->keyboard_modifiers(dep, lat, lock, group);
}
// The compositor's repeat rate and delay stop here; the state is never told of them.
void keyboard_handle_repeat_info(void*, wl_keyboard*, int32_t, int32_t) {}
const wl_keyboard_listener kKeyboardListener = {.keymap = keyboard_handle_keymap,
                                                .enter = keyboard_handle_enter,
                                                .leave = keyboard_handle_leave,
                                                .key = keyboard_handle_key,
                                                .modifiers = keyboard_handle_modifiers,
                                                .repeat_info = keyboard_handle_repeat_info};

// ---- xdg_wm_base ----
void xdg_wm_base_handle_ping(void*, xdg_wm_base* wm, uint32_t serial) { xdg_wm_base_pong(wm, serial); }
// A ping is answered right in the handler, without the state, because a compositor may treat a
// client that leaves pings unanswered as hung.
const xdg_wm_base_listener kXdgWmBaseListener = {.ping = xdg_wm_base_handle_ping};

}  // namespace

void listen_layer_surface(ZoltWaylandState* s, zwlr_layer_surface_v1* l) {
    zwlr_layer_surface_v1_add_listener(l, &kLayerSurfaceListener, s);
}
void listen_window(ZoltWaylandState* s, xdg_surface* x, xdg_toplevel* t) {
    // Both objects report to the same state, since the size comes from the toplevel and the event
    // that applies it from the xdg_surface. Add the listeners before events are dispatched, or the
    // first configure is lost.
    xdg_surface_add_listener(x, &kXdgSurfaceListener, s);
    xdg_toplevel_add_listener(t, &kXdgToplevelListener, s);
}
void listen_surface(ZoltWaylandState* s, wl_surface* surface) {
    wl_surface_add_listener(surface, &kSurfaceListener, s);
}
void listen_frame(ZoltWaylandState* s, wl_callback* cb) {
    wl_callback_add_listener(cb, &kFrameCallbackListener, s);
}
void listen_seat(ZoltWaylandState* s, wl_seat* seat) { wl_seat_add_listener(seat, &kSeatListener, s); }
void listen_pointer(ZoltWaylandState* s, wl_pointer* p) { wl_pointer_add_listener(p, &kPointerListener, s); }
void listen_keyboard(ZoltWaylandState* s, wl_keyboard* k) {
    wl_keyboard_add_listener(k, &kKeyboardListener, s);
}
// Null user data is enough, because the ping handler needs nothing but the proxy and the serial.
void listen_wm_base(xdg_wm_base* wm) { xdg_wm_base_add_listener(wm, &kXdgWmBaseListener, nullptr); }

std::vector<platform::wayland::ListenerTable> delegate_listener_tables() {
    using platform::wayland::listener_table;
    namespace mv = max_version;
    // A seat may be bound under one limit at start and another later, and its pointers and
    // keyboards inherit the seat's version; the larger limit therefore covers every table that
    // hangs on a seat.
    const uint32_t seat = std::max(mv::seat_at_start, mv::seat_later);
    // Objects made by a factory take its version: xdg_surface and xdg_toplevel follow xdg_wm_base,
    // and the layer surface follows the layer shell. A change to a listener table or to a maximum
    // version has to be matched in this list.
    return {
        listener_table("zwlr_layer_surface_v1", &zwlr_layer_surface_v1_interface, kLayerSurfaceListener,
                       mv::layer_shell),
        listener_table("xdg_surface", &xdg_surface_interface, kXdgSurfaceListener, mv::xdg_wm_base),
        listener_table("xdg_toplevel", &xdg_toplevel_interface, kXdgToplevelListener, mv::xdg_wm_base),
        listener_table("xdg_wm_base", &xdg_wm_base_interface, kXdgWmBaseListener, mv::xdg_wm_base),
        listener_table("wl_surface", &wl_surface_interface, kSurfaceListener, mv::compositor),
        listener_table("wl_callback", &wl_callback_interface, kFrameCallbackListener, 1),
        listener_table("wl_seat", &wl_seat_interface, kSeatListener, seat),
        listener_table("wl_pointer", &wl_pointer_interface, kPointerListener, seat),
        listener_table("wl_keyboard", &wl_keyboard_interface, kKeyboardListener, seat),
    };
}

}  // namespace zolt::connectors::wayland
