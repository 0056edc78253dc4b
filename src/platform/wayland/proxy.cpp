/*
 * Ends the protocol objects held by Proxy: ProxyDeleter picks the specialisation for its type,
 * which sends the interface's destructor request or, where none applies, drops only the client
 * side. If the request arrived in a later protocol version, the version of the object at hand
 * decides, because a request newer than that version is a protocol error and costs the whole
 * connection. Null has to be ruled out before the call, as ProxyDeleter does.
 */
#include "platform/wayland/proxy.hpp"

#include <cursor-shape-v1-client-protocol.h>
#include <viewporter-client-protocol.h>
#include <wayland-client.h>
#include <wlr-data-control-unstable-v1-client-protocol.h>
#include <wlr-screencopy-unstable-v1-client-protocol.h>
#include <xdg-activation-v1-client-protocol.h>
#include <xdg-decoration-unstable-v1-client-protocol.h>
#include <xdg-output-unstable-v1-client-protocol.h>
#include <xdg-shell-client-protocol.h>

#include "platform/wayland/layer_shell.hpp"

namespace zolt::platform::wayland {

namespace {
// Sends nothing to the compositor, which may keep its side of the object until the connection
// closes. The cast works because libwayland's client objects are all wl_proxy underneath.
void plain(void* p) noexcept { wl_proxy_destroy(static_cast<wl_proxy*>(p)); }
uint32_t version_of(void* p) noexcept { return wl_proxy_get_version(static_cast<wl_proxy*>(p)); }
}  // namespace

// Objects whose interface has no destructor request are only forgotten locally.
template <>
void destroy_proxy(wl_registry* p) noexcept {
    plain(p);
}
template <>
void destroy_proxy(wl_compositor* p) noexcept {
    plain(p);
}
// The compositor retires a callback itself when it sends done, so no request is needed. Destroying
// one earlier makes libwayland drop the answer when it comes.
template <>
void destroy_proxy(wl_callback* p) noexcept {
    plain(p);
}

// Version-dependent destructors: the release request exists only from a given version on.
template <>
void destroy_proxy(wl_shm* p) noexcept {
    plain(p);
}  // bound at version 1: no release request
template <>
void destroy_proxy(wl_output* p) noexcept {
    if (version_of(p) >= WL_OUTPUT_RELEASE_SINCE_VERSION)
        wl_output_release(p);
    else
        plain(p);
}
// A keyboard or pointer has the version of the seat it was obtained from, so the version bound for
// the seat decides the branch here.
template <>
void destroy_proxy(wl_keyboard* p) noexcept {
    if (version_of(p) >= WL_KEYBOARD_RELEASE_SINCE_VERSION)
        wl_keyboard_release(p);
    else
        plain(p);
}
template <>
void destroy_proxy(wl_pointer* p) noexcept {
    if (version_of(p) >= WL_POINTER_RELEASE_SINCE_VERSION)
        wl_pointer_release(p);
    else
        plain(p);
}
// The seat's own release came later (version 5) than that of its keyboard and pointer (version 3):
// with a seat bound at 4, those two are released by request while the seat is only dropped
// locally.
template <>
void destroy_proxy(wl_seat* p) noexcept {
    if (version_of(p) >= WL_SEAT_RELEASE_SINCE_VERSION)
        wl_seat_release(p);
    else
        plain(p);
}
template <>
void destroy_proxy(zwlr_layer_shell_v1* p) noexcept {
    if (version_of(p) >= ZWLR_LAYER_SHELL_V1_DESTROY_SINCE_VERSION)
        zwlr_layer_shell_v1_destroy(p);
    else
        plain(p);
}

// Buffers made from the pool stay usable; the compositor keeps the memory mapped until they are
// gone too.
template <>
void destroy_proxy(wl_shm_pool* p) noexcept {
    wl_shm_pool_destroy(p);
}
template <>
void destroy_proxy(wl_buffer* p) noexcept {
    wl_buffer_destroy(p);
}
// The xdg_surface objects made from it must be destroyed first; otherwise the compositor raises a
// protocol error.
template <>
void destroy_proxy(xdg_wm_base* p) noexcept {
    xdg_wm_base_destroy(p);
}
template <>
void destroy_proxy(zxdg_decoration_manager_v1* p) noexcept {
    zxdg_decoration_manager_v1_destroy(p);
}
template <>
void destroy_proxy(xdg_activation_v1* p) noexcept {
    xdg_activation_v1_destroy(p);
}
template <>
void destroy_proxy(wp_viewporter* p) noexcept {
    wp_viewporter_destroy(p);
}
template <>
void destroy_proxy(zxdg_output_manager_v1* p) noexcept {
    zxdg_output_manager_v1_destroy(p);
}
template <>
void destroy_proxy(wp_cursor_shape_manager_v1* p) noexcept {
    wp_cursor_shape_manager_v1_destroy(p);
}
template <>
void destroy_proxy(wp_cursor_shape_device_v1* p) noexcept {
    wp_cursor_shape_device_v1_destroy(p);
}
template <>
void destroy_proxy(wl_surface* p) noexcept {
    wl_surface_destroy(p);
}
template <>
void destroy_proxy(zxdg_output_v1* p) noexcept {
    zxdg_output_v1_destroy(p);
}
// Frames already requested from the manager outlive it and need their own destroy request.
template <>
void destroy_proxy(zwlr_screencopy_manager_v1* p) noexcept {
    zwlr_screencopy_manager_v1_destroy(p);
}
template <>
void destroy_proxy(zwlr_screencopy_frame_v1* p) noexcept {
    zwlr_screencopy_frame_v1_destroy(p);
}

template <>
void destroy_proxy(zwlr_data_control_manager_v1* p) noexcept {
    zwlr_data_control_manager_v1_destroy(p);
}
template <>
void destroy_proxy(zwlr_data_control_device_v1* p) noexcept {
    zwlr_data_control_device_v1_destroy(p);
}
template <>
void destroy_proxy(zwlr_data_control_source_v1* p) noexcept {
    zwlr_data_control_source_v1_destroy(p);
}
template <>
void destroy_proxy(zwlr_data_control_offer_v1* p) noexcept {
    zwlr_data_control_offer_v1_destroy(p);
}

}  // namespace zolt::platform::wayland
