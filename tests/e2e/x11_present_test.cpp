// The X11 frame presenter on the rig's Xvfb, drawing into pixmaps read back with
// GetImage: shared memory sends only the damage, a pointer move only what
// changed since the last frame, and without shared memory a frame larger than
// the server's request size arrives whole in bands.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

#include "connectors/x11/overlay_window.hpp"
#include "connectors/x11/presenter.hpp"
#include "core/config/config.hpp"
#include "platform/x11/xcb.hpp"
#include "support/rig.hpp"

namespace zolt::test {
namespace {

using connectors::x11::FramePresenter;
using connectors::x11::PresentRect;
namespace px = platform::x11;

class X11PresentE2E : public RigTest {
  protected:
    void SetUp() override {
        RigTest::SetUp();
        int screen = 0;
        conn_.reset(xcb_connect(rig().get("DISPLAY").c_str(), &screen));
        ASSERT_EQ(xcb_connection_has_error(conn_.get()), 0);
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_.get())).data;
    }

    xcb_pixmap_t pixmap(uint16_t w, uint16_t h) {
        const xcb_pixmap_t pm = xcb_generate_id(conn_.get());
        xcb_create_pixmap(conn_.get(), screen_->root_depth, pm, screen_->root, w, h);
        return pm;
    }

    // The drawable's pixels as 0x00RRGGBB words, rows of `w`, read in bands.
    std::vector<uint32_t> read_back(xcb_drawable_t d, uint16_t w, uint16_t h) {
        std::vector<uint32_t> out;
        for (uint16_t y = 0; y < h; y += 256) {
            const uint16_t rows = std::min<uint16_t>(256, static_cast<uint16_t>(h - y));
            auto r = px::wait_for_reply<xcb_get_image_reply_t>(
                conn_.get(),
                xcb_get_image(conn_.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, d, 0, static_cast<int16_t>(y), w, rows,
                              ~0u),
                std::chrono::steady_clock::now() + std::chrono::seconds(10));
            EXPECT_TRUE(r) << (r ? "" : r.error().message);
            if (!r) return {};
            const auto* p = reinterpret_cast<const uint32_t*>(xcb_get_image_data(r->get()));
            for (size_t i = 0; i < size_t{w} * rows; ++i) out.push_back(p[i] & 0xFFFFFFu);
        }
        return out;
    }

    px::Connection conn_;
    const xcb_screen_t* screen_ = nullptr;
};

uint32_t pattern(uint32_t x, uint32_t y, uint32_t salt) {
    return ((x * 7 + y * 13 + salt) * 2654435761u) & 0xFFFFFFu;
}

TEST_F(X11PresentE2E, SharedMemorySendsOnlyTheDamage) {
    const uint16_t w = 301, h = 197;
    const xcb_pixmap_t pm = pixmap(w, h);
    auto p = FramePresenter::create(conn_.get(), pm, screen_->root_visual, screen_->root_depth);
    ASSERT_TRUE(p) << p.error().message;
    ASSERT_TRUE(p->resize(w, h));
    ASSERT_TRUE(p->uses_shm());
    auto fill = [&](uint32_t salt) {
        auto buf = p->buffer();
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) buf[size_t{y} * w + x] = pattern(x, y, salt);
    };
    fill(1);
    ASSERT_TRUE(p->present({}));  // the first frame goes whole
    EXPECT_EQ(p->bytes_presented(), uint64_t{w} * h * 4);
    fill(2);
    const std::vector<PresentRect> rects{{10, 20, 31, 41}, {250, 150, 51, 47}};
    ASSERT_TRUE(p->present(rects));
    EXPECT_EQ(p->bytes_presented(), uint64_t{w} * h * 4 + (31 * 41 + 51 * 47) * 4);

    const auto got = read_back(pm, w, h);
    ASSERT_EQ(got.size(), size_t{w} * h);
    auto in = [&](uint32_t x, uint32_t y) {
        for (const auto& r : rects)
            if (int(x) >= r.x && int(x) < r.x + r.width && int(y) >= r.y && int(y) < r.y + r.height)
                return true;
        return false;
    };
    size_t wrong = 0;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            if (got[size_t{y} * w + x] != pattern(x, y, in(x, y) ? 2 : 1)) ++wrong;
    EXPECT_EQ(wrong, 0u);

    // An exposed window gets everything again, whatever the damage says.
    p->mark_exposed();
    ASSERT_TRUE(p->present(rects));
    EXPECT_EQ(read_back(pm, w, h)[0], pattern(0, 0, 2));
    xcb_free_pixmap(conn_.get(), pm);
}

