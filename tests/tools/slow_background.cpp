// A background on one output (layer shell, bottom layer) that draws a known
// picture anew only a while after each configure: between a change of the
// output's size or turn and that redraw, the output shows the old picture, as
// it does while a slow client catches up. Neighbouring pixels differ:
//   0xRRGGBB = (x * 3) & 255, (y * 7) & 255, (x ^ y) & 255 of the buffer's pixel.
//
//   slow_background OUTPUT DELAY_MS
//
// Prints "drawn WxH" once the compositor has a picture of a new size, and runs
// until it is stopped or the connection ends.

#include <poll.h>
#include <wayland-client.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/wayland/layer_shell.hpp"
#include "support/test_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Output {
    wl_output* output = nullptr;
    std::string name;
};

struct App {
    wl_display* display = nullptr;
    wl_compositor* compositor = nullptr;
    wl_shm* shm = nullptr;
    zwlr_layer_shell_v1* shell = nullptr;
    std::vector<Output*> outputs;
    wl_surface* surface = nullptr;
    wl_buffer* buffer = nullptr;
    uint32_t want_w = 0, want_h = 0;  // from the last configure
    uint32_t buf_w = 0, buf_h = 0;
    std::optional<Clock::time_point> draw_at;
    std::chrono::milliseconds delay{0};
    bool closed = false;
};

void output_handle_geometry(void*, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*,
                            const char*, int32_t) {}
void output_handle_mode(void*, wl_output*, uint32_t, int32_t, int32_t, int32_t) {}
void output_handle_done(void*, wl_output*) {}
void output_handle_scale(void*, wl_output*, int32_t) {}
void output_handle_name(void* data, wl_output*, const char* name) {
    static_cast<Output*>(data)->name = name ? name : "";
}
void output_handle_description(void*, wl_output*, const char*) {}
const wl_output_listener output_listener = {output_handle_geometry, output_handle_mode,
                                            output_handle_done,     output_handle_scale,
                                            output_handle_name,     output_handle_description};

void registry_handle_global(void* data, wl_registry* reg, uint32_t name, const char* iface,
                            uint32_t version) {
    auto* app = static_cast<App*>(data);
    const std::string i = iface;
    if (zolt::test::bind_basics(reg, name, i, app->compositor, app->shm)) return;
    if (i == zwlr_layer_shell_v1_interface.name) {
        app->shell =
            static_cast<zwlr_layer_shell_v1*>(wl_registry_bind(reg, name, &zwlr_layer_shell_v1_interface, 1));
    } else if (i == wl_output_interface.name && version >= 4) {
        // Version 4 names the output.
        auto* o = new Output();
        o->output = static_cast<wl_output*>(wl_registry_bind(reg, name, &wl_output_interface, 4));
        wl_output_add_listener(o->output, &output_listener, o);
        app->outputs.push_back(o);
    }
}
void registry_handle_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener registry_listener = {registry_handle_global, registry_handle_global_remove};

void draw(App& app) {
    app.draw_at.reset();
    if (app.buffer && app.want_w == app.buf_w && app.want_h == app.buf_h) return;
    if (app.buffer) wl_buffer_destroy(app.buffer);
    app.buffer = zolt::test::picture_buffer(app.shm, app.want_w, app.want_h, [](uint32_t x, uint32_t y) {
        return (x * 3 & 0xFF) << 16 | (y * 7 & 0xFF) << 8 | ((x ^ y) & 0xFF);
    });
    if (!app.buffer) {
        app.closed = true;
        return;
    }
    app.buf_w = app.want_w;
    app.buf_h = app.want_h;
    wl_surface_attach(app.surface, app.buffer, 0, 0);
    wl_surface_damage(app.surface, 0, 0, static_cast<int32_t>(app.buf_w), static_cast<int32_t>(app.buf_h));
    wl_surface_commit(app.surface);
    // Said once the picture is on its way (a surface under another one may
    // get no frame callback to tell when it is shown).
    wl_display_flush(app.display);
    std::printf("drawn %ux%u\n", app.buf_w, app.buf_h);
    std::fflush(stdout);
}

void layer_handle_configure(void* data, zwlr_layer_surface_v1* layer, uint32_t serial, uint32_t w,
                            uint32_t h) {
    auto* app = static_cast<App*>(data);
    zwlr_layer_surface_v1_ack_configure(layer, serial);
    app->want_w = w;
    app->want_h = h;
    // The first picture at once, every later one after the delay.
    if (!app->buffer)
        draw(*app);
    else
        app->draw_at = Clock::now() + app->delay;
}
void layer_handle_closed(void* data, zwlr_layer_surface_v1*) { static_cast<App*>(data)->closed = true; }
const zwlr_layer_surface_v1_listener layer_listener = {layer_handle_configure, layer_handle_closed};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: slow_background OUTPUT DELAY_MS\n");
        return 2;
    }
    wl_display* display = wl_display_connect(nullptr);
    if (!display) {
        std::fprintf(stderr, "slow_background: cannot connect to the Wayland display\n");
        return 1;
    }
    App app;
    app.display = display;
    app.delay = std::chrono::milliseconds(std::atoi(argv[2]));
    wl_registry* reg = wl_display_get_registry(display);
    wl_registry_add_listener(reg, &registry_listener, &app);
    wl_display_roundtrip(display);
    wl_display_roundtrip(display);
    wl_output* output = nullptr;
    for (auto* o : app.outputs)
        if (o->name == argv[1]) output = o->output;
    if (!app.compositor || !app.shm || !app.shell || !output) {
        std::fprintf(stderr, "slow_background: no layer shell, wl_shm or output %s\n", argv[1]);
        return 1;
    }
    app.surface = wl_compositor_create_surface(app.compositor);
    auto* layer = zwlr_layer_shell_v1_get_layer_surface(app.shell, app.surface, output,
                                                        ZWLR_LAYER_SHELL_V1_LAYER_BOTTOM, "slow-background");
    zwlr_layer_surface_v1_add_listener(layer, &layer_listener, &app);
    zwlr_layer_surface_v1_set_anchor(layer, 15);
    zwlr_layer_surface_v1_set_exclusive_zone(layer, -1);
    wl_surface_commit(app.surface);
    while (!app.closed) {
        while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
        wl_display_flush(display);
        int timeout = -1;
        if (app.draw_at) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*app.draw_at - Clock::now()).count();
            timeout = left > 0 ? static_cast<int>(left) : 0;
        }
        pollfd p{wl_display_get_fd(display), POLLIN, 0};
        if (poll(&p, 1, timeout) > 0) {
            if (wl_display_read_events(display) < 0) break;
        } else {
            wl_display_cancel_read(display);
        }
        if (wl_display_dispatch_pending(display) < 0) break;
        if (app.draw_at && Clock::now() >= *app.draw_at) draw(app);
    }
    wl_display_disconnect(display);
    return 0;
}
