// Presenting the overlay: the picker's frame on the focused output, the plain
// capture on the others, exact damage, one frame callback in flight per surface.

#include <fmt/format.h>
#include <viewporter-client-protocol.h>
#include <wayland-client.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "connectors/wayland/about.hpp"
#include "connectors/wayland/delegates.hpp"
#include "connectors/wayland/state.hpp"
#include "core/terminal.hpp"
#include "platform/num.hpp"

namespace zolt::connectors::wayland {

namespace term = core::terminal;

namespace {

// _exit skips destructors and exit handlers, hence the explicit flush of stderr before it.
[[noreturn]] void stop(std::string_view message) {
    term::log_error(message);
    term::write_stderr("");
    std::fflush(stderr);
    ::_exit(1);
}

}  // namespace

// Paints each configured overlay that has no frame in flight, then attaches and commits its
// buffer. The focused one is drawn by the picker, the others get the bare capture. Surfaces
// skipped here because a callback is pending get their next chance when frame() calls back in.
void ZoltWaylandState::redraw() {
    if (overlays.empty() || !overlay_app || !pool) return;
    auto& app = *overlay_app;
    for (size_t idx = 0; idx < overlays.size(); ++idx) {
        ZoltOverlay& ov = *overlays[idx];
        // While no output has pointer focus, every overlay counts as focused and gets the picker's
        // frame.
        const bool focused = !pointer_focus || *pointer_focus == ov.output;
        if (ov.width == 0 || ov.frame_pending) continue;
        // An unfocused surface that already shows the plain capture is left
        // alone; one never painted yet gets the capture once, so a surface
        // configured after the pointer entered another output still covers its own.
        if (!focused && ov.damage_history.empty() && !ov.buffers.empty()) continue;
        auto tile_index = tile_for(ov.output);
        if (!tile_index) continue;
        const auto& tile = app.canvas.tiles[*tile_index];
        bool moved = false;
        // A surface's first buffer may be one the capture filled with its tile already.
        SlotRef filled = ov.buffers.empty() ? take_prefilled(ov.output, tile.width, tile.height) : nullptr;
        // Has to come before the drawing below: the app learns which tile this address already
        // holds, and take_pristine() can then spare the copy.
        if (filled) app.adopt_pristine(filled->pixels, *tile_index);
        auto slot = filled ? Result<SlotRef>(filled) : pool->take(tile.width, tile.height, &moved);
        if (!slot) {
            term::log_error("Failed to create shm buffer for output {}: {}", *tile_index,
                            slot.error().message);
            continue;
        }
        // Every slot's address changed: the picker's memory of them is void.
        if (moved) app.invalidate_render();
        std::span<uint32_t> words = (*slot)->words();
        // The buffer has the tile's pixel size while the surface has its own size; a 3840x2160
        // buffer on a 1920x1080 surface is mapped onto it by this destination.
        if (ov.viewport && ov.width && ov.height)
            wp_viewport_set_destination(ov.viewport, static_cast<int32_t>(ov.width),
                                        static_cast<int32_t>(ov.height));
        if (focused) {
            app.canvas.active = *tile_index;
            app.tile_size = {tile.width, tile.height};
            // The app is shared by all outputs, so entering one with another scale resizes the HUD
            // font (at 1.5 it becomes 78) and drops the HUD cache drawn at the old size.
            // Differences up to 0.01 are ignored.
            if (std::fabs(app.scale - tile.scale) > 0.01) {
                app.scale = tile.scale;
                app.hud_renderer.update_size(static_cast<float>(tile.scale * 52.0));
                app.hud_cache_valid = false;
                app.magnifier.renderer.update_size(app.config.font.size);
            }
            // Damage is kept per surface, but render() works on app.damage. The surface's history
            // is swapped in for this frame and swapped back after the last use of queued, which
            // refers to app.damage; swapping back earlier would leave it showing another list.
            app.damage.swap(ov.damage_history);
            const bool partial = app.render(words, tile.width, tile.height);
            const auto& queued = app.damage.items();
            auto rects = damage_rects(queued, partial, tile.width, tile.height, tile.scale);
            for (const auto& r : rects)
                wl_surface_damage_buffer(ov.role.surface, r.x, r.y, num::clamp_cast<int32_t>(r.width),
                                         num::clamp_cast<int32_t>(r.height));
            // A change of the painted tile allows four trace lines. After that partial frames are
            // silent and only full ones are still printed.
            if (trace_overlay != tile_index) {
                trace_overlay = tile_index;
                trace_countdown = 4;
            }
            if (damage_trace && term::VERBOSITY.load() == 2 && (!partial || trace_countdown > 0)) {
                if (trace_countdown > 0) --trace_countdown;
                term::write_stderr(fmt::format(
                    "\x1b[1m\x1b[35m[{:>10}]\x1b[0m\x1b[22m tile={} buf={}x{} {} {} rects={} → damage={}\n",
                    "Damage", *tile_index, tile.width, tile.height, partial ? "warm/partial" : "COLD/full",
                    damage_per_rect(tile.scale) ? "per-rect" : "bbox", format_rects(queued),
                    format_rects(rects)));
            }
            app.damage.swap(ov.damage_history);
        } else {
            // When the buffer does not already hold the untouched capture, it is copied in. If the
            // capture has fewer words than the buffer, the buffer is first filled with black so
            // that no old pixels show in the remainder.
            if (!app.take_pristine(words.data(), *tile_index)) {
                const size_t n = std::min(words.size(), tile.words().size());
                if (n < words.size()) std::fill(words.begin(), words.end(), 0xFF000000u);
                std::memcpy(words.data(), tile.words().data(), n * 4);
            }
            app.forget_tile(*tile_index);
            // An empty history together with a kept buffer is what the check near the top of the
            // loop takes as "already shows the plain capture", so later passes skip this surface
            // until it has focus again.
            ov.damage_history.clear();
            wl_surface_damage_buffer(ov.role.surface, 0, 0, static_cast<int32_t>(tile.width),
                                     static_cast<int32_t>(tile.height));
        }
        wl_surface_attach(ov.role.surface, (*slot)->buffer.get(), 0, 0);
        if (ov.frame_callback) wl_callback_destroy(ov.frame_callback);
        // The callback request is part of the pending surface state and takes effect with the
        // commit, so it has to be made before it.
        ov.frame_callback = wl_surface_frame(ov.role.surface);
        if (!ov.frame_callback) stop("Failed to attach buffer");
        listen_frame(this, ov.frame_callback);
        wl_surface_commit(ov.role.surface);
        // What this frame damages is ours: the watch of the output leaves it out.
        if (redraw_watch) redraw_watch->own_drawing(ov.output);
        (*slot)->busy = true;
        // Holds this surface back until frame() clears the flag, which keeps it to one commit per
        // callback.
        ov.frame_pending = true;
        // At most three slots stay referenced. Dropping the oldest lets the pool hand it out again
        // once the compositor has released it too.
        if (ov.buffers.size() > 2) ov.buffers.pop_front();
        ov.buffers.push_back(std::move(*slot));
    }
    needs_redraw = app.needs_redraw;
}

// Handles the callbacks of both the About window and the overlays, told apart by comparing
// pointers. An About callback returns early and leaves the overlays untouched.
void ZoltWaylandState::frame(wl_callback* callback) {
    if (about && about->frame_callback == callback) {
        wl_callback_destroy(callback);
        about->frame_callback = nullptr;
        render_about();
        return;
    }
    for (auto& o : overlays) {
        if (o->frame_callback != callback) continue;
        // Both fields are reset before redraw() runs: a set frame_pending would make it skip this
        // surface, and a stale pointer would make it destroy the callback a second time.
        o->frame_callback = nullptr;
        o->frame_pending = false;
        break;
    }
    wl_callback_destroy(callback);
    if (needs_redraw) redraw();
    // Checked after the redraw, so a repaint that is still due is committed before the exit is
    // requested.
    if (overlay_app && overlay_app->finished) exit_overlay = true;
}

}  // namespace zolt::connectors::wayland
