// The About window's surface: opening, frames, closing.

#include "connectors/wayland/about.hpp"

#include <viewporter-client-protocol.h>
#include <wayland-client.h>

#include "connectors/wayland/state.hpp"

namespace zolt::connectors::wayland {

AboutSurface::~AboutSurface() {
    if (frame_callback) wl_callback_destroy(frame_callback);
    if (viewport) wp_viewport_destroy(viewport);
}

void ZoltWaylandState::render_about() {}

void ZoltWaylandState::close_about() { about.reset(); }

void ZoltWaylandState::about_entered(wl_output*) {}

}  // namespace zolt::connectors::wayland
