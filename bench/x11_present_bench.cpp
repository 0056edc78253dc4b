// What one pointer move costs the X11 overlay on a real X server (the rig's
// Xvfb, or any DISPLAY): the picker repaints its damage into the shared frame
// and the presenter sends it. The counters report the pixel bytes handed to the
// server per move, against the whole frame a full present would send.
//
//   DISPLAY=:0 build/bench/x11_present_bench

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include "connectors/x11/overlay_window.hpp"
#include "connectors/x11/presenter.hpp"
#include "connectors/x11/root_capture.hpp"
#include "core/config/config.hpp"
#include "core/terminal.hpp"
#include "platform/x11/xcb.hpp"

namespace {

namespace x11 = zolt::connectors::x11;
using zolt::core::overlay::OverlayApp;

zolt::core::overlay::FontBytes font() {
    std::ifstream in("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf", std::ios::binary);
    return std::make_shared<std::vector<uint8_t>>((std::istreambuf_iterator<char>(in)),
                                                  std::istreambuf_iterator<char>());
}

void BM_PointerMove(benchmark::State& state, x11::FramePresenter::Transport transport) {
    zolt::core::terminal::VERBOSITY = 1;
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        state.SkipWithError("DISPLAY is not set");
        return;
    }
    auto capture = x11::capture_x11_root();
    if (!capture) {
        state.SkipWithError(capture.error().message.c_str());
        return;
    }
    const uint32_t w = capture->width, h = capture->height;
    int screen_num = 0;
    zolt::platform::x11::Connection conn(xcb_connect(nullptr, &screen_num));
    const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(conn.get())).data;
    const xcb_pixmap_t target = xcb_generate_id(conn.get());
    xcb_create_pixmap(conn.get(), s->root_depth, target, s->root, static_cast<uint16_t>(w),
                      static_cast<uint16_t>(h));
    auto created = x11::FramePresenter::create(conn.get(), target, s->root_visual, s->root_depth, transport);
    if (!created) {
        state.SkipWithError(created.error().message.c_str());
        return;
    }
    std::optional<x11::FramePresenter> surface(std::move(*created));
    const auto f = font();
    OverlayApp app = OverlayApp::create(x11::canvas_from_capture(std::move(*capture)),
                                        zolt::core::config::DEFAULT_INSTANCE(), f, f, "COMPOSITOR: X11", 1.0);
    app.config.hud.show = false;
    std::vector<zolt::core::overlay::DamageRect> history;
    double x = w / 3.0, y = h / 2.0;
    app.cursor = app.pointer = std::pair{x, y};
    // Settle: the first frame is whole, then let the magnifier's pop-in finish.
    for (int i = 0; i < 200; ++i) (void)x11::paint_and_present(app, *surface, history, w, h);
    const uint64_t before = surface->bytes_presented();
    int step = 0;
    for (auto _ : state) {
        x += (step++ % 2) ? 3.0 : -2.0;  // small moves to and fro, as a hand does
        app.last_activity = zolt::core::overlay::Clock::now();
        app.cursor = app.pointer = std::pair{x, y};
        app.needs_redraw = true;
        if (auto r = x11::paint_and_present(app, *surface, history, w, h); !r) {
            state.SkipWithError(r.error().message.c_str());
            break;
        }
        (void)zolt::platform::x11::sync(conn.get(),
                                        std::chrono::steady_clock::now() + std::chrono::seconds(5));
    }
    const double moves = double(state.iterations());
    state.counters["bytes_per_move"] = moves > 0 ? double(surface->bytes_presented() - before) / moves : 0.0;
    state.counters["whole_frame_bytes"] = double(uint64_t{w} * h * 4);
    state.counters["shm"] = surface->uses_shm() ? 1 : 0;
    surface.reset();
    xcb_free_pixmap(conn.get(), target);
}

BENCHMARK_CAPTURE(BM_PointerMove, shm, x11::FramePresenter::Transport::Auto)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PointerMove, put_image, x11::FramePresenter::Transport::PlainOnly)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
