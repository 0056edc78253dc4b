#pragma once
// The About window's surface state (its painting lives in core/about/).

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "connectors/wayland/pool.hpp"
#include "connectors/wayland/surfaces.hpp"
#include "core/capture/capture.hpp"

struct wl_callback;
struct wp_viewport;

namespace zolt::connectors::wayland {

struct LinkRect {
    int32_t x = 0, y = 0, width = 0, height = 0;
};

struct AboutSurface {
    AboutSurface() = default;
    AboutSurface(const AboutSurface&) = delete;
    AboutSurface& operator=(const AboutSurface&) = delete;
    ~AboutSurface();

    SurfaceRole role;
    std::vector<uint32_t> glass;
    std::chrono::steady_clock::time_point opened_at;
    std::optional<LinkRect> link;
    std::deque<SlotRef> buffers;
    std::vector<core::capture::MonitorTile> tiles;
    std::vector<uint32_t> background;
    std::vector<uint32_t> scratch_a;
    std::vector<uint32_t> scratch_b;
    wp_viewport* viewport = nullptr;
    wl_callback* frame_callback = nullptr;
    std::shared_ptr<void> painter;  // the card's painter (core/about), kept between frames
};

}  // namespace zolt::connectors::wayland
