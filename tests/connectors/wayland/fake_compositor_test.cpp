// The connector against a compositor stand-in in this process, for what real
// compositors will not do on demand: globals above the versions we speak,
// outputs that never describe themselves, a configure without a size, a frame
// callback that never comes, an output whose global vanishes while the
// overlay is open, pointer Enters under an old Hyprland, the activation of
// a fallback window.

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wayland-server.h>
// The generated header names a parameter `namespace`, a C++ keyword.
#define namespace namespace_
#include <wlr-layer-shell-unstable-v1-server-protocol.h>
#undef namespace
#include <xdg-activation-v1-client-protocol.h>
#include <xdg-shell-client-protocol.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "connectors/wayland/about.hpp"
#include "connectors/wayland/connection.hpp"
#include "connectors/wayland/state.hpp"
#include "core/capture/portal.hpp"
#include "core/overlay/overlay.hpp"
#include "support/fake_hyprland.hpp"
#include "support/require.hpp"
#include "support/scoped_env.hpp"
#include "support/stderr_capture.hpp"

namespace zolt::connectors::wayland {
namespace {

struct Script {
    bool outputs_describe = true;
    bool mode_only = false;  // a current mode but no name and no xdg-output
    uint32_t seat_version = 0;
    bool seat_pointer = true;  // false: a seat without input devices yet
    uint32_t wm_base_version = 0;
    bool layer_shell = true;
    bool activation = false;
    // Keep every committed buffer until the test releases it, as a compositor
    // that is still reading one does.
    bool hold_buffers = false;
};

// One wl_surface as the stand-in sees it.
struct SurfaceRec {
    wl_resource* resource = nullptr;
    wl_resource* attached = nullptr;
    int commits_with_buffer = 0;
    std::vector<wl_resource*> frames;  // callbacks not yet answered
};

class FakeCompositor {
  public:
    explicit FakeCompositor(Script script) : script_(script) {
        display_ = wl_display_create();
        wl_display_init_shm(display_);
        wl_global_create(display_, &wl_compositor_interface, 4, this, bind_compositor);
        if (script.layer_shell)
            wl_global_create(display_, &zwlr_layer_shell_v1_interface, 4, this, bind_layer_shell);
        if (script.activation)
            wl_global_create(display_, &xdg_activation_v1_interface, 1, this, bind_activation);
        for (int i = 0; i < 2; ++i)
            outputs_[i] = wl_global_create(display_, &wl_output_interface, 4, this, bind_output);
        if (script.seat_version) {
            seat_iface_ = wl_seat_interface;
            seat_iface_.version = static_cast<int>(script.seat_version);
            wl_global_create(display_, &seat_iface_, static_cast<int>(script.seat_version), this, bind_seat);
        }
        if (script.wm_base_version) {
            wm_iface_ = xdg_wm_base_interface;
            wm_iface_.version = static_cast<int>(script.wm_base_version);
            wl_global_create(display_, &wm_iface_, static_cast<int>(script.wm_base_version), this,
                             bind_wm_base);
        }
        int fds[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        client_ = wl_client_create(display_, fds[0]);
        client_fd_ = fds[1];
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        wl_event_loop_add_fd(wl_display_get_event_loop(display_), wake_, WL_EVENT_READABLE, on_wake, this);
        thread_ = std::thread([this] {
            wl_event_loop* loop = wl_display_get_event_loop(display_);
            while (!stop_) {
                wl_display_flush_clients(display_);
                wl_event_loop_dispatch(loop, 5);
            }
        });
    }
    ~FakeCompositor() {
        stop_ = true;
        thread_.join();
        wl_display_destroy_clients(display_);
        wl_display_destroy(display_);
        ::close(wake_);
    }
    [[nodiscard]] int client_fd() const { return client_fd_; }

    // Runs f on the compositor's thread and waits for it.
    void run(std::function<void()> f) {
        std::promise<void> done;
        {
            std::lock_guard l(mu_);
            tasks_.push_back([&] {
                f();
                wl_display_flush_clients(display_);
                done.set_value();
            });
        }
        uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
        done.get_future().wait();
    }

    // Everything below is touched only on the compositor's thread (through run).
    std::vector<SurfaceRec> surfaces;
    std::vector<wl_resource*> layers;
    std::vector<std::pair<wl_resource*, wl_resource*>> toplevels;  // toplevel, its xdg_surface
    std::vector<wl_resource*> pointers;
    std::vector<std::pair<std::string, uint32_t>> activations;  // token, wl_surface id
    std::vector<wl_resource*> held;  // buffers committed and not released (hold_buffers)
    int attached_while_held = 0;     // commits of a buffer the stand-in still held
    wl_global* outputs_[2] = {};
    uint32_t serial = 1;

    // The stand-in's side of a client object.
    wl_resource* object(void* proxy) {
        return wl_client_get_object(client_, wl_proxy_get_id(static_cast<wl_proxy*>(proxy)));
    }

    // A fullscreen configure of toplevel i: its size, then the xdg_surface's serial.
    void configure_toplevel(size_t i, int32_t w, int32_t h) {
        wl_array states;
        wl_array_init(&states);
        wl_resource_post_event(toplevels[i].first, 0 /* configure */, w, h, &states);
        wl_array_release(&states);
        wl_resource_post_event(toplevels[i].second, 0 /* configure */, serial++);
    }

    SurfaceRec* surface(wl_resource* r) {
        for (auto& s : surfaces)
            if (s.resource == r) return &s;
        return nullptr;
    }

  private:
    static int on_wake(int fd, uint32_t, void* data) {
        auto* self = static_cast<FakeCompositor*>(data);
        uint64_t n;
        (void)!::read(fd, &n, sizeof n);
        std::vector<std::function<void()>> tasks;
        {
            std::lock_guard l(self->mu_);
            tasks.swap(self->tasks_);
        }
        for (auto& t : tasks) t();
        return 0;
    }

    static void destroy_resource(wl_client*, wl_resource* r) { wl_resource_destroy(r); }

    // A seat with a pointer whose events the tests send by hand.
    static void bind_seat(wl_client* c, void* data, uint32_t version, uint32_t id) {
        auto* self = static_cast<FakeCompositor*>(data);
        wl_resource* r = wl_resource_create(c, &self->seat_iface_, static_cast<int>(version), id);
        static const struct wl_seat_interface impl = {.get_pointer = get_pointer,
                                                      .get_keyboard = nullptr,
                                                      .get_touch = nullptr,
                                                      .release = destroy_resource};
        wl_resource_set_implementation(r, &impl, self, nullptr);
        wl_seat_send_capabilities(r, self->script_.seat_pointer ? WL_SEAT_CAPABILITY_POINTER : 0);
    }

    static void get_pointer(wl_client* c, wl_resource* seat, uint32_t id) {
        auto* self = static_cast<FakeCompositor*>(wl_resource_get_user_data(seat));
        wl_resource* r = wl_resource_create(c, &wl_pointer_interface, wl_resource_get_version(seat), id);
        static const struct wl_pointer_interface impl = {
            .set_cursor = [](wl_client*, wl_resource*, uint32_t, wl_resource*, int32_t, int32_t) {},
            .release = destroy_resource};
        wl_resource_set_implementation(r, &impl, self, [](wl_resource* res) {
            auto* s = static_cast<FakeCompositor*>(wl_resource_get_user_data(res));
            std::erase(s->pointers, res);
        });
        self->pointers.push_back(r);
    }

    // The xdg-shell requests are laid out in protocol order (the server header
    // is not generated); the ones the overlay never makes stay empty.
    static void noop(wl_client*, wl_resource*) {}
    static void bind_wm_base(wl_client* c, void* data, uint32_t version, uint32_t id) {
        auto* self = static_cast<FakeCompositor*>(data);
        wl_resource* r = wl_resource_create(c, &self->wm_iface_, static_cast<int>(version), id);
        static const struct {
            void (*destroy)(wl_client*, wl_resource*);
            void* create_positioner;
            void (*get_xdg_surface)(wl_client*, wl_resource*, uint32_t, wl_resource*);
            void (*pong)(wl_client*, wl_resource*, uint32_t);
        } impl = {destroy_resource, nullptr, get_xdg_surface, [](wl_client*, wl_resource*, uint32_t) {}};
        wl_resource_set_implementation(r, &impl, self, nullptr);
    }

    static void get_xdg_surface(wl_client* c, wl_resource* wm, uint32_t id, wl_resource*) {
        wl_resource* r = wl_resource_create(c, &xdg_surface_interface, wl_resource_get_version(wm), id);
        static const struct {
            void (*destroy)(wl_client*, wl_resource*);
            void (*get_toplevel)(wl_client*, wl_resource*, uint32_t);
            void* get_popup;
            void (*set_window_geometry)(wl_client*, wl_resource*, int32_t, int32_t, int32_t, int32_t);
            void (*ack_configure)(wl_client*, wl_resource*, uint32_t);
        } impl = {destroy_resource, get_toplevel, nullptr,
                  [](wl_client*, wl_resource*, int32_t, int32_t, int32_t, int32_t) {},
                  [](wl_client*, wl_resource*, uint32_t) {}};
        wl_resource_set_implementation(r, &impl, wl_resource_get_user_data(wm), nullptr);
    }

    static void get_toplevel(wl_client* c, wl_resource* xdg, uint32_t id) {
        auto* self = static_cast<FakeCompositor*>(wl_resource_get_user_data(xdg));
        wl_resource* r = wl_resource_create(c, &xdg_toplevel_interface, wl_resource_get_version(xdg), id);
        using Str = void (*)(wl_client*, wl_resource*, const char*);
        using Res = void (*)(wl_client*, wl_resource*, wl_resource*);
        using Size = void (*)(wl_client*, wl_resource*, int32_t, int32_t);
        static const struct {
            void (*destroy)(wl_client*, wl_resource*);
            Res set_parent;
            Str set_title;
            Str set_app_id;
            void* show_window_menu;
            void* move;
            void* resize;
            Size set_max_size;
            Size set_min_size;
            void (*set_maximized)(wl_client*, wl_resource*);
            void (*unset_maximized)(wl_client*, wl_resource*);
            Res set_fullscreen;
            void (*unset_fullscreen)(wl_client*, wl_resource*);
            void (*set_minimized)(wl_client*, wl_resource*);
        } impl = {destroy_resource,
                  [](wl_client*, wl_resource*, wl_resource*) {},
                  [](wl_client*, wl_resource*, const char*) {},
                  [](wl_client*, wl_resource*, const char*) {},
                  nullptr,
                  nullptr,
                  nullptr,
                  [](wl_client*, wl_resource*, int32_t, int32_t) {},
                  [](wl_client*, wl_resource*, int32_t, int32_t) {},
                  noop,
                  noop,
                  [](wl_client*, wl_resource*, wl_resource*) {},
                  noop,
                  noop};
        wl_resource_set_implementation(r, &impl, self, [](wl_resource* res) {
            auto* s = static_cast<FakeCompositor*>(wl_resource_get_user_data(res));
            std::erase_if(s->toplevels, [res](const auto& t) { return t.first == res; });
        });
        self->toplevels.emplace_back(r, xdg);
    }

    // xdg_activation_v1: destroy, get_activation_token, activate(token, surface).
    static void bind_activation(wl_client* c, void* data, uint32_t version, uint32_t id) {
        wl_resource* r = wl_resource_create(c, &xdg_activation_v1_interface, static_cast<int>(version), id);
        static const struct {
            void (*destroy)(wl_client*, wl_resource*);
            void* get_activation_token;
            void (*activate)(wl_client*, wl_resource*, const char*, wl_resource*);
        } impl = {destroy_resource, nullptr,
                  [](wl_client*, wl_resource* res, const char* token, wl_resource* surface) {
                      auto* s = static_cast<FakeCompositor*>(wl_resource_get_user_data(res));
                      s->activations.emplace_back(token, wl_resource_get_id(surface));
                  }};
        wl_resource_set_implementation(r, &impl, data, nullptr);
    }

    static void bind_output(wl_client* c, void* data, uint32_t version, uint32_t id) {
        auto* self = static_cast<FakeCompositor*>(data);
        wl_resource* r = wl_resource_create(c, &wl_output_interface, static_cast<int>(version), id);
        static const struct wl_output_interface impl = {
            .release = [](wl_client*, wl_resource* res) { wl_resource_destroy(res); }};
        wl_resource_set_implementation(r, &impl, self, nullptr);
        if (!self->script_.outputs_describe) return;
        wl_output_send_geometry(r, 0, 0, 300, 200, 0, "fake", "fake", 0);
        wl_output_send_mode(r, WL_OUTPUT_MODE_CURRENT, 640, 480, 60000);
        wl_output_send_scale(r, 1);
        if (!self->script_.mode_only) wl_output_send_name(r, "FAKE");
        wl_output_send_done(r);
    }

    static void bind_compositor(wl_client* c, void* data, uint32_t version, uint32_t id) {
        wl_resource* r = wl_resource_create(c, &wl_compositor_interface, static_cast<int>(version), id);
        static const struct wl_compositor_interface impl = {.create_surface = create_surface,
                                                            .create_region = nullptr};
        wl_resource_set_implementation(r, &impl, data, nullptr);
    }

    static void create_surface(wl_client* c, wl_resource* comp, uint32_t id) {
        auto* self = static_cast<FakeCompositor*>(wl_resource_get_user_data(comp));
        wl_resource* r = wl_resource_create(c, &wl_surface_interface, wl_resource_get_version(comp), id);
        static const struct wl_surface_interface impl = {
            .destroy = [](wl_client*, wl_resource* res) { wl_resource_destroy(res); },
            .attach =
                [](wl_client*, wl_resource* res, wl_resource* buffer, int32_t, int32_t) {
                    auto* s = static_cast<FakeCompositor*>(wl_resource_get_user_data(res));
                    if (auto* rec = s->surface(res)) rec->attached = buffer;
                },
            .damage = [](wl_client*, wl_resource*, int32_t, int32_t, int32_t, int32_t) {},
            .frame =
                [](wl_client* cl, wl_resource* res, uint32_t cb) {
                    auto* s = static_cast<FakeCompositor*>(wl_resource_get_user_data(res));
                    wl_resource* callback = wl_resource_create(cl, &wl_callback_interface, 1, cb);
                    wl_resource_set_implementation(callback, nullptr, nullptr, nullptr);
                    if (auto* rec = s->surface(res)) rec->frames.push_back(callback);
                },
            .set_opaque_region = [](wl_client*, wl_resource*, wl_resource*) {},
            .set_input_region = [](wl_client*, wl_resource*, wl_resource*) {},
            .commit =
                [](wl_client*, wl_resource* res) {
                    auto* s = static_cast<FakeCompositor*>(wl_resource_get_user_data(res));
                    auto* rec = s->surface(res);
                    if (rec && rec->attached) {
                        ++rec->commits_with_buffer;
                        if (!s->script_.hold_buffers) {
                            wl_buffer_send_release(rec->attached);
                        } else if (std::ranges::find(s->held, rec->attached) != s->held.end()) {
                            ++s->attached_while_held;
                        } else {
                            s->held.push_back(rec->attached);
                        }
                        rec->attached = nullptr;
                    }
                },
            .set_buffer_transform = [](wl_client*, wl_resource*, int32_t) {},
            .set_buffer_scale = [](wl_client*, wl_resource*, int32_t) {},
            .damage_buffer = [](wl_client*, wl_resource*, int32_t, int32_t, int32_t, int32_t) {},
        };
        wl_resource_set_implementation(r, &impl, self, [](wl_resource* res) {
            auto* s = static_cast<FakeCompositor*>(wl_resource_get_user_data(res));
            std::erase_if(s->surfaces, [res](const SurfaceRec& x) { return x.resource == res; });
        });
        self->surfaces.push_back({r, nullptr, 0, {}});
    }

    static void bind_layer_shell(wl_client* c, void* data, uint32_t version, uint32_t id) {
        wl_resource* r = wl_resource_create(c, &zwlr_layer_shell_v1_interface, static_cast<int>(version), id);
        static const struct zwlr_layer_shell_v1_interface impl = {
            .get_layer_surface = get_layer_surface,
            .destroy = [](wl_client*, wl_resource* res) { wl_resource_destroy(res); },
        };
        wl_resource_set_implementation(r, &impl, data, nullptr);
    }

    static void get_layer_surface(wl_client* c, wl_resource* shell, uint32_t id, wl_resource*, wl_resource*,
                                  uint32_t, const char*) {
        auto* self = static_cast<FakeCompositor*>(wl_resource_get_user_data(shell));
        wl_resource* r =
            wl_resource_create(c, &zwlr_layer_surface_v1_interface, wl_resource_get_version(shell), id);
        static const struct zwlr_layer_surface_v1_interface impl = {
            .set_size = [](wl_client*, wl_resource*, uint32_t, uint32_t) {},
            .set_anchor = [](wl_client*, wl_resource*, uint32_t) {},
            .set_exclusive_zone = [](wl_client*, wl_resource*, int32_t) {},
            .set_margin = [](wl_client*, wl_resource*, int32_t, int32_t, int32_t, int32_t) {},
            .set_keyboard_interactivity = [](wl_client*, wl_resource*, uint32_t) {},
            .get_popup = [](wl_client*, wl_resource*, wl_resource*) {},
            .ack_configure = [](wl_client*, wl_resource*, uint32_t) {},
            .destroy = [](wl_client*, wl_resource* res) { wl_resource_destroy(res); },
            .set_layer = [](wl_client*, wl_resource*, uint32_t) {},
        };
        wl_resource_set_implementation(r, &impl, self, [](wl_resource* res) {
            auto* s = static_cast<FakeCompositor*>(wl_resource_get_user_data(res));
            std::erase(s->layers, res);
        });
        self->layers.push_back(r);
    }

    Script script_;
    wl_display* display_ = nullptr;
    wl_client* client_ = nullptr;
    wl_interface seat_iface_{};
    wl_interface wm_iface_{};
    int client_fd_ = -1;
    int wake_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::function<void()>> tasks_;
};

// The connector's own connection, made on the stand-in's socket.
Connection connect(const FakeCompositor& fake) {
    test::ScopedEnv socket("WAYLAND_SOCKET", std::to_string(::dup(fake.client_fd())));
    auto c = Connection::open();
    EXPECT_TRUE(c) << (c ? "" : c.error().message);
    return std::move(*c);
}

uint32_t version(void* proxy) { return wl_proxy_get_version(static_cast<wl_proxy*>(proxy)); }

TEST(FakeCompositor, BindsNoHigherThanWeAndTheLibraryKnow) {
    FakeCompositor fake({.seat_version = 9, .wm_base_version = 7});
    auto conn = connect(fake);
    auto state = conn.bind_state();
    ASSERT_TRUE(state) << state.error().message;
    ASSERT_TRUE((*state)->xdg_shell);
    // xdg_wm_base 7 is offered; we speak 6 and the linked protocol code knows 5.
    EXPECT_EQ(version((*state)->xdg_shell->wm_base.get()),
              std::min<uint32_t>(6, static_cast<uint32_t>(xdg_wm_base_interface.version)));
    ASSERT_EQ((*state)->seat_state.seats.size(), 1u);
    EXPECT_EQ((*state)->seat_state.seats[0].version,
              std::min<uint32_t>(9, static_cast<uint32_t>(wl_seat_interface.version)));
    for (const auto& o : (*state)->output_state.outputs) EXPECT_EQ(o->version, 4u);
    EXPECT_TRUE(conn.roundtrip());
}

TEST(FakeCompositor, OutputsThatNeverDescribeThemselvesCostEightRoundtrips) {
    FakeCompositor fake({.outputs_describe = false});
    auto conn = connect(fake);
    auto state = conn.bind_state();
    ASSERT_TRUE(state);
    auto waited = conn.wait_for_outputs(**state);
    ASSERT_TRUE(waited);
    EXPECT_EQ(*waited, 8);
    auto metas = (*state)->collect_output_meta();
    ASSERT_EQ(metas.size(), 2u);
    for (const auto& m : metas) {
        EXPECT_EQ(m.name, "");
        EXPECT_EQ(m.width, 0);
        EXPECT_EQ(m.height, 0);
        EXPECT_NE(m.output, nullptr);
    }
}

TEST(FakeCompositor, ACurrentModeWithoutXdgOutputIsEnoughAfterOneRoundtrip) {
    FakeCompositor fake({.mode_only = true});
    auto conn = connect(fake);
    auto state = conn.bind_state();
    ASSERT_TRUE(state);
    auto waited = conn.wait_for_outputs(**state);
    ASSERT_TRUE(waited);
    EXPECT_EQ(*waited, 1);
    EXPECT_EQ((*state)->collect_output_meta()[0].width, 640);
}

// A picker over two 4 x 3 tiles, one per output of the state, the second
// `step` logical pixels right of the first.
core::overlay::OverlayApp picker(const ZoltWaylandState& state, int32_t step = 0,
                                 core::config::Config config = {}) {
    core::capture::PhysicalCanvas canvas;
    for (const auto& m : state.collect_output_meta()) {
        core::capture::MonitorTile t;
        t.x = step * static_cast<int32_t>(canvas.tiles.size());
        t.width = 4;
        t.height = 3;
        t.pixels.assign(12, 0x336699);
        t.output = m.output;
        t.logical_width = 4;
        t.logical_height = 3;
        canvas.tiles.push_back(std::move(t));
    }
    return core::overlay::OverlayApp::create(std::move(canvas), std::move(config), nullptr, nullptr,
                                             "COMPOSITOR: TEST", 1.0);
}

class OverlayOnFake : public testing::Test {
  protected:
    void SetUp() override {
        conn_.emplace(connect(fake_));
        auto s = conn_->bind_state();
        ASSERT_TRUE(s);
        state_ = std::move(*s);
        ASSERT_TRUE(conn_->wait_for_outputs(*state_));
        test::StderrCapture quiet;
        auto opened = state_->open_overlays(picker(*state_));
        quiet.stop();
        ASSERT_TRUE(opened);
        ASSERT_EQ(*opened, 2u);
        ASSERT_TRUE(conn_->roundtrip());
        fake_.run([&] { ASSERT_EQ(fake_.layers.size(), 2u); });
    }
    void TearDown() override {
        state_.reset();
        conn_.reset();
    }
    // The events are handled in the first roundtrip; the requests their
    // handlers made reach the stand-in with the second.
    void sync() {
        ASSERT_TRUE(conn_->roundtrip());
        ASSERT_TRUE(conn_->roundtrip());
    }
    void configure(size_t layer, uint32_t w, uint32_t h) {
        fake_.run([&] { zwlr_layer_surface_v1_send_configure(fake_.layers[layer], fake_.serial++, w, h); });
        sync();
    }
    // Commits with a buffer and outstanding frame callbacks of surface i (in creation order).
    std::pair<int, size_t> seen(size_t i) {
        std::pair<int, size_t> r;
        fake_.run([&] { r = {fake_.surfaces[i].commits_with_buffer, fake_.surfaces[i].frames.size()}; });
        return r;
    }
    void answer_frames(size_t i) {
        fake_.run([&] {
            for (auto* cb : fake_.surfaces[i].frames) {
                wl_callback_send_done(cb, 0);
                wl_resource_destroy(cb);
            }
            fake_.surfaces[i].frames.clear();
        });
        sync();
    }