TEST_F(X11PresentE2E, APointerMoveSendsOnlyWhatChangedSinceTheLastFrame) {
    const uint16_t w = 640, h = 400;
    const xcb_pixmap_t pm = pixmap(w, h);
    auto created = FramePresenter::create(conn_.get(), pm, screen_->root_visual, screen_->root_depth);
    ASSERT_TRUE(created) << created.error().message;
    FramePresenter p = std::move(*created);
    core::capture::RawCapture capture{core::capture::PixelWords(size_t{w} * h), w, h};
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) capture.pixels[size_t{y} * w + x] = pattern(x, y, 5);
    std::ifstream in("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf", std::ios::binary);
    const auto font = std::make_shared<std::vector<uint8_t>>((std::istreambuf_iterator<char>(in)),
                                                             std::istreambuf_iterator<char>());
    auto app = core::overlay::OverlayApp::create(connectors::x11::canvas_from_capture(std::move(capture)),
                                                 core::config::DEFAULT_INSTANCE(), font, font,
                                                 "COMPOSITOR: X11", 1.0);
    app.config.hud.show = false;
    std::vector<core::overlay::DamageRect> history;
    // Shows the frame on screen is the buffer, every pixel.
    auto window_matches_buffer = [&] {
        const auto got = read_back(pm, w, h);
        const auto buf = p.buffer();
        size_t wrong = 0;
        for (size_t i = 0; i < size_t{w} * h; ++i) wrong += got[i] != (buf[i] & 0xFFFFFFu);
        return wrong;
    };
    auto frame = [&](double x, double y) {
        app.last_activity = app.now();
        app.cursor = app.pointer = std::pair{x, y};
        app.needs_redraw = true;
        const uint64_t before = p.bytes_presented();
        EXPECT_TRUE(connectors::x11::paint_and_present(app, p, history, w, h));
        return p.bytes_presented() - before;
    };
    EXPECT_EQ(frame(200, 200), uint64_t{w} * h * 4);  // the first frame goes whole
    for (int i = 0; i < 100; ++i) frame(200, 200);    // the magnifier's pop-in settles
    EXPECT_EQ(window_matches_buffer(), 0u);

    double x = 200;
    for (int i = 0; i < 12; ++i) {
        x += i % 2 ? 3.0 : -2.0;  // small moves to and fro, as a hand does
        const uint64_t sent = frame(x, 200);
        // Sending every record the queue holds was what a move cost before:
        // several frames' worth of magnifiers, each nearly the same box.
        uint64_t queued = 0;
        for (const auto& r : connectors::x11::clip_damage(history, w, h))
            queued += uint64_t(r.width) * uint64_t(r.height) * 4;
        EXPECT_GT(sent, 0u);
        EXPECT_LT(sent * 2, queued) << "move " << i;
    }
    EXPECT_EQ(window_matches_buffer(), 0u);
    // A jump leaves the old place and the new one apart; both are repaired.
    frame(480, 300);
    EXPECT_EQ(window_matches_buffer(), 0u);
    frame(480, 300);
    EXPECT_EQ(window_matches_buffer(), 0u);
    xcb_free_pixmap(conn_.get(), pm);
}

