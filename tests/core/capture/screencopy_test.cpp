// wlr::capture_output against a compositor stand-in running in this process:
// each case scripts how the compositor answers (buffer description, failure,
// silence, the copy) and checks the capture's result, its log and what it sent.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <wayland-client.h>
#include <wayland-server.h>
#include <wlr-screencopy-unstable-v1-server-protocol.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "connectors/wayland/state.hpp"
#include "core/capture/wlr.hpp"

namespace {

using namespace zolt::core::capture;
using testing::HasSubstr;

// Describe depends on the request: capture_output answers it with the buffer event, copy with
// flags and a later ready. Silent sends nothing, so the client can only leave by its own timeout.
enum class Answer { Describe, Fail, Silent };

struct Script {
    Answer on_capture = Answer::Describe;
    Answer on_copy = Answer::Describe;  // Describe = fill and send ready
    uint32_t format = WL_SHM_FORMAT_XRGB8888;
    uint32_t width = 4, height = 2, stride = 16;
    std::chrono::milliseconds ready_delay{0};
};

// What the stand-in saw.
struct Seen {
    std::atomic<int> captures{0};
    std::atomic<bool> overlay_cursor{false};
    // Marks that no shared-memory buffer has been copied; 0 could not, since it is the wl_shm code
    // of Argb8888.
    std::atomic<uint32_t> buffer_format{0xFFFFFFFF};
    std::atomic<int> frames_destroyed{0};
    std::atomic<int> buffers_destroyed{0};
};

// After the constructor, the display and its resources belong to the one loop thread: request
// handlers run inside its dispatch and timers between dispatches, so they never overlap. The
// destructor takes the display back by joining that thread.
class FakeCompositor {
  public:
    explicit FakeCompositor(Script script) : script_(script) {
        display_ = wl_display_create();
        // wl_shm offers Argb8888 and Xrgb8888 by itself. Other formats have to be added before the
        // client asks for a buffer in them, or libwayland ends the connection with a protocol
        // error.
        wl_display_init_shm(display_);
        wl_display_add_shm_format(display_, WL_SHM_FORMAT_BGR888);
        wl_display_add_shm_format(display_, WL_SHM_FORMAT_XRGB2101010);
        wl_display_add_shm_format(display_, 0x12345678u);  // a code wl_shm does not define
        wl_global_create(display_, &wl_output_interface, 3, this, bind_output);
        wl_global_create(display_, &zwlr_screencopy_manager_v1_interface, 3, this, bind_manager);
        int fds[2];
        // Joins both ends inside this process. wl_client_create takes over the first; the second
        // goes to the client, whose wl_display_disconnect closes it.
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        wl_client_create(display_, fds[0]);
        client_fd_ = fds[1];
        thread_ = std::thread([this] {
            wl_event_loop* loop = wl_display_get_event_loop(display_);
            while (!stop_) {
                {
                    std::lock_guard lock(mu_);
                    run_timers();
                    // Handlers and timers only queue events. Flushing here sends the ready just
                    // queued and the answers from the previous dispatch before the loop waits
                    // again.
                    wl_display_flush_clients(display_);
                }
                // The 5 ms limit wakes the loop even when the client is quiet, so that a due ready
                // goes out and stop_ is noticed; with an unlimited wait the destructor's join
                // could hang.
                wl_event_loop_dispatch(loop, 5);
            }
        });
    }
    ~FakeCompositor() {
        stop_ = true;
        // Joining comes first: until then the loop may still be using the display. Destroying the
        // clients before the display also runs the destroy callbacks while seen is still alive.
        thread_.join();
        wl_display_destroy_clients(display_);
        wl_display_destroy(display_);
    }
    [[nodiscard]] int client_fd() const { return client_fd_; }
    Seen seen;

  private:
    static void bind_output(wl_client* c, void*, uint32_t version, uint32_t id) {
        wl_resource* r = wl_resource_create(c, &wl_output_interface, static_cast<int>(version), id);
        static const struct wl_output_interface impl = {
            .release = [](wl_client*, wl_resource* r) { wl_resource_destroy(r); }};
        wl_resource_set_implementation(r, &impl, nullptr, nullptr);
    }

    static void bind_manager(wl_client* c, void* data, uint32_t version, uint32_t id) {
        wl_resource* r =
            wl_resource_create(c, &zwlr_screencopy_manager_v1_interface, static_cast<int>(version), id);
        static const struct zwlr_screencopy_manager_v1_interface impl = {
            .capture_output = capture_output,
            .capture_output_region = nullptr,
            .destroy = [](wl_client*, wl_resource* r) { wl_resource_destroy(r); },
        };
        wl_resource_set_implementation(r, &impl, data, nullptr);
    }

