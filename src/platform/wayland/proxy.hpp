#pragma once
// Owners for Wayland protocol objects: each destroys its proxy with the
// interface's own destructor request (or plain wl_proxy_destroy where the
// interface has none) when it goes out of scope.
//
// Listener functions throughout zolt are named <object>_handle_<event>: <event>
// is the protocol's event name, <object> the interface name without its wl_ or
// zwlr_ prefix, the z of other unstable prefixes and the _vN suffix
// (zwlr_screencopy_frame_v1 -> screencopy_frame, zxdg_output_v1 -> xdg_output,
// wl_callback -> callback). Each listener table follows its handlers.

#include <memory>

struct wl_buffer;
struct wl_callback;
struct wl_compositor;
struct wl_keyboard;
struct wl_output;
struct wl_pointer;
struct wl_registry;
struct wl_seat;
struct wl_shm;
struct wl_shm_pool;
struct wl_surface;
struct wp_cursor_shape_device_v1;
struct wp_cursor_shape_manager_v1;
struct wp_viewporter;
struct xdg_activation_v1;
struct xdg_wm_base;
struct zwlr_data_control_device_v1;
struct zwlr_data_control_manager_v1;
struct zwlr_data_control_offer_v1;
struct zwlr_data_control_source_v1;
struct zwlr_layer_shell_v1;
struct zwlr_screencopy_frame_v1;
struct zwlr_screencopy_manager_v1;
struct zxdg_decoration_manager_v1;
struct zxdg_output_manager_v1;
struct zxdg_output_v1;

namespace zolt::platform::wayland {

// Sends the destroying request that fits T; specialised in proxy.cpp.
template <class T>
void destroy_proxy(T* p) noexcept;

template <>
void destroy_proxy(struct wl_buffer* p) noexcept;
template <>
void destroy_proxy(struct wl_callback* p) noexcept;
template <>
void destroy_proxy(struct wl_compositor* p) noexcept;
template <>
void destroy_proxy(struct wl_keyboard* p) noexcept;
template <>
void destroy_proxy(struct wl_output* p) noexcept;
template <>
void destroy_proxy(struct wl_pointer* p) noexcept;
template <>
void destroy_proxy(struct wl_registry* p) noexcept;
template <>
void destroy_proxy(struct wl_seat* p) noexcept;
template <>
void destroy_proxy(struct wl_shm* p) noexcept;
template <>
void destroy_proxy(struct wl_shm_pool* p) noexcept;
template <>
void destroy_proxy(struct wl_surface* p) noexcept;
template <>
void destroy_proxy(struct wp_cursor_shape_device_v1* p) noexcept;
template <>
void destroy_proxy(struct wp_viewporter* p) noexcept;
template <>
void destroy_proxy(struct xdg_activation_v1* p) noexcept;
template <>
void destroy_proxy(struct xdg_wm_base* p) noexcept;
template <>
void destroy_proxy(struct zwlr_data_control_device_v1* p) noexcept;
template <>
void destroy_proxy(struct zwlr_data_control_manager_v1* p) noexcept;
template <>
void destroy_proxy(struct zwlr_data_control_offer_v1* p) noexcept;
template <>
void destroy_proxy(struct zwlr_data_control_source_v1* p) noexcept;
template <>
void destroy_proxy(struct zwlr_layer_shell_v1* p) noexcept;
template <>
void destroy_proxy(struct zwlr_screencopy_frame_v1* p) noexcept;
template <>
void destroy_proxy(struct zwlr_screencopy_manager_v1* p) noexcept;
template <>
void destroy_proxy(struct zxdg_decoration_manager_v1* p) noexcept;
template <>
void destroy_proxy(struct zxdg_output_manager_v1* p) noexcept;
template <>
void destroy_proxy(struct wp_cursor_shape_manager_v1* p) noexcept;
template <>
void destroy_proxy(struct zxdg_output_v1* p) noexcept;

template <class T>
struct ProxyDeleter {
    void operator()(T* p) const noexcept {
        if (p) destroy_proxy(p);
    }
};

template <class T>
using Proxy = std::unique_ptr<T, ProxyDeleter<T>>;

}  // namespace zolt::platform::wayland