    FakeCompositor fake_{Script{}};
    std::optional<Connection> conn_;
    std::unique_ptr<ZoltWaylandState> state_;
};

TEST_F(OverlayOnFake, AConfigureWithoutASizeReadsAsFullHd) {
    configure(0, 0, 0);
    EXPECT_EQ(state_->overlays[0]->width, 1920u);
    EXPECT_EQ(state_->overlays[0]->height, 1080u);
    EXPECT_EQ(seen(0).first, 1);  // the first configure paints
}

TEST_F(OverlayOnFake, AWithheldFrameCallbackHoldsThatSurfaceOnly) {
    configure(0, 640, 480);
    configure(1, 640, 480);
    EXPECT_EQ(seen(0), (std::pair<int, size_t>{1, 1}));
    EXPECT_EQ(seen(1), (std::pair<int, size_t>{1, 1}));
    // Input asks for frames: nothing is painted while the callbacks are out.
    for (int i = 0; i < 3; ++i) {
        state_->needs_redraw = true;
        state_->redraw();
    }
    ASSERT_TRUE(conn_->roundtrip());
    EXPECT_EQ(seen(0), (std::pair<int, size_t>{1, 1}));
    // Surface 1's callback arrives; surface 0's never does. Only surface 1 moves on,
    // and never with more than one callback in flight.
    state_->needs_redraw = true;
    answer_frames(1);
    EXPECT_EQ(seen(0), (std::pair<int, size_t>{1, 1}));
    EXPECT_EQ(seen(1).first, 2);
    EXPECT_LE(seen(1).second, 1u);
}

TEST_F(OverlayOnFake, AnOutputThatVanishesTakesOnlyItsOwnSurface) {
    configure(0, 640, 480);
    configure(1, 640, 480);
    wl_output* second = state_->overlays[1]->output;
    fake_.run([&] { wl_global_destroy(fake_.outputs_[1]); });
    ASSERT_TRUE(conn_->roundtrip());
    ASSERT_EQ(state_->overlays.size(), 1u);
    EXPECT_NE(state_->overlays[0]->output, second);
    EXPECT_FALSE(state_->exit_overlay);
    // The remaining surface is still painted.
    answer_frames(0);
    state_->needs_redraw = true;
    state_->redraw();
    ASSERT_TRUE(conn_->roundtrip());
    EXPECT_EQ(seen(0).first, 2);
}

TEST_F(OverlayOnFake, AClosedSurfaceOfOneOutputLeavesThePickRunning) {
    configure(0, 640, 480);
    configure(1, 640, 480);
    fake_.run([&] { zwlr_layer_surface_v1_send_closed(fake_.layers[1]); });
    ASSERT_TRUE(conn_->roundtrip());
    EXPECT_EQ(state_->overlays.size(), 1u);
    EXPECT_FALSE(state_->exit_overlay);
    fake_.run([&] { zwlr_layer_surface_v1_send_closed(fake_.layers[0]); });
    ASSERT_TRUE(conn_->roundtrip());
    EXPECT_TRUE(state_->overlays.empty());
    EXPECT_TRUE(state_->exit_overlay);
}

// A compositor that names the scale (wl_surface version 6) sets the picker's.
TEST_F(OverlayOnFake, APreferredScaleBecomesThePickersScale) {
    configure(0, 640, 480);
    wl_surface* surface = state_->overlays[0]->role.surface;
    state_->surface_preferred_scale(surface, 2);
    EXPECT_EQ(state_->surface_scale, 2.0);
    EXPECT_EQ(state_->overlay_app->scale, 2.0);
    state_->surface_preferred_scale(surface, 0);  // no scale below 1
    EXPECT_EQ(state_->surface_scale, 1.0);
}

// A connection to a stand-in with the state bound and the outputs described.
struct Session {
    explicit Session(Script script) : fake(script), conn(connect(fake)) {
        auto s = conn.bind_state();
        EXPECT_TRUE(s);
        if (s) state = std::move(*s);
        EXPECT_TRUE(state && conn.wait_for_outputs(*state));
    }
    ~Session() { state.reset(); }
    // Events handled in the first roundtrip; the requests they made arrive with the second.
    void sync() {
        EXPECT_TRUE(conn.roundtrip());
        EXPECT_TRUE(conn.roundtrip());
    }
    FakeCompositor fake;
    Connection conn;
    std::unique_ptr<ZoltWaylandState> state;
};

// Old Hyprland gives the first Enters of an overlay in layout coordinates: the
// tile's origin is added, and an Enter that lands off the surface is a phantom.
// A picker whose tiles have the stand-in's mode size (640 x 480), each a color of its own.
core::overlay::OverlayApp full_size_picker(const ZoltWaylandState& state) {
    core::capture::PhysicalCanvas canvas;
    uint32_t color = 0x336699;
    for (const auto& m : state.collect_output_meta()) {
        core::capture::MonitorTile t;
        t.x = 640 * static_cast<int32_t>(canvas.tiles.size());
        t.width = 640;
        t.height = 480;
        t.pixels.assign(size_t{640} * 480, color);
        t.output = m.output;
        t.logical_width = 640;
        t.logical_height = 480;
        canvas.tiles.push_back(std::move(t));
        color = 0xCC5500;
    }
    return core::overlay::OverlayApp::create(std::move(canvas), core::config::Config{}, nullptr, nullptr,
                                             "COMPOSITOR: TEST", 1.0);
}

// Each output announcing a packed Xrgb8888 screencopy buffer of 640 x 480.
std::vector<std::pair<wl_output*, core::capture::wlr::BufferInfo>> announced_640(
    const std::vector<wl_output*>& outputs) {
    std::vector<std::pair<wl_output*, core::capture::wlr::BufferInfo>> announced;
    for (wl_output* o : outputs) announced.push_back({o, {640, 480, 640 * 4, WL_SHM_FORMAT_XRGB8888}});
    return announced;
}

// What a launch does while the compositor copies, when no copy then comes:
// the pool made ready with a buffer of every output's size, none of them
// standing in for a first frame.
bool prepare_like_a_launch(ZoltWaylandState& st) {
    std::vector<wl_output*> outputs;
    for (const auto& m : st.collect_output_meta()) outputs.push_back(m.output);
    const auto targets = st.prefill_targets(announced_640(outputs));
    st.keep_prefilled({});
    return st.prepared_pool && std::count(targets.begin(), targets.end(), nullptr) == 0;
}

// The state of a one-shot pick before its launch: outputs described, nothing opened.
class FakeCompositorAhead : public testing::Test {
  protected:
    void SetUp() override {
        auto bound = conn.bind_state();
        ASSERT_TRUE(bound);
        state = std::move(*bound);
        ASSERT_TRUE(conn.wait_for_outputs(*state));
    }
    FakeCompositor fake{Script{}};
    Connection conn = connect(fake);
    std::unique_ptr<ZoltWaylandState> state;
};

// A one-shot pick makes its surfaces and its pool while the screen is being
// captured: the compositor configures them meanwhile, yet nothing may appear
// before the capture exists; then every configured surface shows its first
// frame from the pool made ready ahead, without the pool growing.
TEST_F(FakeCompositorAhead, SurfacesWaitForThePickerThenAllPaintFromThePreparedPool) {
    auto& st = *state;
    test::StderrCapture quiet;
    ASSERT_EQ(st.create_overlay_surfaces().value_or(0), 2u);
    ASSERT_TRUE(prepare_like_a_launch(st));
    ASSERT_TRUE(conn.roundtrip());
    fake.run([&] {
        ASSERT_EQ(fake.layers.size(), 2u);
        for (auto* layer : fake.layers) zwlr_layer_surface_v1_send_configure(layer, fake.serial++, 640, 480);
    });
    ASSERT_TRUE(conn.roundtrip());
    ASSERT_TRUE(conn.roundtrip());
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(st.overlays[i]->width, 640u);
        fake.run([&] { EXPECT_EQ(fake.surfaces[i].commits_with_buffer, 0); });
    }
    ASSERT_TRUE(st.prepared_pool);
    const ShmPool* prepared = st.prepared_pool.get();
    const size_t prepared_size = prepared->size();
    EXPECT_GE(prepared_size, size_t{2} * 640 * 480 * 4);