    static void capture_output(wl_client* c, wl_resource* manager, uint32_t id, int32_t overlay_cursor,
                               wl_resource*) {
        auto* self = static_cast<FakeCompositor*>(wl_resource_get_user_data(manager));
        self->seen.captures++;
        self->seen.overlay_cursor = overlay_cursor != 0;
        wl_resource* frame =
            wl_resource_create(c, &zwlr_screencopy_frame_v1_interface, wl_resource_get_version(manager), id);
        static const struct zwlr_screencopy_frame_v1_interface impl = {
            .copy = copy,
            .destroy = [](wl_client*, wl_resource* r) { wl_resource_destroy(r); },
            .copy_with_damage = nullptr,
        };
        // Runs on a destroy request and also when the client disconnects. Clearing pending_ready_
        // keeps run_timers from sending ready to a freed frame, as would happen when the client
        // gives up before a late ready.
        wl_resource_set_implementation(frame, &impl, self, [](wl_resource* r) {
            auto* s = static_cast<FakeCompositor*>(wl_resource_get_user_data(r));
            s->seen.frames_destroyed++;
            s->pending_ready_ = nullptr;
        });
        const Script& sc = self->script_;
        if (sc.on_capture == Answer::Describe) {
            zwlr_screencopy_frame_v1_send_buffer(frame, sc.format, sc.width, sc.height, sc.stride);
        } else if (sc.on_capture == Answer::Fail) {
            zwlr_screencopy_frame_v1_send_failed(frame);
        }
    }

    static void copy(wl_client*, wl_resource* frame, wl_resource* buffer) {
        auto* self = static_cast<FakeCompositor*>(wl_resource_get_user_data(frame));
        wl_shm_buffer* shm = wl_shm_buffer_get(buffer);
        if (shm) {
            self->seen.buffer_format = wl_shm_buffer_get_format(shm);
            // Fill byte i of the buffer with i, so each pixel is recognisable.
            wl_shm_buffer_begin_access(shm);
            auto* bytes = static_cast<uint8_t*>(wl_shm_buffer_get_data(shm));
            // Stride times height includes the gap after each row, so a byte's value is its offset
            // in the buffer, not a count of pixel bytes; beyond 255 it would wrap.
            const std::size_t n =
                std::size_t(wl_shm_buffer_get_stride(shm)) * std::size_t(wl_shm_buffer_get_height(shm));
            for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i);
            wl_shm_buffer_end_access(shm);
        }
        static wl_listener on_destroy;  // one buffer per test
        on_destroy.notify = [](wl_listener* l, void*) {
            (void)l;
            current_->seen.buffers_destroyed++;
        };
        current_ = self;
        wl_resource_add_destroy_listener(buffer, &on_destroy);
        const Script& sc = self->script_;
        if (sc.on_copy == Answer::Fail) {
            zwlr_screencopy_frame_v1_send_failed(frame);
        } else if (sc.on_copy == Answer::Describe) {
            zwlr_screencopy_frame_v1_send_flags(frame, ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT);
            self->pending_ready_ = frame;
            self->ready_at_ = std::chrono::steady_clock::now() + sc.ready_delay;
        }
    }

    void run_timers() {
        if (pending_ready_ && std::chrono::steady_clock::now() >= ready_at_) {
            zwlr_screencopy_frame_v1_send_ready(pending_ready_, 0, 0, 0);
            pending_ready_ = nullptr;
        }
    }

    static inline FakeCompositor* current_ = nullptr;
    Script script_;
    wl_display* display_ = nullptr;
    int client_fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    // Set only between a copy request and its ready or the frame's destruction; libwayland owns
    // the resource.
    wl_resource* pending_ready_ = nullptr;
    std::chrono::steady_clock::time_point ready_at_;
};

struct Outcome {
    zolt::Result<RawCapture> result;
    std::string log;
};

Outcome capture_with(FakeCompositor& fake) {
    wl_display* d = wl_display_connect_to_fd(fake.client_fd());
    auto reg = zolt::connectors::wayland::init_registry(d, nullptr);
    auto state = zolt::connectors::wayland::ZoltWaylandState::create(d, std::move(*reg), nullptr);
    wl_display_roundtrip(d);
    auto ctx = state->wlr_context();
    const auto metas = state->collect_output_meta();
    testing::internal::CaptureStderr();
    auto result = ctx && !metas.empty() ? wlr::capture_output(*ctx, metas[0].output)
                                        : zolt::Result<RawCapture>(zolt::fail("no context"));
    std::string log = testing::internal::GetCapturedStderr();
    wl_display_roundtrip(d);  // the stand-in has handled every destroy request
    EXPECT_EQ(wl_display_get_error(d), 0) << "the capture broke the connection";
    state.reset();
    wl_display_disconnect(d);
    return {std::move(result), std::move(log)};
}

