#pragma once
// The C listeners of the connector's Wayland objects: each forwards its event
// to the ZoltWaylandState handler that owns the rule.

#include <vector>

#include "platform/wayland/listener_table.hpp"

struct wl_callback;
struct wl_keyboard;
struct wl_pointer;
struct wl_seat;
struct wl_surface;
struct xdg_surface;
struct xdg_toplevel;
struct xdg_wm_base;
struct zwlr_layer_surface_v1;

namespace zolt::connectors::wayland {

class ZoltWaylandState;

void listen_layer_surface(ZoltWaylandState* state, zwlr_layer_surface_v1* layer);
void listen_window(ZoltWaylandState* state, xdg_surface* xdg, xdg_toplevel* toplevel);
void listen_surface(ZoltWaylandState* state, wl_surface* surface);
void listen_frame(ZoltWaylandState* state, wl_callback* callback);
void listen_seat(ZoltWaylandState* state, wl_seat* seat);
void listen_pointer(ZoltWaylandState* state, wl_pointer* pointer);
void listen_keyboard(ZoltWaylandState* state, wl_keyboard* keyboard);
void listen_wm_base(xdg_wm_base* wm_base);

// The listener tables the connector installs, each with the highest version
// its objects are bound at (a test checks that every event up to it has a
// handler): those of this file, of the state (registry, outputs, shm) and of
// the buffer pool.
std::vector<platform::wayland::ListenerTable> delegate_listener_tables();
std::vector<platform::wayland::ListenerTable> state_listener_tables();
std::vector<platform::wayland::ListenerTable> pool_listener_tables();

}  // namespace zolt::connectors::wayland