    ASSERT_EQ(st.open_overlays(full_size_picker(st)).value_or(0), 2u);
    quiet.stop();
    ASSERT_TRUE(conn.roundtrip());
    EXPECT_EQ(st.pool.get(), prepared);
    EXPECT_FALSE(st.prepared_pool);
    EXPECT_EQ(st.pool->size(), prepared_size);
    for (size_t i = 0; i < 2; ++i) fake.run([&] { EXPECT_EQ(fake.surfaces[i].commits_with_buffer, 1); });
    // The buffers hold the captured pixels: each output its own tile.
    ASSERT_EQ(st.overlays[1]->buffers.size(), 1u);
    EXPECT_EQ(st.overlays[1]->buffers.back()->words()[0] & 0xFFFFFF, 0xCC5500u);
}

// A prepared pool sized for other tiles than the capture gave is not used.
TEST_F(FakeCompositorAhead, APoolPreparedForOtherSizesGivesWayToAFreshOne) {
    auto& st = *state;
    ASSERT_TRUE(prepare_like_a_launch(st));
    const ShmPool* prepared = st.prepared_pool.get();
    test::StderrCapture quiet;
    ASSERT_EQ(st.open_overlays(picker(st)).value_or(0), 2u);
    quiet.stop();
    ASSERT_TRUE(st.pool);
    EXPECT_NE(st.pool.get(), prepared);
    EXPECT_FALSE(st.prepared_pool);
    EXPECT_EQ(st.pool->initial_size(), 48u);  // 4 x 3 tiles
}

// A picker like full_size_picker's whose clock stands still: two of them paint alike.
core::overlay::OverlayApp still_picker(const ZoltWaylandState& state) {
    auto app = full_size_picker(state);
    const auto t0 = std::chrono::steady_clock::now();
    auto still = core::overlay::OverlayApp::create(std::move(app.canvas), core::config::Config{}, nullptr,
                                                   nullptr, "COMPOSITOR: TEST", 1.0, [t0] { return t0; });
    // An aim point: the first frame has a magnifier to paint.
    still.cursor = {200.0, 150.0};
    return still;
}

// The slots a capture fills stand in for the compositor's copy: each gets its
// output's tile, as a screencopy of that output would write it.
std::vector<SlotRef> prefill_like_a_capture(ZoltWaylandState& st, const core::overlay::OverlayApp& app) {
    std::vector<wl_output*> outputs;
    for (const auto& t : app.canvas.tiles) outputs.push_back(t.output);
    const auto targets = st.prefill_targets(announced_640(outputs));
    std::vector<SlotRef> slots;
    for (size_t i = 0; i < targets.size(); ++i) {
        EXPECT_NE(targets[i], nullptr);
        for (const auto& [output, slot] : st.prefilled) {
            if (output != app.canvas.tiles[i].output) continue;
            EXPECT_EQ(slot->buffer.get(), targets[i]);
            const auto words = app.canvas.tiles[i].words();
            std::copy(words.begin(), words.end(), slot->words().begin());
            slots.push_back(slot);
        }
    }
    return slots;
}

// Surfaces made, and the capture's slots filled, before the picker exists.
class FakeCompositorPrefill : public FakeCompositorAhead {
  protected:
    void SetUp() override {
        FakeCompositorAhead::SetUp();
        ASSERT_EQ(state->create_overlay_surfaces().value_or(0), 2u);
        app.emplace(still_picker(*state));
        slots = prefill_like_a_capture(*state, *app);
        ASSERT_EQ(slots.size(), 2u);
    }
    // The compositor configures both surfaces; then the picker opens.
    void configure_and_open() {
        ASSERT_TRUE(conn.roundtrip());
        fake.run([&] {
            for (auto* layer : fake.layers)
                zwlr_layer_surface_v1_send_configure(layer, fake.serial++, 640, 480);
        });
        ASSERT_TRUE(conn.roundtrip());
        ASSERT_EQ(state->open_overlays(std::move(*app)).value_or(0), 2u);
        ASSERT_TRUE(conn.roundtrip());
    }
    test::StderrCapture quiet;
    std::optional<core::overlay::OverlayApp> app;
    std::vector<SlotRef> slots;
};

// The slot the capture filled is the first frame itself: the picker paints only
// its own parts into it, and the picture is the one a frame painted from
// scratch shows, word for word.
TEST_F(FakeCompositorPrefill, AFilledSlotIsTheFirstFrameWithThePicturePaintedFromScratch) {
    auto& st = *state;
    st.keep_prefilled({app->canvas.tiles[0].output, app->canvas.tiles[1].output});
    ASSERT_TRUE(st.prepared_pool);
    const size_t pool_size = st.prepared_pool->size();
    // The reference: the same picker's frame painted into a blank buffer.
    auto ref_app = still_picker(st);
    std::vector<std::vector<uint32_t>> ref(2, std::vector<uint32_t>(size_t{640} * 480, 0));
    for (size_t i = 0; i < 2; ++i) {
        ref_app.canvas.active = i;
        ref_app.tile_size = {640, 480};
        (void)ref_app.render(ref[i], 640, 480);
    }
    configure_and_open();
    quiet.stop();
    EXPECT_EQ(st.pool->size(), pool_size);
    EXPECT_TRUE(st.prefilled.empty());
    for (size_t i = 0; i < 2; ++i) {
        fake.run([&] { EXPECT_EQ(fake.surfaces[i].commits_with_buffer, 1); });
        ASSERT_EQ(st.overlays[i]->buffers.size(), 1u);
        const SlotRef& shown = st.overlays[i]->buffers.front();
        const size_t t = *st.tile_for(st.overlays[i]->output);
        EXPECT_EQ(shown.get(), slots[t].get());
        const auto words = shown->words();
        EXPECT_TRUE(std::equal(words.begin(), words.end(), ref[t].begin())) << "output " << i;
        // The picker drew on it: the magnifier is there.
        EXPECT_FALSE(std::equal(words.begin(), words.end(), st.overlay_app->canvas.tiles[t].words().begin()));
    }
}

// A slot whose copy did not come is not shown: the first frame is painted whole.
TEST_F(FakeCompositorPrefill, ASlotTheCaptureDidNotFillIsNeverShown) {
    auto& st = *state;
    // Only the first output's copy came; the other slot holds something else.
    std::fill(slots[1]->words().begin(), slots[1]->words().end(), 0x00FF00FFu);
    st.keep_prefilled({app->canvas.tiles[0].output});
    configure_and_open();
    quiet.stop();
    for (size_t i = 0; i < 2; ++i) {
        const size_t t = *st.tile_for(st.overlays[i]->output);
        const SlotRef& shown = st.overlays[i]->buffers.front();
        if (t == 0) EXPECT_EQ(shown.get(), slots[0].get());
        // The unfilled slot may be taken again, but then painted in full.
        EXPECT_EQ(std::count(shown->words().begin(), shown->words().end(), 0x00FF00FFu), 0) << "tile " << t;
    }
}

// A daemon keeps the last overlay's pool a moment: the next launch paints into
// the same memory without the pool growing; once the moment is over, the
// memory goes back to the system.
TEST_F(FakeCompositorAhead, AKeptPoolServesTheNextLaunchThenGoesBack) {
    auto& st = *state;
    test::StderrCapture quiet;
    const auto now = std::chrono::steady_clock::now();
    for (int launch = 0; launch < 3; ++launch) {
        ASSERT_TRUE(prepare_like_a_launch(st));
        const ShmPool* prepared = st.prepared_pool.get();
        const size_t size = prepared->size();
        ASSERT_EQ(st.open_overlays(full_size_picker(st)).value_or(0), 2u);
        ASSERT_TRUE(conn.roundtrip());
        fake.run([&] {
            ASSERT_GE(fake.layers.size(), 2u);
            for (size_t k = fake.layers.size() - 2; k < fake.layers.size(); ++k)
                zwlr_layer_surface_v1_send_configure(fake.layers[k], fake.serial++, 640, 480);
        });
        ASSERT_TRUE(conn.roundtrip());
        ASSERT_TRUE(conn.roundtrip());
        EXPECT_EQ(st.pool.get(), prepared);
        EXPECT_EQ(st.pool->size(), size) << "launch " << launch;
        const size_t slots = st.pool->slot_count();
        st.teardown_overlays(now + std::chrono::seconds(3));
        ASSERT_TRUE(st.prepared_pool);
        EXPECT_EQ(st.prepared_pool.get(), prepared);
        EXPECT_EQ(st.prepared_pool->slot_count(), slots);
        st.release_kept_pool(now + std::chrono::seconds(2));
        EXPECT_TRUE(st.prepared_pool);
    }
    st.release_kept_pool(now + std::chrono::seconds(3));
    EXPECT_FALSE(st.prepared_pool);
    EXPECT_FALSE(st.pool);
}

// A seat with a pointer, and the picker's overlays (tiles 640 logical pixels
// apart) opened and configured at 640 x 480 on both outputs.
void open_pointer_overlays(Session& s) {
    auto& st = *s.state;
    st.input_enabled = true;
    st.take_capabilities(st.seat_state.seats.at(0).seat.get(), WL_SEAT_CAPABILITY_POINTER);
    ASSERT_TRUE(st.open_overlays(picker(st, 640)));
    s.sync();
    s.fake.run([&] {
        for (auto* l : s.fake.layers) zwlr_layer_surface_v1_send_configure(l, s.fake.serial++, 640, 480);
    });
    s.sync();
}

// Commits with a buffer and outstanding frame callbacks of a client surface.
std::pair<int, size_t> seen(Session& s, wl_surface* surface) {
    std::pair<int, size_t> r{-1, 0};
    s.fake.run([&] {
        if (auto* rec = s.fake.surface(s.fake.object(surface)))
            r = {rec->commits_with_buffer, rec->frames.size()};
    });
    return r;
}

// Answers every outstanding frame callback of every surface.
void answer_all_frames(Session& s) {
    s.fake.run([&] {
        for (auto& rec : s.fake.surfaces) {
            for (auto* cb : rec.frames) {
                wl_callback_send_done(cb, 0);
                wl_resource_destroy(cb);
            }
            rec.frames.clear();
        }
    });
    s.sync();
}

// Right after the overlay maps, both surfaces wait for the frame callbacks of
// their first paint. The surface the pointer enters shows the picker at once,
// without waiting for its callback.
TEST(FakeCompositorEnter, TheEnteredSurfaceIsPaintedThoughItsFrameIsOutstanding) {
    test::ScopedEnv sig("HYPRLAND_INSTANCE_SIGNATURE");
    sig.unset();
    test::StderrCapture quiet;
    Session s({.seat_version = 7});
    ASSERT_TRUE(s.state);
    auto& st = *s.state;
    ASSERT_NO_FATAL_FAILURE(open_pointer_overlays(s));
    wl_surface* first = st.overlays[0]->role.surface;
    ASSERT_EQ(seen(s, first), (std::pair<int, size_t>{1, 1}));
    s.fake.run([&] {
        ASSERT_EQ(s.fake.pointers.size(), 1u);
        wl_pointer_send_enter(s.fake.pointers[0], s.fake.serial++, s.fake.object(first),
                              wl_fixed_from_double(100), wl_fixed_from_double(100));
        wl_pointer_send_frame(s.fake.pointers[0]);
    });
    s.sync();
    quiet.stop();
    EXPECT_EQ(st.pointer_focus, st.overlays[0]->output);
    // Painted by the Enter; the old callback gave way to the new one.
    EXPECT_EQ(seen(s, first).first, 2);
    EXPECT_TRUE(st.overlays[0]->frame_pending);
}

// A seat without a pointer (a compositor before its first input device): the
// overlay shows its first frames and then stays still, as nothing changes.
TEST(FakeCompositorNoPointer, TheOverlayPaintsOnlyWhileSomethingChanges) {
    test::StderrCapture quiet;
    Session s({.seat_version = 7, .seat_pointer = false});
    ASSERT_TRUE(s.state);
    auto& st = *s.state;
    st.input_enabled = true;
    // The shipped configuration: the help panel is shown.
    ASSERT_TRUE(st.open_overlays(picker(st, 0, core::config::DEFAULT_INSTANCE().clone())));
    s.sync();
    s.fake.run([&] {
        for (auto* l : s.fake.layers) zwlr_layer_surface_v1_send_configure(l, s.fake.serial++, 640, 480);
    });
    s.sync();
    ASSERT_FALSE(st.pointer);
    ASSERT_TRUE(st.overlay_app->config.hud.show);
    // The compositor answers every frame callback at once, as a real one at
    // its refresh rate would, 30 times.
    for (int i = 0; i < 30; ++i) answer_all_frames(s);
    quiet.stop();
    for (const auto& ov : st.overlays) {
        const auto [commits, outstanding] = seen(s, ov->role.surface);
        EXPECT_GE(commits, 1);
        EXPECT_LE(commits, 2);
        (void)outstanding;
    }
    EXPECT_FALSE(st.needs_redraw);
}

TEST(FakeCompositorEnter, TheLegacyCorrectionFollowsTheHyprlandVersion) {
    struct Case {
        const char* reply;  // nullptr: no Hyprland
        double x, y;        // the Enter on the second output's surface (origin 640, 0)
        bool phantom;
        std::pair<double, double> pointer;  // in the 4 x 3 tile, when not a phantom
    };
    const Case cases[] = {
        {"Hyprland 0.56.1 built from branch", 100, 100, true, {}},
        {"Hyprland 0.56.1 built from branch", -600, 100, false, {40 * 4 / 640.0, 100 * 3 / 480.0}},
        {"Hyprland 0.57.0", 100, 100, false, {100 * 4 / 640.0, 100 * 3 / 480.0}},
        {"Hyprland 0.57.0", -600, 100, false, {0, 100 * 3 / 480.0}},
        {nullptr, 100, 100, false, {100 * 4 / 640.0, 100 * 3 / 480.0}},
    };
    const auto dir = std::filesystem::temp_directory_path() / ("zolt-enter-" + std::to_string(::getpid()));
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << (c.reply ? c.reply : "no Hyprland") << " at " << c.x << "," << c.y);
        std::filesystem::remove_all(dir);
        test::ScopedEnv sig("HYPRLAND_INSTANCE_SIGNATURE", "zolt_test");
        test::ScopedEnv rt("XDG_RUNTIME_DIR", dir.string());
        if (!c.reply) sig.unset();
        std::optional<test::FakeHyprland> hypr;
        if (c.reply) hypr.emplace(dir / "hypr/zolt_test/.socket.sock", c.reply);
        test::StderrCapture quiet;
        Session s({.seat_version = 7});
        ASSERT_TRUE(s.state);
        auto& st = *s.state;
        ASSERT_NO_FATAL_FAILURE(open_pointer_overlays(s));
        quiet.stop();
        ASSERT_EQ(st.overlays.size(), 2u);
        const size_t second = *st.tile_for(st.overlays[1]->output) == 1 ? 1 : 0;
        ASSERT_EQ(st.overlay_app->canvas.tiles[*st.tile_for(st.overlays[second]->output)].x, 640);
        s.fake.run([&] {
            ASSERT_EQ(s.fake.pointers.size(), 1u);
            wl_pointer_send_enter(s.fake.pointers[0], s.fake.serial++,
                                  s.fake.object(st.overlays[second]->role.surface), wl_fixed_from_double(c.x),
                                  wl_fixed_from_double(c.y));
            wl_pointer_send_frame(s.fake.pointers[0]);
        });
        s.sync();
        EXPECT_EQ(st.enters_in_batch, 1u);
        EXPECT_EQ(st.phantom_enters_in_batch, c.phantom ? 1u : 0u);
        if (c.phantom) {
            EXPECT_FALSE(st.pointer_focus);
            EXPECT_FALSE(st.overlay_app->pointer);
        } else {
            EXPECT_EQ(st.pointer_focus, st.overlays[second]->output);
            EXPECT_EQ(st.overlay_app->canvas.active, 1u);
            EXPECT_EQ(st.overlay_app->pointer, c.pointer);
        }
        if (hypr) {
            EXPECT_EQ(hypr->request_, "version");
        }
    }
    std::filesystem::remove_all(dir);
}

