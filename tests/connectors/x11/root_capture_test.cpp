/*
 * Checks how root window bytes become 0x00RRGGBB words and which errors come back for short data
 * and an unreachable display. The conversion runs on plain vectors; only the last test tries to
 * connect.
 */
#include "connectors/x11/root_capture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

using zolt::connectors::x11::capture_x11_root;
using zolt::connectors::x11::zpixmap_to_capture;

TEST(ZpixmapToCapture, ReadsBlueGreenRedPadAndDropsThePad) {
    const std::vector<uint8_t> data = {0x11, 0x22, 0x33, 0xFF, 0x01, 0x02, 0x03, 0x04, 0x99, 0x99};
    auto cap = zpixmap_to_capture(data, 2, 1);
    ASSERT_TRUE(cap);
    EXPECT_EQ(cap->pixels, (zolt::core::capture::PixelWords{0x00332211, 0x00030201}));  // surplus ignored
    EXPECT_EQ(cap->width, 2u);
    EXPECT_EQ(cap->height, 1u);
}

TEST(ZpixmapToCapture, ShortDataFailsWithTheCounts) {
    // What a 24-bit-per-pixel answer for a 1920 x 1080 root looks like.
    const std::vector<uint8_t> data(6220800);
    // At four bytes a pixel, 1920 * 1080 needs 8294400 bytes, while three bytes a pixel supply
    // 6220800.
    auto cap = zpixmap_to_capture(data, 1920, 1080);
    ASSERT_FALSE(cap);
    EXPECT_EQ(cap.error().message, "XCB get_image: short data 6220800 < 8294400 expected (1920x1080 @ 4bpp)");
}

TEST(CaptureX11Root, NoDisplayIsAConnectError) {
    const char* old = std::getenv("DISPLAY");
    // Copied before setenv, because the pointer getenv returned may not survive a change to the
    // variable.
    const std::string saved = old ? old : "";
    setenv("DISPLAY", ":9876", 1);  // nothing listens there
    auto cap = capture_x11_root();
    if (old)
        setenv("DISPLAY", saved.c_str(), 1);
    else
        unsetenv("DISPLAY");
    ASSERT_FALSE(cap);
    EXPECT_EQ(cap.error().message.rfind("XCB connect failed: ", 0), 0u) << cap.error().message;
}

}  // namespace
