// The About window's surface: opening, frames, closing.

#include "connectors/wayland/about.hpp"

#include <fmt/format.h>
#include <unistd.h>
#include <viewporter-client-protocol.h>
#include <wayland-client.h>
#include <xdg-shell-client-protocol.h>

#include "connectors/wayland/delegates.hpp"
#include "connectors/wayland/state.hpp"
#include "core/terminal.hpp"
#include "platform/wayland/layer_shell.hpp"

namespace zolt::connectors::wayland {

namespace term = core::terminal;
namespace about = core::about;

// The body runs before the members are destroyed, so the pending callback and the viewport go
// while role still holds the surface.
AboutSurface::~AboutSurface() {
    if (frame_callback) wl_callback_destroy(frame_callback);
    if (viewport) wp_viewport_destroy(viewport);
}

// Fails only without a compositor. False means that no window could be made, and about is then
// left as it was.
Result<bool> ZoltWaylandState::open_about(Result<core::capture::PhysicalCanvas> capture,
                                          core::text::FontBytes hud_font) {
    if (!compositor) return fail("wl_compositor required");
    std::vector<uint32_t> background(about::kPixels, 0);
    std::vector<core::capture::MonitorTile> tiles;
    // A failed capture is logged but does not stop the window, which then opens on the all-zero
    // background.
    if (!capture) {
        const Error& e = capture.error();
        term::log_error("About capture failed: {}{}{}", e.message, e.causes.empty() ? "" : ": ",
                        fmt::join(e.causes, ": "));
    } else {
        // Has to come before the tiles are moved away on the next line.
        if (!capture->tiles.empty()) background = about::extract_background(capture->tiles.front());
        tiles = std::move(capture->tiles);
    }
    auto a = std::make_unique<AboutSurface>();
    a->role.surface = wl_compositor_create_surface(compositor.get());
    if (!a->role.surface) return false;
    listen_surface(this, a->role.surface);
    if (layer_shell) {
        a->role.kind = SurfaceRole::Kind::Layer;
        // The null output leaves the choice of monitor to the compositor, so the first tile's
        // background is provisional until about_entered learns the real one.
        a->role.layer = zwlr_layer_shell_v1_get_layer_surface(
            layer_shell.get(), a->role.surface, nullptr, ZWLR_LAYER_SHELL_V1_LAYER_OVERLAY, "zolt-about");
        zwlr_layer_surface_v1_set_size(a->role.layer, about::kWidth, about::kHeight);
        zwlr_layer_surface_v1_set_keyboard_interactivity(a->role.layer, 1);
        listen_layer_surface(this, a->role.layer);
    } else if (xdg_shell && xdg_shell->wm_base) {
        a->role.kind = SurfaceRole::Kind::Window;
        a->role.xdg = xdg_wm_base_get_xdg_surface(xdg_shell->wm_base.get(), a->role.surface);
        a->role.toplevel = xdg_surface_get_toplevel(a->role.xdg);
        xdg_toplevel_set_title(a->role.toplevel, "About — Tintavo");
        xdg_toplevel_set_app_id(a->role.toplevel, "zolt");
        // Equal minimum and maximum sizes ask for a window that cannot be resized.
        xdg_toplevel_set_min_size(a->role.toplevel, about::kWidth, about::kHeight);
        xdg_toplevel_set_max_size(a->role.toplevel, about::kWidth, about::kHeight);
        listen_window(this, a->role.xdg, a->role.toplevel);
    } else {
        return false;  // neither shell: no window, silently
    }
    // This commit has no buffer on purpose: both shells require it before they send the first
    // configure, and a buffer may be attached only after that.
    wl_surface_commit(a->role.surface);
    if (viewporter) a->viewport = wp_viewporter_get_viewport(viewporter.get(), a->role.surface);
    a->card.emplace(std::move(hud_font), std::move(background));
    a->opened_at = std::chrono::steady_clock::now();
    a->tiles = std::move(tiles);
    // Set last, so render_about and about_entered see either no window or a complete one. An About
    // surface that was still open is destroyed here.
    about = std::move(a);
    term::log_info("About window launched (with glass context)");
    return true;
}

void ZoltWaylandState::render_about() {
    if (!shm || !shm->shm || !about) return;
    // The callback in flight paints the next frame; a configure meanwhile adds none.
    if (about->frame_callback) return;
    if (!pool) {
        auto created = ShmPool::create(shm->shm.get(), size_t{about::kPixels} * 4);
        if (!created) {
            term::log_error("Failed to create SHM pool for About");
            // _exit does not flush stdio, so the message could be lost without this.
            std::fflush(stderr);
            ::_exit(1);
        }
        pool = std::move(*created);
    }
    auto slot = pool->take(about::kWidth, about::kHeight);
    // No callback is requested on this path, so the frame is painted only if render_about is
    // called again.
    if (!slot) return;
    const auto elapsed = std::chrono::steady_clock::now() - about->opened_at;
    const auto t =
        elapsed.count() > 0
            ? static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())
            : 0;
    about->card->paint((*slot)->words(), t);
    about->link = about->card->link();
    wl_surface* s = about->role.surface;
    wl_surface_damage_buffer(s, 0, 0, about::kWidth, about::kHeight);
    // The request belongs to the next commit, so it must come before wl_surface_commit. The stored
    // pointer also makes further calls return early while it is pending.
    about->frame_callback = wl_surface_frame(s);
    listen_frame(this, about->frame_callback);
    wl_surface_attach(s, (*slot)->buffer.get(), 0, 0);
    wl_surface_commit(s);
    (*slot)->busy = true;
    // Trimming to two before the push keeps at most three buffers alive.
    if (about->buffers.size() > 2) about->buffers.pop_front();
    about->buffers.push_back(std::move(*slot));
}

void ZoltWaylandState::close_about() { about.reset(); }

void ZoltWaylandState::about_entered(wl_output* output) {
    if (!about || about->tiles.empty()) return;
    for (const auto& t : about->tiles) {
        if (t.output != output) continue;
        about->card->set_background(about::extract_background(t));
        break;
    }
    // The tiles are dropped after the first output entered, matched or not, so later calls return
    // at once. Swapping with an empty vector also frees the memory, which clear() would keep.
    std::vector<core::capture::MonitorTile>().swap(about->tiles);
}

}  // namespace zolt::connectors::wayland