// A version 8 pointer reports wheel steps as axis_value120 instead of
// axis_discrete; turning the wheel down must widen the aperture as on older seats.
TEST(FakeCompositorWheel, AVersion8PointerTurnsTheWheelLikeAnOlderOne) {
    const auto version = std::min<uint32_t>(8, static_cast<uint32_t>(wl_seat_interface.version));
    if (version < 8) ZOLT_SKIP_WITHOUT_PACKAGE("libwayland-dev (1.21 or later)", "wl_seat version 8");
    test::ScopedEnv sig("HYPRLAND_INSTANCE_SIGNATURE");
    sig.unset();
    test::StderrCapture quiet;
    Session s({.seat_version = version});
    ASSERT_TRUE(s.state);
    auto& st = *s.state;
    ASSERT_NO_FATAL_FAILURE(open_pointer_overlays(s));
    auto& magnifier = st.overlay_app->config.magnifier;
    magnifier.size = 161;
    magnifier.aperture = 9;
    s.fake.run([&] {
        ASSERT_EQ(s.fake.pointers.size(), 1u);
        ASSERT_EQ(wl_resource_get_version(s.fake.pointers[0]), 8);
        wl_pointer_send_enter(s.fake.pointers[0], s.fake.serial++,
                              s.fake.object(st.overlays[0]->role.surface), wl_fixed_from_double(100),
                              wl_fixed_from_double(100));
        wl_pointer_send_frame(s.fake.pointers[0]);
        wl_pointer_send_axis_value120(s.fake.pointers[0], WL_POINTER_AXIS_VERTICAL_SCROLL, 120);
        wl_pointer_send_frame(s.fake.pointers[0]);
    });
    s.sync();
    quiet.stop();
    ASSERT_TRUE(st.overlay_app);
    EXPECT_GT(st.overlay_app->config.magnifier.aperture, 9u);
}

