// Ends a one-shot pick the way the overlay does, without a display: loads the
// configuration from the XDG folders of the environment and calls finish_pick.
// Usage: finish_pick_driver [pick options...] -- [c:RRGGBB | p:X,Y | t:N:X,Y]...
//   pick options: as after `zolt --pick` (-f, -p, -c, -s, --with-coords, ...)
//   c: a picked color, p: a pick's logical position, t: a pick's tile pixel.

#include <charconv>
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "cli.hpp"
#include "core/config/config.hpp"
#include "core/terminal.hpp"
#include "platform/spawn.hpp"
#include "probe.hpp"

using namespace zolt;

namespace {
int usage(const std::string& why) {
    std::fprintf(stderr, "finish_pick_driver: %s\n", why.c_str());
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    platform::ignore_sigpipe();
    std::vector<std::string> opts{"--pick"};
    int i = 1;
    for (; i < argc && std::string(argv[i]) != "--"; ++i) opts.emplace_back(argv[i]);
    auto parsed = cli::parse_args(opts);
    if (!parsed) return usage(parsed.error().message);
    const auto* pick = std::get_if<cli::command::Pick>(&parsed->command);
    if (!pick) return usage("not a pick");

    std::vector<std::array<uint8_t, 4>> colors;
    std::vector<std::pair<int32_t, int32_t>> positions;
    std::vector<std::tuple<size_t, int32_t, int32_t>> tiles;
    for (++i; i < argc; ++i) {
        const std::string item = argv[i];
        const std::string_view body = std::string_view(item).substr(2);
        if (item.starts_with("c:") && body.size() == 6) {
            unsigned v = 0;
            std::from_chars(body.data(), body.data() + 6, v, 16);
            colors.push_back(
                {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v), 255});
        } else if (item.starts_with("p:") || item.starts_with("t:")) {
            auto coord = cli::parse_pixel_coords(body, false);
            if (!coord) return usage(coord.error().message);
            if (const auto* l = std::get_if<cli::PixelCoord::Logical>(&coord->value))
                positions.emplace_back(l->x, l->y);
            else if (const auto* ph = std::get_if<cli::PixelCoord::Physical>(&coord->value))
                tiles.emplace_back(ph->monitor, ph->x, ph->y);
        } else {
            return usage("bad item " + item);
        }
    }
    core::terminal::VERBOSITY = parsed->verbosity == cli::VerbosityChoice::Verbose ? 2 : 1;
    core::config::Config config = core::config::Config::load_impl(true);
    probe::finish_pick(config, colors, positions, tiles, pick->request);
}
