// Captures the whole screen through the same path the program uses (KWin when
// --kwin lends it the session bus, else straight to the Screenshot portal) and
// prints "WxH" and then "#RRGGBB" for each X,Y argument. End-to-end tests run
// it inside the rig's namespace, where the portal's files are visible.

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "core/capture/portal.hpp"
#include "platform/runtime.hpp"

int main(int argc, char** argv) {
    namespace dbus = zolt::platform::dbus;
    bool kwin = false;
    std::vector<std::pair<long, long>> points;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--kwin") {
            kwin = true;
            continue;
        }
        long x = 0, y = 0;
        if (std::sscanf(argv[i], "%ld,%ld", &x, &y) != 2) {
            std::fprintf(stderr, "bad point %s\n", argv[i]);
            return 2;
        }
        points.emplace_back(x, y);
    }
    zolt::platform::runtime::Runtime runtime(2);
    auto entered = runtime.enter();
    std::optional<dbus::Connection> bus;
    if (kwin) {
        auto c = dbus::Connection::open_session();
        if (!c) {
            std::fprintf(stderr, "no session bus: %s\n", c.error().message.c_str());
            return 1;
        }
        bus = *c;
    }
    auto shot = zolt::core::capture::portal::capture_screen(bus ? &*bus : nullptr);
    if (!shot) {
        std::fprintf(stderr, "Error: %s\n", shot.error().message.c_str());
        return 1;
    }
    std::string out = fmt::format("{}x{}\n", shot->width, shot->height);
    for (auto [x, y] : points) {
        if (x < 0 || y < 0 || x >= shot->width || y >= shot->height) {
            out += "outside\n";
            continue;
        }
        out += fmt::format(
            "#{:06X}\n",
            shot->pixels[static_cast<size_t>(y) * shot->width + static_cast<size_t>(x)] & 0xFFFFFFu);
    }
    std::fputs(out.c_str(), stdout);
    return 0;
}
