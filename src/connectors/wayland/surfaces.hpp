#pragma once
// The connector's surfaces: the role object every surface of ours has (a
// layer surface or an xdg toplevel), one full-screen overlay per output, and
// the pure rules of painting them (damage rectangles, pointer mapping).

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "connectors/wayland/pool.hpp"
#include "core/overlay/types.hpp"

struct wl_callback;
struct wl_output;
struct wl_surface;
struct wp_viewport;
struct xdg_surface;
struct xdg_toplevel;
struct zwlr_layer_surface_v1;

namespace zolt::connectors::wayland {

using core::overlay::DamageRect;

// Owns a wl_surface and its role objects; configure, close and frame events
// are routed by comparing these pointers.
struct SurfaceRole {
    enum class Kind { Layer, Window };

    SurfaceRole() = default;
    SurfaceRole(SurfaceRole&& o) noexcept { *this = std::move(o); }
    SurfaceRole& operator=(SurfaceRole&& o) noexcept;
    SurfaceRole(const SurfaceRole&) = delete;
    SurfaceRole& operator=(const SurfaceRole&) = delete;
    ~SurfaceRole() { reset(); }
    void reset() noexcept;

    Kind kind = Kind::Layer;
    wl_surface* surface = nullptr;
    zwlr_layer_surface_v1* layer = nullptr;
    xdg_surface* xdg = nullptr;
    xdg_toplevel* toplevel = nullptr;
    // A toplevel's size arrives before its xdg_surface.configure, which applies it.
    int32_t pending_width = 0;
    int32_t pending_height = 0;
    // The outputs the surface is on (for its integer scale).
    std::vector<wl_output*> entered;
    int32_t scale = 1;
};

struct ZoltOverlay {
    ZoltOverlay() { damage_history.reserve(12); }
    ZoltOverlay(const ZoltOverlay&) = delete;
    ZoltOverlay& operator=(const ZoltOverlay&) = delete;
    ~ZoltOverlay();

    SurfaceRole role;
    std::vector<DamageRect> damage_history;  // this surface's last paint's records
    std::deque<SlotRef> buffers;             // at most three, oldest first
    wl_output* output = nullptr;
    wp_viewport* viewport = nullptr;
    uint32_t width = 0;  // configured logical size; 0 until the first configure
    uint32_t height = 0;
    bool frame_pending = false;
    wl_callback* frame_callback = nullptr;  // the one callback in flight
    // The output's change count (OutputEntry::changes) its tile was captured at.
    uint32_t output_changes = 0;
};

// A configure's size: 0 (the compositor leaves it to us) reads as 1920 x 1080.
[[nodiscard]] std::pair<uint32_t, uint32_t> configured_size(int64_t width, int64_t height) noexcept;

// Whether per-record damage is exact at this scale (a multiple of 0.5).
[[nodiscard]] bool damage_per_rect(double scale) noexcept;

// The rectangles to send for a focused paint of a W x H buffer.
[[nodiscard]] std::vector<DamageRect> damage_rects(const std::vector<DamageRect>& queued, bool partial,
                                                   uint32_t width, uint32_t height, double scale);

// "[(x, y, w, h), ...]" as the damage trace writes a list.
[[nodiscard]] std::string format_rects(const std::vector<DamageRect>& rects);

// A surface-local position (already truncated) on a w x h overlay showing a
// W x H tile, in tile pixels.
[[nodiscard]] std::pair<double, double> map_to_tile(int32_t x, int32_t y, uint32_t w, uint32_t h, uint32_t W,
                                                    uint32_t H) noexcept;

// The heartbeat's period for system.poll_interval_ms: never 0 (a busy loop),
// never so long that the overlay's teardown waits visibly.
[[nodiscard]] uint64_t heartbeat_period_ms(uint64_t configured) noexcept;

// The logical size of an output that did not describe it: the current mode
// divided by the integer scale, turned with the transform.
[[nodiscard]] std::pair<int32_t, int32_t> fallback_logical_size(int32_t mode_width, int32_t mode_height,
                                                                int32_t scale_factor,
                                                                int32_t transform) noexcept;

}  // namespace zolt::connectors::wayland