TEST(Screencopy, ConvertsTheCopiedBufferWithoutThePointer) {
    FakeCompositor fake({});
    auto out = capture_with(fake);
    ASSERT_TRUE(out.result) << out.result.error().message;
    EXPECT_EQ(out.result->width, 4u);
    EXPECT_EQ(out.result->height, 2u);
    // Pixel 0 is bytes 0,1,2,3; pixel 5 bytes 20..23 (the y-invert flag is ignored).
    EXPECT_EQ(out.result->pixels[0], 0x03020100u);
    // Row 1 starts at byte 16, so pixel 5 starts at 20, or 0x14. Gap-free Xrgb8888 words are kept
    // whole, which leaves the fourth byte, 0x17, on top.
    EXPECT_EQ(out.result->pixels[5], 0x17161514u);
    EXPECT_FALSE(fake.seen.overlay_cursor);
    EXPECT_THAT(out.log, testing::MatchesRegex(".*WLR Screencopy: [0-9]+ms \\(4x2, Xrgb8888\\)\n"));
    EXPECT_EQ(fake.seen.frames_destroyed, 1);
    EXPECT_EQ(fake.seen.buffers_destroyed, 1);
}

TEST(Screencopy, UnknownFormatKeepsTheAnnouncedFormatForTheBuffer) {
    Script s;
    s.format = 0x12345678u;
    FakeCompositor fake(s);
    auto out = capture_with(fake);
    ASSERT_TRUE(out.result) << out.result.error().message;
    EXPECT_EQ(fake.seen.buffer_format, 0x12345678u);
    EXPECT_THAT(out.log,
                HasSubstr("WLR Screencopy: unknown wl_shm format Unknown(305419896) — assuming Xrgb8888"));
    EXPECT_EQ(out.result->pixels[1], 0x060504u);  // read with the Xrgb8888 byte order, colors only
}

TEST(Screencopy, ExoticFormatWarnsAfterTheCopy) {
    Script s;
    s.format = WL_SHM_FORMAT_XRGB2101010;
    FakeCompositor fake(s);
    auto out = capture_with(fake);
    ASSERT_TRUE(out.result);
    EXPECT_EQ(fake.seen.buffer_format, static_cast<uint32_t>(WL_SHM_FORMAT_XRGB2101010));
    EXPECT_THAT(out.log, HasSubstr("Exotic pixel format detected: Xrgb2101010 — colors may be wrong."));
}

TEST(Screencopy, ThreeBytePixelsWithAGapInTheRows) {
    Script s;
    s.format = WL_SHM_FORMAT_BGR888;
    s.width = 2;
    s.height = 2;
    s.stride = 8;  // 6 bytes of pixels, 2 skipped
    FakeCompositor fake(s);
    auto out = capture_with(fake);
    ASSERT_TRUE(out.result) << out.result.error().message;
    // The first byte is red here: bytes 0, 1, 2 give 0x000102. The second row starts at byte 8, so
    // 6 and 7 appear in no pixel.
    EXPECT_EQ(out.result->pixels, (PixelWords{0x000102, 0x030405, 0x08090A, 0x0B0C0D}));
}

TEST(Screencopy, FailuresAndTimeOuts) {
    struct Case {
        const char* what;
        Script script;
        const char* message;
    };
    Script fail_init;
    fail_init.on_capture = Answer::Fail;
    Script silent;
    silent.on_capture = Answer::Silent;
    Script zero;
    zero.width = 0;
    Script rgb565;
    rgb565.format = WL_SHM_FORMAT_RGB565;
    rgb565.stride = 8;  // 2 bytes per pixel, but every such format counts as 4
    Script fail_copy;
    fail_copy.on_copy = Answer::Fail;
    Script no_ready;
    no_ready.on_copy = Answer::Silent;
    Script late;
    // Must stay longer than the capture waits for ready, or this case would succeed. The frame is
    // then destroyed with its ready still pending.
    late.ready_delay = std::chrono::milliseconds(1200);
    const std::vector<Case> cases = {
        {"failed before a description", fail_init, "WLR Screencopy failed at initialization"},
        {"no description", silent, "WLR Screencopy timeout waiting for Buffer info"},
        {"width 0", zero, "WLR Screencopy: invalid dimensions 0x2"},
        {"stride too small", rgb565, "WLR Screencopy: stride 8 too small for width 4 (Rgb565)"},
        {"failed copy", fail_copy, "WLR Screencopy failed during copy"},
        {"no ready", no_ready, "WLR Screencopy timeout waiting for Ready"},
        {"ready too late", late, "WLR Screencopy timeout waiting for Ready"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        FakeCompositor fake(tc.script);
        auto out = capture_with(fake);
        ASSERT_FALSE(out.result);
        EXPECT_EQ(out.result.error().message, tc.message);
        // Failure paths must give the frame back as well. Buffers are not counted, since several
        // cases end before copy, where the destroy listener is attached.
        EXPECT_EQ(fake.seen.frames_destroyed, 1);
    }
}

}  // namespace
