// Captures every output of the Wayland display in WAYLAND_DISPLAY through the
// tier order (ZOLT_FORCE_TIER3 applies) and writes each tile as a binary PPM,
// DIR/<index>-<output name>.ppm, and one line per tile on standard output:
// "<name> <width>x<height> scale <s> at <x>,<y> transform <t>".
// Usage: capture_dump DIR

#include <fmt/format.h>
#include <wayland-client.h>

#include <cstdio>
#include <string>

#include "connectors/wayland/state.hpp"
#include "core/capture/capture.hpp"
#include "platform/runtime.hpp"

using namespace zolt;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: capture_dump DIR\n");
        return 2;
    }
    wl_display* d = wl_display_connect(nullptr);
    if (!d) {
        std::fprintf(stderr, "cannot connect\n");
        return 1;
    }
    auto reg = connectors::wayland::init_registry(d, nullptr);
    if (!reg) return 1;
    auto state = connectors::wayland::ZoltWaylandState::create(d, std::move(*reg), nullptr);
    for (int i = 0; i < 8 && !state->outputs_described(); ++i) wl_display_roundtrip(d);
    // The whole-screen tier drives the portal request on a run time this thread has entered.
    platform::runtime::Runtime runtime(2);
    auto entered = runtime.enter();
    auto canvas =
        core::capture::capture_all_outputs(state->collect_output_meta(), state->wlr_context(), nullptr);
    if (!canvas) {
        std::fprintf(stderr, "capture failed: %s\n", canvas.error().message.c_str());
        return 1;
    }
    for (std::size_t i = 0; i < canvas->tiles.size(); ++i) {
        const auto& t = canvas->tiles[i];
        const std::string path = fmt::format("{}/{}-{}.ppm", argv[1], i, t.name);
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) return 1;
        std::fprintf(f, "P6\n%u %u\n255\n", t.width, t.height);
        for (uint32_t px : t.pixels) {
            const unsigned char rgb[3] = {static_cast<unsigned char>(px >> 16),
                                          static_cast<unsigned char>(px >> 8),
                                          static_cast<unsigned char>(px)};
            std::fwrite(rgb, 1, 3, f);
        }
        std::fclose(f);
        std::printf("%s %ux%u scale %.3f at %d,%d transform %u\n", t.name.c_str(), t.width, t.height, t.scale,
                    t.x, t.y, static_cast<unsigned>(t.transform));
    }
    state.reset();
    wl_display_disconnect(d);
    return 0;
}