// Several damage rectangles go out as several puts from one segment; only the
// last asks for a completion, which therefore says the whole frame was read.
TEST_F(X11PresentE2E, OnlyTheLastOfSeveralPutsAsksForACompletion) {
    const uint16_t w = 120, h = 90;
    const xcb_pixmap_t pm = pixmap(w, h);
    auto p = FramePresenter::create(conn_.get(), pm, screen_->root_visual, screen_->root_depth);
    ASSERT_TRUE(p) << p.error().message;
    ASSERT_TRUE(p->resize(w, h));
    ASSERT_TRUE(p->uses_shm());
    // The sequence numbers of the completions that arrived, and of the request
    // that followed the puts.
    auto completions = [&] {
        const auto cookie = xcb_get_input_focus(conn_.get());
        EXPECT_TRUE(px::wait_for_reply<xcb_get_input_focus_reply_t>(
            conn_.get(), cookie, std::chrono::steady_clock::now() + std::chrono::seconds(10)));
        std::vector<uint16_t> seen;
        while (xcb_generic_event_t* e = xcb_poll_for_queued_event(conn_.get())) {
            if ((e->response_type & 0x7F) == p->shm_event_base()) seen.push_back(e->sequence);
            std::free(e);
        }
        return std::pair{seen, static_cast<uint16_t>(cookie.sequence)};
    };
    ASSERT_TRUE(p->present({}));
    EXPECT_EQ(completions().first.size(), 1u);
    const std::vector<PresentRect> rects{{0, 0, 10, 10}, {50, 20, 10, 10}, {100, 80, 20, 10}};
    ASSERT_TRUE(p->present(rects));
    const auto [seen, next] = completions();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], static_cast<uint16_t>(next - 1)) << "the completion belongs to the last put";
    xcb_free_pixmap(conn_.get(), pm);
}

TEST_F(X11PresentE2E, WithoutSharedMemoryA4kFrameArrivesInBands) {
    const uint16_t w = 3840, h = 2160;
    ASSERT_GT(uint64_t{w} * h * 4, uint64_t{xcb_get_maximum_request_length(conn_.get())} * 4);
    const xcb_pixmap_t pm = pixmap(w, h);
    auto p = FramePresenter::create(conn_.get(), pm, screen_->root_visual, screen_->root_depth,
                                    FramePresenter::Transport::PlainOnly);
    ASSERT_TRUE(p) << p.error().message;
    ASSERT_TRUE(p->resize(w, h));
    ASSERT_FALSE(p->uses_shm());
    auto buf = p->buffer();
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) buf[size_t{y} * w + x] = pattern(x, y, 3);
    ASSERT_TRUE(p->present({}));
    // A rectangle that is not whole rows goes through the band copy too.
    for (uint32_t y = 1000; y < 1900; ++y)
        for (uint32_t x = 17; x < 3800; ++x) buf[size_t{y} * w + x] = pattern(x, y, 4);
    ASSERT_TRUE(p->present(std::vector<PresentRect>{{17, 1000, 3783, 900}}));
    ASSERT_EQ(xcb_connection_has_error(conn_.get()), 0);
    const auto got = read_back(pm, w, h);
    ASSERT_EQ(got.size(), size_t{w} * h);
    size_t wrong = 0;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const bool changed = y >= 1000 && y < 1900 && x >= 17 && x < 3800;
            if (got[size_t{y} * w + x] != pattern(x, y, changed ? 4 : 3)) ++wrong;
        }
    EXPECT_EQ(wrong, 0u);
    xcb_free_pixmap(conn_.get(), pm);
}

TEST_F(X11PresentE2E, ADepthSixteenScreenIsRefusedClearly) {
    int screen = 0;
    px::Connection c16(xcb_connect(rig().get("DISPLAY16").c_str(), &screen));
    ASSERT_EQ(xcb_connection_has_error(c16.get()), 0);
    const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c16.get())).data;
    auto p = FramePresenter::create(c16.get(), s->root, s->root_visual, s->root_depth);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message,
              "the X screen's pixel format (depth 16, 16 bits per pixel) is not supported: the overlay needs "
              "24-bit "
              "true color stored in 32 bits per pixel");
}

}  // namespace
}  // namespace zolt::test
