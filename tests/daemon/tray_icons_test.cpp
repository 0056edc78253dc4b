// The tray icon pixmaps from the embedded images, and the icon theme folder.

#include "daemon/tray_icons.hpp"

#include <gtest/gtest.h>

#include "platform/png.hpp"

namespace zolt::daemon::tray_icons {
namespace {

using core::config::TrayIcon;

// Bit depth and color type from the PNG header.
std::pair<int, int> depth_and_type(std::span<const uint8_t> png) { return {png[24], png[25]}; }

// Pins the two source formats, which the pixmap tests build on, and checks that the white image is
// pure white with its shape held in alpha alone.
TEST(TrayIcons, EmbeddedImagesHaveTheirFormats) {
    EXPECT_EQ(depth_and_type(color_png()), std::pair(16, 6));  // RGBA, 16 bits a channel
    EXPECT_EQ(depth_and_type(white_png()), std::pair(8, 4));   // gray + alpha, 8 bits
    auto white = platform::png::decode_rgba(white_png());
    ASSERT_TRUE(white);
    bool soft_edge = false;
    for (size_t i = 0; i < white->rgba.size(); i += 4) {
        ASSERT_EQ(white->rgba[i], 255);
        ASSERT_EQ(white->rgba[i + 1], 255);
        ASSERT_EQ(white->rgba[i + 2], 255);
        // Collects over the whole image whether any alpha lies strictly between 0 and 255; a
        // hard-edged silhouette would leave this false.
        soft_edge |= white->rgba[i + 3] > 0 && white->rgba[i + 3] < 255;
    }
    EXPECT_TRUE(soft_edge);
}

TEST(TrayIcons, ColorPixmapIsTheArtworkInArgbOrder) {
    PixmapList list = pixmap_for(TrayIcon::FullColor);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].width, 64);
    EXPECT_EQ(list[0].height, 64);
    // 64 * 64 pixels of 4 bytes are 16384.
    ASSERT_EQ(list[0].argb.size(), 16384u);
    auto rgba = platform::png::decode_rgba(color_png());
    ASSERT_TRUE(rgba);
    // Every pixel: alpha first, then red, green, blue; the artwork has pixels
    // whose channels all differ, so a swapped order shows.
    size_t distinct = 0;
    // The same offset i addresses one pixel in both buffers, and only the order within its four
    // bytes differs: RGBA 10, 20, 30, 255 becomes 255, 10, 20, 30.
    for (size_t i = 0; i < rgba->rgba.size(); i += 4) {
        ASSERT_EQ(list[0].argb[i], rgba->rgba[i + 3]) << i;
        ASSERT_EQ(list[0].argb[i + 1], rgba->rgba[i]) << i;
        ASSERT_EQ(list[0].argb[i + 2], rgba->rgba[i + 1]) << i;
        ASSERT_EQ(list[0].argb[i + 3], rgba->rgba[i + 2]) << i;
        // Adds 1 for an opaque pixel whose channels would betray a swap, otherwise 0.
        distinct += rgba->rgba[i] != rgba->rgba[i + 1] && rgba->rgba[i + 1] != rgba->rgba[i + 2] &&
                    rgba->rgba[i + 3] == 255 && rgba->rgba[i + 3] != rgba->rgba[i];
    }
    // Guards the loop above, which would prove little about the order if the artwork were nearly
    // all grey.
    EXPECT_GT(distinct, 100u);
    EXPECT_EQ(list[0].argb[0], rgba->rgba[3]);  // byte 0: the top-left pixel's alpha
}

TEST(TrayIcons, MonoStylesShareTheSilhouettesAlpha) {
    PixmapList white = pixmap_for(TrayIcon::MonoWhite);
    PixmapList black = pixmap_for(TrayIcon::MonoBlack);
    ASSERT_EQ(white.size(), 1u);
    ASSERT_EQ(black.size(), 1u);
    ASSERT_EQ(black[0].argb.size(), 16384u);
    for (size_t i = 0; i < 16384; i += 4) {
        ASSERT_EQ(black[0].argb[i], white[0].argb[i]) << i;
        ASSERT_EQ(white[0].argb[i + 1], 255);
        // The black style is a dark grey of 30 in each channel, not 0.
        ASSERT_EQ(black[0].argb[i + 1], 30);
        ASSERT_EQ(black[0].argb[i + 2], 30);
        ASSERT_EQ(black[0].argb[i + 3], 30);
    }
    // Mono and None supply no pixmap, so a caller must cope with an empty list.
    EXPECT_TRUE(pixmap_for(TrayIcon::Mono).empty());
    EXPECT_TRUE(pixmap_for(TrayIcon::None).empty());
}

TEST(TrayIcons, MonoPixmapIgnoresTheImagesOwnColor) {
    // Three different values are passed for red, green and blue so that a mixed-up order would
    // show. The colored image is used on purpose: its alpha must survive while its own colors
    // vanish.
    PixmapList list = decode_mono_pixmap(color_png(), 1, 2, 3);
    PixmapList argb = decode_argb_pixmap(color_png());
    ASSERT_EQ(list.size(), 1u);
    for (size_t i = 0; i < list[0].argb.size(); i += 4) {
        ASSERT_EQ(list[0].argb[i], argb[0].argb[i]);
        ASSERT_EQ(list[0].argb[i + 1], 1);
        ASSERT_EQ(list[0].argb[i + 2], 2);
        ASSERT_EQ(list[0].argb[i + 3], 3);
    }
}

// The path is found by dropping the program name and its folder and adding share/icons, so
// /opt/app/bin/zolt gives /opt/app/share/icons. A program directly under the root has no second
// level to drop and gives an empty text. A byte that is not UTF-8 becomes U+FFFD, written here as
// EF BF BD.
TEST(TrayIcons, ThemePathIsTheInstallationsShareIcons) {
    const std::pair<const char*, const char*> cases[] = {
        {"/usr/bin/zolt", "/usr/share/icons"},
        {"/opt/app/bin/zolt", "/opt/app/share/icons"},
        {"/bin/zolt", "/share/icons"},
        {"/zolt", ""},
        {"/opt/\xff/bin/zolt", "/opt/\xEF\xBF\xBD/share/icons"},
    };
    for (auto [exe, want] : cases) EXPECT_EQ(theme_path_for(exe), want) << exe;
    // The test program itself lives in <build>/tests.
    EXPECT_EQ(icon_theme_path(), std::string(ZOLT_BINARY_DIR) + "/share/icons");
}

}  // namespace
}  // namespace zolt::daemon::tray_icons