// A click that ends the pick without animation: the wheel turn, motion and
// clicks the compositor queued behind it reach no picker.
TEST(FakeCompositorInput, NothingQueuedBehindTheFinishingClickReachesThePicker) {
    test::ScopedEnv sig("HYPRLAND_INSTANCE_SIGNATURE");
    sig.unset();
    test::StderrCapture quiet;
    Session s({.seat_version = 7});
    ASSERT_TRUE(s.state);
    auto& st = *s.state;
    ASSERT_NO_FATAL_FAILURE(open_pointer_overlays(s));
    st.overlay_app->config.physics.blink_effect = "none";
    auto& magnifier = st.overlay_app->config.magnifier;
    magnifier.size = 161;
    magnifier.aperture = 9;
    s.fake.run([&] {
        ASSERT_EQ(s.fake.pointers.size(), 1u);
        auto* p = s.fake.pointers[0];
        auto press = [&](uint32_t button, uint32_t state) {
            wl_pointer_send_button(p, s.fake.serial++, 0, button, state);
            wl_pointer_send_frame(p);
        };
        wl_pointer_send_enter(p, s.fake.serial++, s.fake.object(st.overlays[0]->role.surface),
                              wl_fixed_from_double(160), wl_fixed_from_double(160));
        wl_pointer_send_frame(p);
        press(BTN_LEFT, WL_POINTER_BUTTON_STATE_PRESSED);
        press(BTN_LEFT, WL_POINTER_BUTTON_STATE_RELEASED);
        wl_pointer_send_axis(p, 0, WL_POINTER_AXIS_VERTICAL_SCROLL, wl_fixed_from_int(10));
        wl_pointer_send_frame(p);
        wl_pointer_send_motion(p, 0, wl_fixed_from_double(480), wl_fixed_from_double(320));
        wl_pointer_send_frame(p);
        press(BTN_LEFT, WL_POINTER_BUTTON_STATE_PRESSED);
        press(BTN_RIGHT, WL_POINTER_BUTTON_STATE_PRESSED);
    });
    s.sync();
    quiet.stop();
    ASSERT_TRUE(st.overlay_app);
    const auto& app = *st.overlay_app;
    EXPECT_TRUE(app.finished);
    EXPECT_TRUE(st.exit_overlay);
    ASSERT_EQ(app.picks.size(), 1u);
    EXPECT_EQ(app.picks[0].x, 1);  // 160 of 640 logical pixels on a 4-pixel tile
    EXPECT_EQ(app.cursor, (std::pair<double, double>{1.0, 1.0}));
    EXPECT_EQ(app.config.magnifier.aperture, 9u);  // the wheel turn would have widened it
}

