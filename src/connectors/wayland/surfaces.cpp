// Overlay surfaces: one per output, their configure and close events, scale
// changes and vanished outputs.

#include "connectors/wayland/surfaces.hpp"

#include <fmt/format.h>
#include <viewporter-client-protocol.h>
#include <wayland-client.h>
#include <xdg-activation-v1-client-protocol.h>
#include <xdg-shell-client-protocol.h>

#include <algorithm>
#include <cmath>
#include <tuple>

#include "connectors/wayland/about.hpp"
#include "connectors/wayland/delegates.hpp"
#include "connectors/wayland/state.hpp"
#include "core/capture/portal.hpp"
#include "core/capture/wlr.hpp"
#include "core/terminal.hpp"
#include "platform/escape.hpp"
#include "platform/fd.hpp"
#include "platform/num.hpp"
#include "platform/wayland/layer_shell.hpp"

namespace zolt::connectors::wayland {

namespace term = core::terminal;

// ---- roles and overlays ---------------------------------------------------------

SurfaceRole& SurfaceRole::operator=(SurfaceRole&& o) noexcept {
    if (this != &o) {
        reset();
        kind = o.kind;
        surface = std::exchange(o.surface, nullptr);
        layer = std::exchange(o.layer, nullptr);
        xdg = std::exchange(o.xdg, nullptr);
        toplevel = std::exchange(o.toplevel, nullptr);
        pending_width = o.pending_width;
        pending_height = o.pending_height;
        entered = std::move(o.entered);
        scale = o.scale;
    }
    return *this;
}

void SurfaceRole::reset() noexcept {
    if (toplevel) xdg_toplevel_destroy(std::exchange(toplevel, nullptr));
    if (xdg) xdg_surface_destroy(std::exchange(xdg, nullptr));
    if (layer) zwlr_layer_surface_v1_destroy(std::exchange(layer, nullptr));
    if (surface) wl_surface_destroy(std::exchange(surface, nullptr));
    entered.clear();
}

ZoltOverlay::~ZoltOverlay() {
    // No frame event may reach an overlay that is gone.
    if (frame_callback) wl_callback_destroy(frame_callback);
    if (viewport) wp_viewport_destroy(viewport);
}

// ---- pure rules -------------------------------------------------------------------

std::pair<uint32_t, uint32_t> configured_size(int64_t width, int64_t height) noexcept {
    const auto w = width > 0 ? num::clamp_cast<uint32_t>(width) : 1920u;
    const auto h = height > 0 ? num::clamp_cast<uint32_t>(height) : 1080u;
    return {w, h};
}

bool damage_per_rect(double scale) noexcept {
    const double twice = 2.0 * scale;
    return std::fabs(twice - std::round(twice)) <= 0.001;
}

std::vector<DamageRect> damage_rects(const std::vector<DamageRect>& queued, bool partial, uint32_t width,
                                     uint32_t height, double scale) {
    const DamageRect whole{0, 0, width, height};
    if (!partial || queued.empty()) return {whole};
    const int64_t W = width, H = height;
    // A record's far edge; a size beyond any buffer cannot overflow the sum.
    auto end = [](int32_t at, size_t size) {
        return int64_t{at} + static_cast<int64_t>(std::min<size_t>(size, size_t{1} << 32));
    };
    auto clip = [&](int64_t x0, int64_t y0, int64_t x1, int64_t y1, std::vector<DamageRect>& out) {
        x0 = std::max<int64_t>(x0, 0);
        y0 = std::max<int64_t>(y0, 0);
        x1 = std::min(x1, W);
        y1 = std::min(y1, H);
        if (x1 - x0 <= 0 || y1 - y0 <= 0) return;
        out.push_back({static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<size_t>(x1 - x0),
                       static_cast<size_t>(y1 - y0)});
    };
    std::vector<DamageRect> out;
    if (damage_per_rect(scale)) {
        for (const auto& r : queued) clip(r.x, r.y, end(r.x, r.width), end(r.y, r.height), out);
    } else {
        int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = INT64_MIN, y1 = INT64_MIN;
        for (const auto& r : queued) {
            x0 = std::min<int64_t>(x0, r.x);
            y0 = std::min<int64_t>(y0, r.y);
            x1 = std::max(x1, end(r.x, r.width));
            y1 = std::max(y1, end(r.y, r.height));
        }
        clip(x0, y0, x1, y1, out);
    }
    if (out.empty()) out.push_back(whole);
    return out;
}

std::string format_rects(const std::vector<DamageRect>& rects) {
    std::string s = "[";
    for (size_t i = 0; i < rects.size(); ++i) {
        if (i) s += ", ";
        s += fmt::format("({}, {}, {}, {})", rects[i].x, rects[i].y, rects[i].width, rects[i].height);
    }
    return s + "]";
}

std::pair<double, double> map_to_tile(int32_t x, int32_t y, uint32_t w, uint32_t h, uint32_t W,
                                      uint32_t H) noexcept {
    const double ww = w ? w : 1, hh = h ? h : 1;
    return {x * static_cast<double>(W) / ww, y * static_cast<double>(H) / hh};
}

uint64_t heartbeat_period_ms(uint64_t configured) noexcept {
    // 5 ms keeps an idle daemon from spinning; a second is the longest a
    // finished overlay may stay on screen before its teardown.
    return std::clamp<uint64_t>(configured, 5, 1000);
}

std::pair<int32_t, int32_t> fallback_logical_size(int32_t mode_width, int32_t mode_height,
                                                  int32_t scale_factor, int32_t transform) noexcept {
    const int32_t div = scale_factor >= 2 ? scale_factor : 1;
    int32_t w = mode_width / div, h = mode_height / div;
    // Modes are in the panel's own orientation; the desktop sees it turned.
    if (core::capture::transform_swaps_axes(
            core::capture::transform_from_code(static_cast<uint32_t>(transform))))
        std::swap(w, h);
    return {w, h};
}

// ---- the state's surface handlers ---------------------------------------------------

ZoltOverlay* ZoltWaylandState::overlay_for(wl_surface* surface) noexcept {
    for (auto& o : overlays)
        if (o->role.surface == surface) return o.get();
    return nullptr;
}

std::optional<size_t> ZoltWaylandState::tile_for(wl_output* output) const noexcept {
    if (!overlay_app) return std::nullopt;
    const auto& tiles = overlay_app->canvas.tiles;
    for (size_t i = 0; i < tiles.size(); ++i)
        if (tiles[i].output == output) return i;
    return std::nullopt;
}

namespace {

std::string opt_pair(const std::optional<std::pair<int32_t, int32_t>>& p) {
    return p ? fmt::format("Some(({}, {}))", p->first, p->second) : "None";
}

}  // namespace

std::unique_ptr<ZoltOverlay> ZoltWaylandState::make_overlay(const OutputEntry& entry) {
    wl_output* out = entry.output.get();
    SurfaceRole role;
    role.surface = wl_compositor_create_surface(compositor.get());
    if (!role.surface) return nullptr;
    listen_surface(this, role.surface);
    if (layer_shell) {
        role.kind = SurfaceRole::Kind::Layer;
        role.layer = zwlr_layer_shell_v1_get_layer_surface(layer_shell.get(), role.surface, out,
                                                           ZWLR_LAYER_SHELL_V1_LAYER_OVERLAY, "zolt");
        zwlr_layer_surface_v1_set_anchor(role.layer, 15);
        zwlr_layer_surface_v1_set_keyboard_interactivity(role.layer, 1);
        zwlr_layer_surface_v1_set_exclusive_zone(role.layer, -1);
        listen_layer_surface(this, role.layer);
    } else if (xdg_shell && xdg_shell->wm_base) {
        role.kind = SurfaceRole::Kind::Window;
        role.xdg = xdg_wm_base_get_xdg_surface(xdg_shell->wm_base.get(), role.surface);
        role.toplevel = xdg_surface_get_toplevel(role.xdg);
        xdg_toplevel_set_title(role.toplevel, "Tintavo");
        xdg_toplevel_set_app_id(role.toplevel, "zolt");
        xdg_toplevel_set_fullscreen(role.toplevel, out);
        listen_window(this, role.xdg, role.toplevel);
    } else {
        return nullptr;  // the role's destructor releases the surface
    }
    wl_surface_commit(role.surface);
    auto ov = std::make_unique<ZoltOverlay>();
    if (viewporter) ov->viewport = wp_viewporter_get_viewport(viewporter.get(), role.surface);
    ov->role = std::move(role);
    ov->output = out;
    ov->output_changes = entry.changes;
    return ov;
}

Result<size_t> ZoltWaylandState::create_overlay_surfaces() {
    if (!compositor) return fail("wl_compositor required");
    if (!shm || !shm->shm) return fail("wl_shm required");
    if (!overlays.empty()) return overlays.size();
    term::log_info("Launching overlays on {} monitor(s)...", output_state.outputs.size());
    for (const auto& entry : output_state.outputs)
        if (auto ov = make_overlay(*entry)) overlays.push_back(std::move(ov));
    return overlays.size();
}

namespace {

uint64_t area(uint32_t width, uint32_t height) { return uint64_t{width} * height; }

}  // namespace

Result<void> ZoltWaylandState::ensure_prepared_pool(const std::vector<std::pair<uint32_t, uint32_t>>& sizes) {
    std::vector<core::capture::MonitorTile> tiles(sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) std::tie(tiles[i].width, tiles[i].height) = sizes[i];
    const size_t want = initial_pool_size(tiles);
    prepared_pool_until.reset();
    if (prepared_pool && prepared_pool->initial_size() == want) return {};
    prefilled.clear();
    prepared_pool.reset();
    auto created = ShmPool::create(shm->shm.get(), want);
    if (!created) return std::unexpected(std::move(created.error()));
    prepared_pool = std::move(*created);
    return {};
}

void ZoltWaylandState::prepare_next_buffer() {
    if (!pool || !overlay_app || overlay_app->canvas.tiles.empty()) return;
    const auto& tiles = overlay_app->canvas.tiles;
    const auto& largest = *std::max_element(tiles.begin(), tiles.end(), [](const auto& a, const auto& b) {
        return area(a.width, a.height) < area(b.width, b.height);
    });
    (void)pool->prepare({{largest.width, largest.height}});
}

std::vector<wl_buffer*> ZoltWaylandState::prefill_targets(
    const std::vector<std::pair<wl_output*, core::capture::wlr::BufferInfo>>& announced) {
    prefilled.clear();
    std::vector<wl_buffer*> out(announced.size(), nullptr);
    std::vector<std::pair<uint32_t, uint32_t>> sizes;
    for (const auto& [output, info] : announced)
        if (info.width != 0 && info.height != 0) sizes.emplace_back(info.width, info.height);
    if (sizes.empty() || !shm || !shm->shm || !ensure_prepared_pool(sizes)) return out;
    for (size_t i = 0; i < announced.size(); ++i) {
        const auto& info = announced[i].second;
        if (info.format != WL_SHM_FORMAT_XRGB8888 || uint64_t{info.stride} != uint64_t{info.width} * 4)
            continue;
        auto slot = prepared_pool->take(info.width, info.height);
        if (!slot) continue;
        out[i] = (*slot)->buffer.get();
        prefilled.emplace_back(announced[i].first, std::move(*slot));
    }
    return out;
}

std::vector<std::span<const std::byte>> ZoltWaylandState::prefilled_memory() const {
    std::vector<std::span<const std::byte>> out;
    for (const auto& [output, slot] : prefilled)
        if (slot->pixels) out.push_back(std::as_bytes(slot->words()));
    return out;
}

SlotRef ZoltWaylandState::take_prefilled(wl_output* output, uint32_t width, uint32_t height) {
    auto it = std::find_if(prefilled.begin(), prefilled.end(),
                           [output](const auto& p) { return p.first == output; });
    if (it == prefilled.end()) return nullptr;
    SlotRef slot = std::move(it->second);
    prefilled.erase(it);
    return slot->width == width && slot->height == height && slot->pixels ? slot : nullptr;
}

bool ZoltWaylandState::fill_prefilled(wl_output* output, const core::capture::MonitorTile& tile) {
    auto it = std::find_if(prefilled.begin(), prefilled.end(),
                           [output](const auto& p) { return p.first == output; });
    if (it == prefilled.end()) return false;
    const ShmSlot& slot = *it->second;
    const auto words = tile.words();
    if (slot.width != tile.width || slot.height != tile.height || !slot.pixels ||
        words.size() != slot.words().size())
        return false;
    std::copy(words.begin(), words.end(), slot.words().begin());
    return true;
}

void ZoltWaylandState::keep_prefilled(const std::vector<wl_output*>& outputs) {
    std::erase_if(prefilled, [&outputs](const auto& p) {
        return std::find(outputs.begin(), outputs.end(), p.first) == outputs.end();
    });
}

Result<size_t> ZoltWaylandState::open_overlays(core::overlay::OverlayApp app) {
    if (!overlays.empty() && overlay_app) {
        // Surfaces of an earlier overlay still exist: the new picker is not used.
        term::log_step("Ready", "Overlay state initialized & Layer requested");
        return 0;
    }
    // Surfaces made ahead of the picker (while the screen was captured) are used as they are.
    if (auto made = create_overlay_surfaces(); !made) return made;
    // A pool prepared during the capture serves when it is the one the tiles ask for.
    auto prepared = std::move(prepared_pool);
    prepared_pool_until.reset();
    if (prepared && prepared->initial_size() == initial_pool_size(app.canvas.tiles)) {
        pool = std::move(prepared);
    } else {
        prefilled.clear();
        auto created = ShmPool::create(shm->shm.get(), initial_pool_size(app.canvas.tiles));
        if (!created) {
            overlays.clear();
            return std::unexpected(std::move(created.error()).context("Failed to create SHM pool"));
        }
        pool = std::move(*created);
    }
    overlay_app.emplace(std::move(app));
    // A picker never painted wants a frame on every surface, also on those whose
    // frame is still in flight (their frame callback then paints it).
    overlay_app->needs_redraw = true;
    if (term::VERBOSITY.load() == 2) {
        std::string lines;
        for (const auto& entry : output_state.outputs) {
            if (!entry->info) continue;
            const auto& i = *entry->info;
            std::optional<std::pair<int32_t, int32_t>> pos = i.logical_position;
            if (!pos) pos = std::pair{i.location_x, i.location_y};
            lines += fmt::format("\x1b[35m[{:>10}]\x1b[0m name=Some(\"{}\")  pos={}  size={}\n", "Monitor",
                                 i.name, opt_pair(pos), opt_pair(i.logical_size));
        }
        term::write_stderr(lines);
    }
    exit_overlay = false;
    first_configure_pending = true;
    needs_redraw = false;
    pointer_inside = false;
    pointer_pos = {-1000, -1000};
    first_enter_batch = true;
    for (auto& o : overlays) o->buffers.clear();
    term::log_step("Ready", "Overlay state initialized & Layer requested");
    // Surfaces configured before the picker existed are painted now.
    if (std::any_of(overlays.begin(), overlays.end(), [](const auto& o) { return o->width != 0; })) {
        first_configure_pending = false;
        needs_redraw = true;
        redraw();
    }
    return overlays.size();
}

void ZoltWaylandState::teardown_overlays(
    std::optional<std::chrono::steady_clock::time_point> keep_pool_until) {
    overlays.clear();
    overlay_app.reset();
    prefilled.clear();
    // The buffers' shared memory goes back to the system with the overlay, or
    // a little later when a launch soon after may paint into it again.
    prepared_pool.reset();
    prepared_pool_until.reset();
    if (!pool || !keep_pool_until) kept_copies.clear();
    if (pool && keep_pool_until) {
        // No surface shows a slot any more: every one is free for the next overlay.
        pool->release_all();
        prepared_pool = std::move(pool);
        prepared_pool_until = keep_pool_until;
    }
    pool.reset();
    // A re-capture still running has no overlay to serve.
    for (auto& r : retakes) abandon(std::move(r.capture));
    retakes.clear();
    keyboard_surface = nullptr;
    redraw_watch.reset();
    redrawn_at.clear();
    pointer_focus.reset();
    awaiting_first_motion = false;
    enters_in_batch = 0;
    phantom_enters_in_batch = 0;
    exit_overlay = false;
}

namespace {

// A tile's place on the desktop as the output now describes it, for a tile
// that could not be captured again.
void place_tile(core::capture::MonitorTile& tile, const OutputMeta& meta) {
    tile.x = meta.x;
    tile.y = meta.y;
    tile.logical_width = meta.width;
    tile.logical_height = meta.height;
    if (meta.width > 0) tile.scale = static_cast<double>(tile.width) / meta.width;
}

// How the log says why an output is captured again.
const char* cause_text(ZoltWaylandState::RetakeCause cause) {
    return cause == ZoltWaylandState::RetakeCause::Changed ? "changed" : "drawn anew under the overlay";
}

// A position in the old tile's pixels, kept inside the new tile.
void keep_inside(std::optional<std::pair<double, double>>& p, const core::capture::MonitorTile& tile) {
    if (!p) return;
    p->first = std::clamp(p->first, 0.0, static_cast<double>(std::max<uint32_t>(tile.width, 1) - 1));
    p->second = std::clamp(p->second, 0.0, static_cast<double>(std::max<uint32_t>(tile.height, 1) - 1));
}

// The output's tile captured again, or, when it could not be, the old one
// placed where the output now is; a tile the first capture could not give is added.
void retake_tile(core::overlay::OverlayApp& app, std::optional<size_t> index,
                 Result<core::capture::MonitorTile> fresh, const OutputMeta& meta, const char* why) {
    const std::string name = platform::escape_controls(meta.name);
    if (!fresh) {
        term::log_warn("Output {} {} and could not be captured again: {}", name, why, fresh.error().message);
        if (index) place_tile(app.canvas.tiles[*index], meta);
        return;
    }
    term::log_step("Output", "{} {}: captured again ({}x{} at {},{}, {}x{} pixels)", name, why, meta.width,
                   meta.height, meta.x, meta.y, fresh->width, fresh->height);
    if (!index) {
        app.canvas.tiles.push_back(std::move(*fresh));
        return;
    }
    auto& tile = app.canvas.tiles[*index] = std::move(*fresh);
    if (app.canvas.active == *index) {
        keep_inside(app.cursor, tile);
        keep_inside(app.pointer, tile);
    }
    app.hud_cache_valid = false;
    app.invalidate_render();
}

}  // namespace

void ZoltWaylandState::follow_output_changes() {
    std::erase_if(abandoned, [](const auto& c) { return c->done(); });
    std::erase_if(gone_outputs, [this](const auto& e) {
        return std::none_of(abandoned.begin(), abandoned.end(),
                            [&e](const auto& c) { return c->meta().output == e->output.get(); });
    });
    if (retake_done) platform::drain_wake(retake_done.get());
    if (!overlay_app || overlay_app->finished) return;
    for (const auto& entry : output_state.outputs) {
        if (!entry->info) continue;
        wl_output* out = entry->output.get();
        auto retake =
            std::find_if(retakes.begin(), retakes.end(), [out](const Retake& r) { return r.output == out; });
        if (retake != retakes.end()) {
            Retake taken = std::move(*retake);
            retakes.erase(retake);
            if (taken.changes != entry->changes) {
                // Changed again meanwhile: what that capture shows is gone.
                abandon(std::move(taken.capture));
                start_retake(overlays.size(), *entry);
            } else if (taken.capture->done()) {
                finish_retake(std::move(taken), *entry);
            } else {
                retakes.push_back(std::move(taken));
            }
            continue;
        }
        auto it =
            std::find_if(overlays.begin(), overlays.end(), [out](const auto& o) { return o->output == out; });
        if (it != overlays.end() && (*it)->output_changes != entry->changes)
            start_retake(static_cast<size_t>(it - overlays.begin()), *entry);
    }
    follow_redraws(std::chrono::steady_clock::now());
    if (overlay_gone()) exit_overlay = true;
}

void ZoltWaylandState::start_retake(size_t index, const OutputEntry& entry, RetakeCause cause) {
    wl_output* out = entry.output.get();
    const char* why = cause_text(cause);
    // A change the outputs tell of has the compositor draw every output anew
    // (their layout changed), which is no one's redraw; the clients on the
    // changed output redraw over a while after it, slow ones after the
    // capture to come has settled: it is watched for that from now on.
    std::erase_if(redrawn_at, [out](const auto& r) { return r.first == out; });
    if (cause == RetakeCause::Changed) {
        redrawn_at.clear();
        auto watched = redraw_watch ? redraw_watch->watched() : std::vector<wl_output*>{};
        if (std::find(watched.begin(), watched.end(), out) != watched.end()) {
            redraw_watch->leave_out_next();
            restart_watch_clock();
        } else {
            watched.push_back(out);
            watch_redraws(watched);
        }
    }
    // The compositor shows the output without our surface while it is copied.
    if (index < overlays.size()) {
        wl_surface* gone = overlays[index]->role.surface;
        if (pointer_surface == gone) pointer_surface = nullptr;
        overlays.erase(overlays.begin() + static_cast<std::ptrdiff_t>(index));
        if (keyboard_surface == gone) {
            keyboard_surface = nullptr;
            take_keyboard();
        }
    }
    const auto metas = collect_output_meta();
    const auto meta =
        std::find_if(metas.begin(), metas.end(), [out](const auto& m) { return m.output == out; });
    if (meta == metas.end()) {
        if (auto ov = make_overlay(entry)) overlays.push_back(std::move(ov));
        return;
    }
    const auto ctx = wlr_context();
    auto started = ctx ? core::capture::SettleCapture::start(*ctx, *meta, retake_done.get())
                       : Result<std::unique_ptr<core::capture::SettleCapture>>(fail("no screencopy"));
    if (!started) {
        retake_tile(*overlay_app, tile_for(out), std::unexpected(std::move(started.error())), *meta, why);
        if (auto ov = make_overlay(entry)) overlays.push_back(std::move(ov));
        return;
    }
    term::log_step("Output", "{} {}: capturing it again", platform::escape_controls(meta->name), why);
    retakes.push_back({out, entry.changes, std::move(*started), cause});
}

namespace {

// Whether a damage box covers the whole of a w x h buffer, give or take a
// pixel at each edge for the compositor's rounding.
bool covers_whole(const core::capture::SplitRect& b, uint32_t w, uint32_t h) {
    return b.x <= 1 && b.y <= 1 && uint64_t{b.x} + b.width + 1 >= w && uint64_t{b.y} + b.height + 1 >= h;
}

}  // namespace

void ZoltWaylandState::watch_redraws(const std::vector<wl_output*>& outputs) {
    redraw_watch.reset();
    redrawn_at.clear();
    restart_watch_clock();
    const auto ctx = wlr_context();
    if (!ctx) return;
    // A compositor without copy_with_damage has no watch to give.
    if (auto watch = core::capture::wlr::DamageWatch::start(*ctx, outputs)) redraw_watch = std::move(*watch);
}

void ZoltWaylandState::restart_watch_clock() {
    // The clients of a changed output redraw within moments of the change; slow
    // ones after the capture to come has settled.
    watch_since = std::chrono::steady_clock::now();
    watch_until = watch_since + core::capture::wlr::SETTLE_BOUND;
}

void ZoltWaylandState::forget_redraws(wl_output* output) {
    if (redraw_watch) redraw_watch->forget(output);
    std::erase_if(redrawn_at, [output](const auto& r) { return r.first == output; });
}

bool ZoltWaylandState::retaking(wl_output* output) const {
    return std::any_of(retakes.begin(), retakes.end(),
                       [output](const Retake& r) { return r.output == output; });
}

std::optional<std::chrono::steady_clock::time_point> ZoltWaylandState::redraw_deadline() const {
    std::optional<std::chrono::steady_clock::time_point> due;
    for (const auto& [output, at] : redrawn_at) {
        // One being captured again is looked at when that capture is in.
        if (retaking(output)) continue;
        const auto quiet = at + core::capture::wlr::SETTLE_QUIET;
        due = due ? std::min(*due, quiet) : quiet;
    }
    return due;
}

void ZoltWaylandState::follow_redraws(std::chrono::steady_clock::time_point now) {
    if (!redraw_watch) return;
    for (const auto& report : redraw_watch->take()) {
        const auto tile = tile_for(report.output);
        if (!tile) continue;
        // The reports are in the output's own buffer, before its transform.
        const auto& t = overlay_app->canvas.tiles[*tile];
        const bool turned = core::capture::transform_swaps_axes(t.transform);
        if (!covers_whole(report.box, turned ? t.height : t.width, turned ? t.width : t.height)) continue;
        std::erase_if(redrawn_at, [&report](const auto& r) { return r.first == report.output; });
        redrawn_at.emplace_back(report.output, now);
    }
    // Drawn anew and quiet since: the tile shows a screen that is gone. A
    // screen that keeps being drawn (a video) keeps its first capture.
    for (size_t i = 0; i < redrawn_at.size();) {
        const auto [out, at] = redrawn_at[i];
        // One captured again already is seen, once that capture is in, to hold the redraw or not.
        if (now - at < core::capture::wlr::SETTLE_QUIET || retaking(out)) {
            ++i;
            continue;
        }
        const auto ov =
            std::find_if(overlays.begin(), overlays.end(), [out](const auto& o) { return o->output == out; });
        const auto entry = std::find_if(output_state.outputs.begin(), output_state.outputs.end(),
                                        [out](const auto& e) { return e->output.get() == out; });
        redrawn_at.erase(redrawn_at.begin() + static_cast<std::ptrdiff_t>(i));
        if (ov != overlays.end() && entry != output_state.outputs.end())
            start_retake(static_cast<size_t>(ov - overlays.begin()), **entry, RetakeCause::Redrawn);
    }
    if (now >= watch_until && redrawn_at.empty()) redraw_watch.reset();
}

void ZoltWaylandState::take_keyboard() {
    // A layer surface that asks for the keyboard again is given it by the
    // compositor's new arrangement of its output, as at its first map.
    auto it = std::find_if(overlays.begin(), overlays.end(),
                           [this](const auto& o) { return o->role.surface == pointer_surface; });
    if (it == overlays.end()) it = overlays.begin();
    if (it == overlays.end() || !(*it)->role.layer || (*it)->width == 0) return;
    zwlr_layer_surface_v1_set_keyboard_interactivity((*it)->role.layer, 1);
    wl_surface_commit((*it)->role.surface);
    // The new arrangement may draw the output anew: that is ours.
    if (redraw_watch) redraw_watch->own_drawing((*it)->output);
}

void ZoltWaylandState::finish_retake(Retake retake, const OutputEntry& entry) {
    wl_output* out = entry.output.get();
    // A redraw told before the copy the new tile shows was asked for is in it.
    const auto asked = retake.capture->asked_at();
    std::erase_if(redrawn_at, [out, asked](const auto& r) { return r.first == out && r.second < asked; });
    retake_tile(*overlay_app, tile_for(out), retake.capture->take(), retake.capture->meta(),
                cause_text(retake.cause));
    if (auto ov = make_overlay(entry)) overlays.push_back(std::move(ov));
    // Slower clients may still be drawing for what this capture followed: the
    // watch lasts a while past it, but not past twice its first span, so that
    // a client that redraws every few moments cannot keep the overlay going.
    const auto cap = watch_since + 2 * core::capture::wlr::SETTLE_BOUND;
    watch_until = std::max(
        watch_until, std::min(std::chrono::steady_clock::now() + core::capture::wlr::SETTLE_BOUND, cap));
}

void ZoltWaylandState::abandon(std::unique_ptr<core::capture::SettleCapture> capture) {
    if (!capture) return;
    capture->cancel();
    abandoned.push_back(std::move(capture));
}

void ZoltWaylandState::release_kept_pool(std::chrono::steady_clock::time_point now) {
    if (!prepared_pool_until || now < *prepared_pool_until) return;
    prepared_pool.reset();
    prepared_pool_until.reset();
    kept_copies.clear();
}

void ZoltWaylandState::configure_layer(zwlr_layer_surface_v1* layer, uint32_t width, uint32_t height) {
    if (about && about->role.layer == layer) {
        render_about();
        return;
    }
    const auto [w, h] = configured_size(width, height);
    bool due = first_configure_pending;
    for (auto& o : overlays) {
        if (o->role.layer != layer) continue;
        due = due || o->width == 0;
        o->width = w;
        o->height = h;
        break;
    }
    if (!due) return;
    first_configure_pending = false;
    needs_redraw = true;
    redraw();
}

void ZoltWaylandState::window_size(xdg_toplevel* toplevel, int32_t width, int32_t height) {
    SurfaceRole* role = nullptr;
    if (about && about->role.toplevel == toplevel) role = &about->role;
    for (auto& o : overlays)
        if (o->role.toplevel == toplevel) role = &o->role;
    if (!role) return;
    role->pending_width = width;
    role->pending_height = height;
}

void ZoltWaylandState::configure_window(xdg_surface* xdg) {
    if (about && about->role.xdg == xdg) {
        render_about();
        return;
    }
    ZoltOverlay* ov = nullptr;
    for (auto& o : overlays)
        if (o->role.xdg == xdg) {
            ov = o.get();
            break;
        }
    bool changed = false;
    if (ov) {
        const auto [w, h] = configured_size(ov->role.pending_width, ov->role.pending_height);
        if (ov->width != w || ov->height != h) {
            ov->width = w;
            ov->height = h;
            ov->frame_pending = false;
            changed = true;
        }
    }
    if (first_configure_pending) {
        auto token = core::capture::portal::LAST_ACTIVATION_TOKEN.take();
        if (token && xdg_activation && ov)
            xdg_activation_v1_activate(xdg_activation.get(), token->c_str(), ov->role.surface);
        first_configure_pending = false;
        needs_redraw = true;
        redraw();
    } else if (changed) {
        needs_redraw = true;
        redraw();
    }
}

void ZoltWaylandState::closed(zwlr_layer_surface_v1* layer) {
    if (about && about->role.layer == layer) {
        close_about();
        return;
    }
    // One output's surface closing (its monitor went away) leaves the pick
    // running on the others; only when no surface is left is the overlay over.
    auto it = std::find_if(overlays.begin(), overlays.end(),
                           [layer](const auto& o) { return o->role.layer == layer; });
    if (it == overlays.end()) return;
    if (pointer_focus && *pointer_focus == (*it)->output) pointer_focus.reset();
    overlays.erase(it);
    if (overlay_gone()) exit_overlay = true;
}

void ZoltWaylandState::request_close(xdg_toplevel* toplevel) {
    if (about && about->role.toplevel == toplevel) {
        close_about();
        return;
    }
    exit_overlay = true;
}

void ZoltWaylandState::scale_factor_changed(wl_surface*, int32_t scale) {
    surface_scale = static_cast<double>(scale);
    if (overlay_app) overlay_app->apply_scale(surface_scale);
}

namespace {

int32_t scale_of(const ZoltWaylandState& st, wl_output* out) {
    for (const auto& e : st.output_state.outputs)
        if (e->output.get() == out && e->info) return std::max(e->info->scale_factor, 1);
    return 1;
}

SurfaceRole* role_of(ZoltWaylandState& st, wl_surface* s) {
    if (st.about && st.about->role.surface == s) return &st.about->role;
    if (auto* o = st.overlay_for(s)) return &o->role;
    return nullptr;
}

// The compositor names the scale of a surface of version 6 and later itself.
constexpr uint32_t PREFERRED_SCALE_SINCE = 6;

void rescale(ZoltWaylandState& st, SurfaceRole& role, wl_surface* s) {
    if (wl_proxy_get_version(reinterpret_cast<wl_proxy*>(s)) >= PREFERRED_SCALE_SINCE) return;
    int32_t best = 1;
    for (auto* o : role.entered) best = std::max(best, scale_of(st, o));
    if (best == role.scale) return;
    role.scale = best;
    st.scale_factor_changed(s, best);
}

}  // namespace

void ZoltWaylandState::surface_enter(wl_surface* surface, wl_output* output) {
    SurfaceRole* role = role_of(*this, surface);
    if (!role) return;
    role->entered.push_back(output);
    if (about && about->role.surface == surface) about_entered(output);
    rescale(*this, *role, surface);
}

void ZoltWaylandState::surface_leave(wl_surface* surface, wl_output* output) {
    SurfaceRole* role = role_of(*this, surface);
    if (!role) return;
    std::erase(role->entered, output);
    rescale(*this, *role, surface);
}

void ZoltWaylandState::surface_preferred_scale(wl_surface* surface, int32_t scale) {
    SurfaceRole* role = role_of(*this, surface);
    if (!role) return;
    scale = std::max(scale, 1);
    if (scale == role->scale) return;
    role->scale = scale;
    scale_factor_changed(surface, scale);
}

void ZoltWaylandState::output_destroyed(wl_output* output) {
    auto it = std::find_if(overlays.begin(), overlays.end(),
                           [output](const auto& o) { return o->output == output; });
    if (it != overlays.end()) overlays.erase(it);
    auto retake = std::find_if(retakes.begin(), retakes.end(),
                               [output](const Retake& r) { return r.output == output; });
    if (retake != retakes.end()) {
        abandon(std::move(retake->capture));
        retakes.erase(retake);
    }
    forget_redraws(output);
    if (pointer_focus && *pointer_focus == output) pointer_focus.reset();
    for (auto& o : overlays) std::erase(o->role.entered, output);
    if (about) std::erase(about->role.entered, output);
}

}  // namespace zolt::connectors::wayland
