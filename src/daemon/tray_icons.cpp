/*
 * Decodes the PNG images linked into the program, reorders their pixels for the tray, and derives
 * the icon folder from the executable's path. pixmap_for picks image and conversion by style; both
 * conversions go through to_pixmap, which decodes, copies the size and hands each pixel to a small
 * function. The finished lists are function-local statics, so later calls only copy them.
 */
#include "daemon/tray_icons.hpp"

#include <cstdlib>
#include <system_error>

#include "core/terminal.hpp"
#include "platform/png.hpp"
#include "platform/unicode.hpp"

namespace zolt::embedded {
extern const uint8_t TRAY_ICON_COLOR_PNG[];
extern const size_t TRAY_ICON_COLOR_PNG_SIZE;
extern const uint8_t TRAY_ICON_WHITE_PNG[];
extern const size_t TRAY_ICON_WHITE_PNG_SIZE;
}  // namespace zolt::embedded

namespace zolt::daemon::tray_icons {

namespace {

// The silhouette's color in the "mono-black" style: a soft black that still
// reads on dark panels' hover highlights.
constexpr uint8_t BLACK_LEVEL = 30;

platform::png::RgbaImage decode_or_die(std::span<const uint8_t> png) {
    auto image = platform::png::decode_rgba(png);
    if (!image) {
        core::terminal::log_error("embedded tray icon is valid PNG");
        std::abort();
    }
    return std::move(*image);
}

template <class Pixel>
PixmapList to_pixmap(std::span<const uint8_t> png, Pixel pixel) {
    platform::png::RgbaImage image = decode_or_die(png);
    Pixmap p;
    p.width = static_cast<int32_t>(image.width);
    p.height = static_cast<int32_t>(image.height);
    p.argb.resize(image.rgba.size());
    // Both buffers use four bytes per pixel, so one offset serves the two; the bound leaves out an
    // incomplete last group.
    for (size_t i = 0; i + 3 < image.rgba.size(); i += 4) pixel(&image.rgba[i], &p.argb[i]);
    return {std::move(p)};
}

}  // namespace

std::span<const uint8_t> color_png() {
    return {embedded::TRAY_ICON_COLOR_PNG, embedded::TRAY_ICON_COLOR_PNG_SIZE};
}
std::span<const uint8_t> white_png() {
    return {embedded::TRAY_ICON_WHITE_PNG, embedded::TRAY_ICON_WHITE_PNG_SIZE};
}

PixmapList decode_argb_pixmap(std::span<const uint8_t> png) {
    return to_pixmap(png, [](const uint8_t* rgba, uint8_t* argb) {
        // Moves alpha to the front: the bytes 10 20 30 FF become FF 10 20 30.
        argb[0] = rgba[3];
        argb[1] = rgba[0];
        argb[2] = rgba[1];
        argb[3] = rgba[2];
    });
}

// Takes only the alpha from the source, so soft edges survive the recoloring.
PixmapList decode_mono_pixmap(std::span<const uint8_t> png, uint8_t red, uint8_t green, uint8_t blue) {
    return to_pixmap(png, [=](const uint8_t* rgba, uint8_t* argb) {
        argb[0] = rgba[3];
        argb[1] = red;
        argb[2] = green;
        argb[3] = blue;
    });
}

PixmapList pixmap_for(core::config::TrayIcon style) {
    using core::config::TrayIcon;
    // Function-local statics: built once, concurrent first users wait for it.
    switch (style) {
        case TrayIcon::FullColor: {
            static const PixmapList color = decode_argb_pixmap(color_png());
            return color;
        }
        case TrayIcon::MonoWhite: {
            static const PixmapList white = decode_argb_pixmap(white_png());
            return white;
        }
        // Black is made from the white image, of which only the shape is used.
        case TrayIcon::MonoBlack: {
            static const PixmapList black =
                decode_mono_pixmap(white_png(), BLACK_LEVEL, BLACK_LEVEL, BLACK_LEVEL);
            return black;
        }
        case TrayIcon::Mono:
        case TrayIcon::None:
            break;
    }
    return {};
}

// "/usr/bin/zolt" gives "/usr/share/icons". "/zolt" has the root as its folder and "bin/zolt" has
// no folder above "bin", so both give an empty text.
std::string theme_path_for(const std::filesystem::path& executable) {
    const std::filesystem::path dir = executable.parent_path();
    if (dir.empty() || !dir.has_relative_path()) return "";
    const std::filesystem::path prefix = dir.parent_path();
    if (prefix.empty()) return "";
    return platform::lossy_utf8((prefix / "share/icons").native());
}

std::string icon_theme_path() {
    std::error_code ec;
    // The error code form does not throw, so a missing or unreadable link ends as an empty path.
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return "";
    return theme_path_for(exe);
}

}  // namespace zolt::daemon::tray_icons