// Without a layer shell the overlay is a fullscreen window per output; the
// first configure hands the tray's pending activation token to the compositor.
TEST(FakeCompositorFallback, TheFirstConfigureActivatesWithThePendingTokenOnce) {
    Session s({.wm_base_version = static_cast<uint32_t>(xdg_wm_base_interface.version),
               .layer_shell = false,
               .activation = true});
    ASSERT_TRUE(s.state);
    auto& st = *s.state;
    ASSERT_FALSE(st.layer_shell);
    ASSERT_TRUE(st.xdg_activation);
    core::capture::portal::LAST_ACTIVATION_TOKEN.store("tray-token-42");
    test::StderrCapture quiet;
    ASSERT_EQ(st.open_overlays(picker(st)).value_or(0), 2u);
    s.sync();
    quiet.stop();
    size_t toplevels = 0;
    s.fake.run([&] { toplevels = s.fake.toplevels.size(); });
    ASSERT_EQ(toplevels, 2u);
    s.fake.run([&] { s.fake.configure_toplevel(0, 640, 480); });
    s.sync();
    std::vector<std::pair<std::string, uint32_t>> seen;
    s.fake.run([&] { seen = s.fake.activations; });
    const uint32_t first = wl_proxy_get_id(reinterpret_cast<wl_proxy*>(st.overlays[0]->role.surface));
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, uint32_t>>{{"tray-token-42", first}}));
    EXPECT_EQ(core::capture::portal::LAST_ACTIVATION_TOKEN.read(), std::nullopt);
    // The second window's first configure finds no token.
    s.fake.run([&] { s.fake.configure_toplevel(1, 640, 480); });
    s.sync();
    s.fake.run([&] { seen = s.fake.activations; });
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(st.overlays[1]->width, 640u);
}

