#pragma once
// The About window's surface state (its painting lives in core/about/).

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "connectors/wayland/pool.hpp"
#include "connectors/wayland/surfaces.hpp"
#include "core/about/card.hpp"
#include "core/capture/capture.hpp"

struct wl_callback;
struct wp_viewport;

namespace zolt::connectors::wayland {

using LinkRect = core::about::Rect;

struct AboutSurface {
    AboutSurface() = default;
    AboutSurface(const AboutSurface&) = delete;
    AboutSurface& operator=(const AboutSurface&) = delete;
    ~AboutSurface();

    SurfaceRole role;
    std::optional<core::about::Card> card;  // glass, background, text and layout
    std::chrono::steady_clock::time_point opened_at;
    std::optional<LinkRect> link;
    std::deque<SlotRef> buffers;                    // at most three, oldest first
    std::vector<core::capture::MonitorTile> tiles;  // kept until the window first enters an output
    wp_viewport* viewport = nullptr;
    wl_callback* frame_callback = nullptr;  // the one callback in flight
};

}  // namespace zolt::connectors::wayland
