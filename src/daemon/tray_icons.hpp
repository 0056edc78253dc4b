#pragma once
// The tray icon as pixels: two 64x64 PNG images carried inside the executable
// (the full-color artwork and a white silhouette) turned into the status
// notifier item's ARGB32 pixmaps once per process, and the installation's icon
// folder where hosts look up the theme icons "zolt" and "zolt-symbolic".

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/config/config.hpp"

namespace zolt::daemon::tray_icons {

// One entry of the D-Bus type a(iiay): bytes hold width * height pixels, row
// by row from the top left, each alpha, red, green, blue.
struct Pixmap {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> argb;

    friend bool operator==(const Pixmap&, const Pixmap&) = default;
};
using PixmapList = std::vector<Pixmap>;

// The embedded PNG files.
[[nodiscard]] std::span<const uint8_t> color_png();
[[nodiscard]] std::span<const uint8_t> white_png();

// The image as one entry. The images are part of the program: a PNG that does
// not decode is an internal fault and ends the process.
[[nodiscard]] PixmapList decode_argb_pixmap(std::span<const uint8_t> png);
// The image's shape (its alpha) as one entry, every pixel in the given color.
[[nodiscard]] PixmapList decode_mono_pixmap(std::span<const uint8_t> png, uint8_t red, uint8_t green,
                                            uint8_t blue);

// The pixmaps of a tray style: one entry, or none for "mono" (the host shows
// the theme icon) and "none". Each list is built on first use and copied.
[[nodiscard]] PixmapList pixmap_for(core::config::TrayIcon style);

// "<prefix>/share/icons" for an executable at "<prefix>/<dir>/zolt"; empty when
// the path has no two parents (an executable in the root folder).
[[nodiscard]] std::string theme_path_for(const std::filesystem::path& executable);
// theme_path_for the running executable (symbolic links resolved), or empty.
[[nodiscard]] std::string icon_theme_path();

}  // namespace zolt::daemon::tray_icons