// Answers the frame callbacks of the stand-in's record of `surface`.
void answer_frames(Session& s, wl_surface* surface) {
    s.fake.run([&] {
        SurfaceRec* rec = s.fake.surface(s.fake.object(surface));
        ASSERT_NE(rec, nullptr);
        for (auto* cb : rec->frames) {
            wl_callback_send_done(cb, 0);
            wl_resource_destroy(cb);
        }
        rec->frames.clear();
    });
    s.sync();
}

int commits(Session& s, wl_surface* surface) {
    int n = -1;
    s.fake.run([&] {
        if (SurfaceRec* rec = s.fake.surface(s.fake.object(surface))) n = rec->commits_with_buffer;
    });
    return n;
}

// A compositor may read a buffer long after the surface moved on to newer
// ones: until it releases the buffer, the pool hands out other memory; once
// it has, the pool reuses the buffer instead of growing.
TEST(FakeCompositorPool, ABufferTheCompositorStillHoldsIsNeverHandedOutAgain) {
    Session s({.hold_buffers = true});
    ASSERT_TRUE(s.state);
    auto& st = *s.state;
    test::StderrCapture quiet;
    ASSERT_EQ(st.open_overlays(picker(st)).value_or(0), 2u);
    s.sync();
    s.fake.run([&] {
        for (auto* l : s.fake.layers) zwlr_layer_surface_v1_send_configure(l, s.fake.serial++, 640, 480);
    });
    s.sync();
    wl_surface* first = st.overlays[0]->role.surface;
    // More frames than the surface keeps buffers of: the oldest ones are the
    // surface's no longer, but still the compositor's.
    for (int i = 0; i < 5; ++i) {
        st.needs_redraw = true;
        answer_frames(s, first);
    }
    quiet.stop();
    EXPECT_EQ(commits(s, first), 6);
    size_t held = 0;
    s.fake.run([&] {
        EXPECT_EQ(s.fake.attached_while_held, 0);
        held = s.fake.held.size();
    });
    EXPECT_EQ(held, 7u);  // six frames of the first surface, one of the second
    EXPECT_EQ(st.pool->slot_count(), 7u);

    s.fake.run([&] {
        for (auto* b : s.fake.held) wl_buffer_send_release(b);
        s.fake.held.clear();
    });
    s.sync();
    st.needs_redraw = true;
    answer_frames(s, first);
    EXPECT_EQ(commits(s, first), 7);
    EXPECT_EQ(st.pool->slot_count(), 7u);
}

// A stand-in that is no Hyprland, with a seat whose pointer the state has
// taken as it does for a seat with a pointer.
struct NoHyprland {
    NoHyprland() { env.unset(); }
    test::ScopedEnv env{"HYPRLAND_INSTANCE_SIGNATURE"};
};
struct PointerSession : NoHyprland, Session {
    PointerSession() : Session({.seat_version = 7}) {
        if (!state) return;
        state->input_enabled = true;
        state->take_capabilities(state->seat_state.seats.at(0).seat.get(), WL_SEAT_CAPABILITY_POINTER);
        sync();
    }
};

// The click that closes the About window drops the rest of its pointer frame;
// the frame's end lifts that, so the overlay opened later gets its input.
TEST(FakeCompositorAbout, InputAfterAClickClosedTheAboutWindowReachesTheOverlay) {
    PointerSession s;
    ASSERT_TRUE(s.state);
    auto& st = *s.state;
    test::StderrCapture quiet;
    ASSERT_TRUE(st.open_about(std::unexpected(Error("no capture")), nullptr).value_or(false));
    s.sync();
    wl_surface* card = st.about->role.surface;
    s.fake.run([&] {
        ASSERT_EQ(s.fake.pointers.size(), 1u);
        wl_resource* p = s.fake.pointers[0];
        wl_pointer_send_enter(p, s.fake.serial++, s.fake.object(card), wl_fixed_from_int(5),
                              wl_fixed_from_int(5));
        wl_pointer_send_frame(p);
        wl_pointer_send_button(p, s.fake.serial++, 0, BTN_LEFT, WL_POINTER_BUTTON_STATE_PRESSED);
        wl_pointer_send_frame(p);
    });
    s.sync();
    ASSERT_FALSE(st.about);

    ASSERT_EQ(st.open_overlays(picker(st, 640)).value_or(0), 2u);
    s.sync();
    s.fake.run([&] {
        for (auto* l : s.fake.layers) zwlr_layer_surface_v1_send_configure(l, s.fake.serial++, 640, 480);
    });
    s.sync();
    s.fake.run([&] {
        wl_resource* p = s.fake.pointers[0];
        wl_pointer_send_enter(p, s.fake.serial++, s.fake.object(st.overlays[0]->role.surface),
                              wl_fixed_from_int(100), wl_fixed_from_int(100));
        wl_pointer_send_frame(p);
        wl_pointer_send_motion(p, 0, wl_fixed_from_int(320), wl_fixed_from_int(240));
        wl_pointer_send_frame(p);
        wl_pointer_send_button(p, s.fake.serial++, 0, BTN_LEFT, WL_POINTER_BUTTON_STATE_PRESSED);
        wl_pointer_send_frame(p);
    });
    s.sync();
    quiet.stop();
    ASSERT_TRUE(st.overlay_app);
    // The motion moved the aim to the middle of the 4 x 3 tile, and the click picked there.
    EXPECT_EQ(st.overlay_app->pointer, (std::pair<double, double>{2.0, 1.5}));
    ASSERT_EQ(st.overlay_app->picks.size(), 1u);
}

// The compositor may configure one output's surface only after the pointer
// entered another: that surface still gets its own frozen screen.
TEST(FakeCompositorLateConfigure, ASurfaceConfiguredAfterThePointerEnteredAnotherShowsItsScreen) {
    PointerSession s;
    ASSERT_TRUE(s.state);
    auto& st = *s.state;
    test::StderrCapture quiet;
    ASSERT_EQ(st.open_overlays(full_size_picker(st)).value_or(0), 2u);
    s.sync();
    auto configure = [&](size_t i) {
        s.fake.run([&] {
            zwlr_layer_surface_v1_send_configure(s.fake.object(st.overlays[i]->role.layer), s.fake.serial++,
                                                 640, 480);
        });
        s.sync();
    };
    configure(0);
    s.fake.run([&] {
        wl_pointer_send_enter(s.fake.pointers.at(0), s.fake.serial++,
                              s.fake.object(st.overlays[0]->role.surface), wl_fixed_from_int(100),
                              wl_fixed_from_int(100));
        wl_pointer_send_frame(s.fake.pointers.at(0));
    });
    s.sync();
    ASSERT_EQ(st.pointer_focus, st.overlays[0]->output);
    configure(1);
    quiet.stop();
    EXPECT_EQ(commits(s, st.overlays[1]->role.surface), 1);
    ASSERT_EQ(st.overlays[1]->buffers.size(), 1u);
    const auto& tile = st.overlay_app->canvas.tiles.at(*st.tile_for(st.overlays[1]->output));
    EXPECT_EQ(st.overlays[1]->buffers.back()->words()[0] & 0xFFFFFF, tile.pixels[0]);
}

}  // namespace
}  // namespace zolt::connectors::wayland
