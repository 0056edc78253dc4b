/*
 * Samples screen colors at given coordinates, prints stored colors and lists monitors, with one
 * function per command that returns the exit code. A Capturer settles on one back end when it is
 * created, trying Wayland and falling back to X11 or the portal, and the commands that need the
 * screen ask it for point captures, a whole capture or the layout. A coordinate becomes a probe
 * point for the capture, is sampled from the resulting canvas, and its color goes through the
 * resolved format to the output relays. On Wayland a round trip comes before the output data is
 * read, and the state must be dropped before its connection.
 */
#include "probe.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>

#include "connectors/wayland/connection.hpp"
#include "connectors/x11/root_capture.hpp"
#include "core/capture/portal.hpp"
#include "core/capture/tiers.hpp"
#include "core/capture/window.hpp"
#include "core/capture/wlr.hpp"
#include "core/clipboard/clipboard.hpp"
#include "core/formats.hpp"
#include "core/terminal.hpp"
#include "platform/arg_lexer.hpp"
#include "platform/dbus.hpp"
#include "platform/num.hpp"
#include "platform/runtime.hpp"
#include "platform/unicode.hpp"

namespace zolt::probe {
namespace cfg = core::config;
using core::terminal::write_stderr;

namespace {

// The most lines of a --realtime stream captured together.
constexpr size_t kRealtimeBatch = 32;

// Box radius for --avg N: N/2, so an even N samples the next odd size.
int32_t radius_for(std::optional<uint32_t> average) {
    // Even the largest N, 4294967295, halves to exactly INT32_MAX, so the cast cannot turn
    // negative. N of 0 or 1 gives radius 0, as does a missing --avg.
    return average ? static_cast<int32_t>(std::min<uint32_t>(*average / 2, INT32_MAX)) : 0;
}

// Falls back to "html" without a name. The precision given on the command line overrides the
// resolved copy, not the configuration.
Result<ResolvedFormat> common_format(const cfg::Config& config, const std::optional<std::string>& name,
                                     std::optional<size_t> float_precision) {
    auto format = resolve_format(config, name ? *name : std::string("html"));
    if (!format) return format;
    if (float_precision) format->float_precision = *float_precision;
    return format;
}

// A coordinate as the capture sees it; an unindexed physical point reads tile 0
// (the only one when it is not refused as ambiguous).
core::capture::ProbePoint probe_point(const cli::PixelCoord& c) {
    // The leading flag tells logical points from physical ones; the index after it is just filled
    // with 0 for a logical point.
    if (const auto* l = std::get_if<cli::PixelCoord::Logical>(&c.value)) return {true, 0, l->x, l->y};
    if (const auto* p = std::get_if<cli::PixelCoord::Physical>(&c.value))
        return {false, p->monitor, p->x, p->y};
    if (const auto* u = std::get_if<cli::PixelCoord::UnindexedPhysical>(&c.value))
        return {false, 0, u->x, u->y};
    return {};
}

// Samples one coordinate: logical points through the canvas, physical ones in their tile.
std::optional<uint32_t> sample(const core::capture::WindowCanvas& canvas, const cli::PixelCoord& c,
                               int32_t radius) {
    // Refused here so that a caller first settles which tile is meant. run_pixels and run_stdin
    // check the number of tiles and then rewrite such a point to physical tile 0.
    if (std::holds_alternative<cli::PixelCoord::UnindexedPhysical>(c.value)) return std::nullopt;
    return canvas.sample(probe_point(c), radius);
}

// A history entry as the history stores colors: "#RRGGBB", nothing else. A
// longer text (a color with alpha, say) is not cut into another color.
std::optional<uint32_t> parse_history_entry(std::string_view entry) {
    if (entry.size() != 7 || entry[0] != '#') return std::nullopt;
    // from_chars stops at the first character it cannot use and would read "#12zz" as 0x12, so the
    // digits are checked beforehand. The cast is needed because isxdigit is undefined for negative
    // values.
    for (char ch : entry.substr(1))
        if (!std::isxdigit(static_cast<unsigned char>(ch))) return std::nullopt;
    uint32_t number = 0;
    // "#FF8000" becomes 16744448, with red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7.
    std::from_chars(entry.data() + 1, entry.data() + entry.size(), number, 16);
    return number;
}

std::string_view transform_name(core::capture::Transform t) {
    static constexpr std::string_view names[] = {"normal",  "90",         "180",         "270",
                                                 "flipped", "flipped-90", "flipped-180", "flipped-270"};
    auto i = static_cast<uint32_t>(t);
    // The table's order must follow the enum's values: 5 reads "flipped-90". A value outside the
    // table reads as "normal".
    return i < 8 ? names[i] : names[0];
}

// The monitors as the compositor describes its outputs, without pixels: the
// size in pixels is the current mode's (turned with the output), the scale
// that over the logical size. None while any output is undescribed.
std::optional<std::vector<core::capture::MonitorTile>> announced_layout(
    const connectors::wayland::ZoltWaylandState& state) {
    namespace cap = core::capture;
    // Entry i here and output i of the state are taken to be the same output, so both lists must
    // keep the same order.
    const auto metas = state.collect_output_meta();
    std::vector<cap::MonitorTile> tiles;
    for (std::size_t i = 0; i < metas.size(); ++i) {
        const cap::OutputMeta& o = metas[i];
        const auto& info = state.output_state.outputs[i]->info;
        // One undescribed output discards the whole list, so the caller turns to a capture instead
        // of showing a list with a monitor missing.
        if (!info || o.width < 1 || o.height < 1) return std::nullopt;
        auto mode = std::find_if(info->modes.begin(), info->modes.end(), [](auto& m) { return m.current; });
        // The fallback when no usable current mode is announced: a logical 1920x1080 at scale 2
        // gives 3840x2160. The 64-bit product cannot overflow, and a scale below 1 counts as 1.
        int64_t w = int64_t{o.width} * std::max(info->scale_factor, 1);
        int64_t h = int64_t{o.height} * std::max(info->scale_factor, 1);
        if (mode != info->modes.end() && mode->width > 0 && mode->height > 0) {
            // A mode is given for the unturned panel: 2560x1440 on an output turned by 90 degrees
            // is 1440x2560 as seen.
            const bool swap = cap::transform_swaps_axes(o.transform);
            w = swap ? mode->height : mode->width;
            h = swap ? mode->width : mode->height;
        }
        cap::MonitorTile tile = cap::MonitorTile::from_capture(
            cap::RawCapture{{}, num::clamp_cast<uint32_t>(w), num::clamp_cast<uint32_t>(h)}, o.output, o.name,
            o.x, o.y, o.width, o.height, cap::Transform::Normal);
        // The tile was built as Normal because w and h are turned already; the real transform is
        // put back for the listing.
        tile.transform = o.transform;
        tiles.push_back(std::move(tile));
    }
    if (tiles.empty()) return std::nullopt;
    return tiles;
}

}  // namespace

// The runtime is the first member and so the last destroyed, after the bus, the Wayland objects
// and the buffers.
struct Capturer::Impl {
    platform::runtime::Runtime runtime{2};
    // Opened on first use: only the KWin and portal roads talk to the session bus.
    std::optional<platform::dbus::Connection> bus;
    // Remembers a failed attempt too, so a missing session bus is tried once per Capturer and not
    // again for each capture.
    bool bus_tried = false;
    Backend backend = Backend::Portal;
    // Wayland back end only; the state dies before the connection it lives on.
    std::optional<connectors::wayland::Connection> wayland;
    std::unique_ptr<connectors::wayland::ZoltWaylandState> state;
    // The screencopy buffers, kept from one capture to the next.
    core::capture::wlr::ShmCache shm_cache;

    ~Impl() { drop_wayland(); }

    // Returns a pointer borrowed from this object, null when there is no bus. It is handed to the
    // capture code as a callback, so the bus is opened when a road asks for it.
    platform::dbus::Connection* session_bus() {
        if (!bus_tried) {
            bus_tried = true;
            if (auto b = platform::dbus::Connection::open_session()) bus = std::move(*b);
        }
        return bus ? &*bus : nullptr;
    }

    // A failure can leave the connection, or the connection and the state, in place. create calls
    // drop_wayland before it falls back, and any other caller would have to do the same.
    Result<void> bring_up_wayland() {
        auto conn = connectors::wayland::Connection::open();
        // The fallback lines name this message alone. With a compositor named
        // in the environment it names that compositor and what it did;
        // without one the guess is the missing name, and the system's reason
        // stays a cause.
        const bool named = std::getenv("WAYLAND_DISPLAY") || std::getenv("WAYLAND_SOCKET");
        if (!conn && named) return std::unexpected(std::move(conn.error()));
        if (!conn)
            return std::unexpected(
                std::move(conn.error()).context("Wayland connect failed (no $WAYLAND_DISPLAY?)"));
        wayland.emplace(std::move(*conn));
        auto bound = wayland->bind_state();
        if (!bound) return std::unexpected(std::move(bound.error()).context("Wayland registry init failed"));
        state = std::move(*bound);
        if (auto waited = wayland->wait_for_outputs(*state); !waited)
            return std::unexpected(std::move(waited.error()));
        return {};
    }

    // Runs from the buffers to the state to the connection, each before what it was made on. It
    // also serves after a failed bring-up, when some of the members are still empty.
    void drop_wayland() {
        shm_cache.clear();
        state.reset();
        wayland.reset();
    }
};

Capturer::Capturer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here and not in the header, because destroying the unique_ptr needs the complete Impl.
Capturer::~Capturer() = default;
Capturer::Backend Capturer::backend() const noexcept { return impl_->backend; }

// A failed Wayland bring-up is not an error but a reason to fall back; only a runtime that cannot
// start makes this fail. X11 is chosen on the strength of DISPLAY alone and the portal without any
// trial, so a problem with either shows at the first capture.
Result<std::unique_ptr<Capturer>> Capturer::create() {
    std::unique_ptr<Impl> impl;
    try {
        impl = std::make_unique<Impl>();
    } catch (const std::exception& e) {
        return fail("cannot start the async run time: {}", e.what());
    }
    // Moving `impl` into the Capturer below moves just the pointer: the runtime entered here stays
    // at its address until this goes out of scope.
    auto entered = impl->runtime.enter();
    if (auto up = impl->bring_up_wayland(); up) {
        impl->backend = Backend::Wayland;
    } else {
        // Clears what a partial bring-up left, so that neither fallback keeps a half-used
        // connection open.
        impl->drop_wayland();
        const char* display = std::getenv("DISPLAY");
        if (display && platform::is_utf8(display)) {
            // Waiting for a compositor that never answered is worth a line in every mode.
            const auto line = fmt::format("Wayland connection failed ({}). Falling back to X11.",
                                          platform::escape_controls(up.error().message));
            if (up.error().code == ETIMEDOUT)
                core::terminal::log_warn(line);
            else
                core::terminal::log_info(line);
            impl->backend = Backend::X11;
        } else {
            core::terminal::log_warn("probe Wayland bring-up failed ({}); portal fallback",
                                     platform::escape_controls(up.error().message));
            impl->backend = Backend::Portal;
        }
    }
    return std::unique_ptr<Capturer>(new Capturer(std::move(impl)));
}

Result<core::capture::PhysicalCanvas> Capturer::capture() {
    auto entered = impl_->runtime.enter();
    // X11 and the portal deliver one image without a division into monitors; it becomes a canvas
    // with a single tile.
    auto single = [](core::capture::RawCapture raw) {
        core::capture::PhysicalCanvas canvas;
        canvas.tiles.push_back(core::capture::MonitorTile::single(std::move(raw)));
        return canvas;
    };
    switch (impl_->backend) {
        case Backend::Wayland: {
            // Lets pending output changes reach the state before its metadata is collected.
            if (auto r = impl_->wayland->roundtrip(); !r) return std::unexpected(std::move(r.error()));
            auto outputs = impl_->state->collect_output_meta();
            return core::capture::capture_with_lazy_bus(
                outputs, impl_->state->wlr_context(), [this] { return impl_->session_bus(); },
                core::capture::default_backends());
        }
        case Backend::X11: {
            auto raw = connectors::x11::capture_x11_root();
            if (!raw) return std::unexpected(raw.error());
            return single(std::move(*raw));
        }
        case Backend::Portal: {
            auto raw = core::capture::portal::capture_screen(impl_->session_bus());
            if (!raw) return std::unexpected(raw.error());
            return single(std::move(*raw));
        }
    }
    // Each of the three cases returns, so this is reached only with a value outside the enum.
    return fail("no capture back end");
}

// On X11 this reads one rectangle around the points; the other back ends take the points as a
// single group through capture_points_each. That function calls back here for X11 alone, which
// returns before the call, so the two do not recurse without end.
Result<core::capture::WindowCanvas> Capturer::capture_points(
    const std::vector<core::capture::ProbePoint>& points, int32_t radius) {
    namespace cap = core::capture;
    if (impl_->backend == Backend::X11) {
        std::optional<cap::MonitorTile> geometry;
        // The size of the root window is known only inside this call. The callback keeps a tile of
        // that size without pixels and answers with the rectangle that the points and the radius
        // need.
        auto region = connectors::x11::capture_x11_root_region([&](uint32_t w, uint32_t h) {
            geometry = cap::MonitorTile::single(cap::RawCapture{{}, w, h});
            return cap::plan_windows({*geometry}, points, radius).front();
        });
        if (!region) return std::unexpected(std::move(region.error()));
        cap::WindowCanvas canvas;
        canvas.tiles.push_back(std::move(*geometry));
        // The tile keeps the full root size but holds the region's pixels alone; the window pushed
        // next tells where in the root they lie.
        canvas.tiles.front().pixels = std::move(region->pixels);
        canvas.windows.push_back(region->rect);
        return canvas;
    }
    auto each = capture_points_each({points}, radius);
    if (!each) return std::unexpected(std::move(each.error()));
    return std::move(each->front());
}

// Returns the canvases in the order of the groups. Wayland tries screencopy windows first and then
// the tiers, X11 reads a region per group, and the portal takes a whole capture per group. A
// forced third tier skips the screencopy attempt.
Result<std::vector<core::capture::WindowCanvas>> Capturer::capture_points_each(
    const std::vector<std::vector<core::capture::ProbePoint>>& groups, int32_t radius) {
    namespace cap = core::capture;
    std::vector<cap::WindowCanvas> out;
    if (impl_->backend == Backend::Wayland && !cap::tier3_forced()) {
        if (auto r = impl_->wayland->roundtrip(); !r) return std::unexpected(std::move(r.error()));
        const auto outputs = impl_->state->collect_output_meta();
        if (const auto wlr = impl_->state->wlr_context()) {
            auto canvases = cap::wlr::capture_windows_each(*wlr, outputs, groups, radius, &impl_->shm_cache);
            // A failure here is not returned: control goes on to the tiers below, which try again
            // and supply the error if they fail as well.
            if (canvases) return std::move(*canvases);
        }
    } else if (impl_->backend == Backend::X11) {
        for (const auto& points : groups) {
            auto canvas = capture_points(points, radius);
            if (!canvas) return std::unexpected(std::move(canvas.error()));
            out.push_back(std::move(*canvas));
        }
        return out;
    }
    if (impl_->backend == Backend::Wayland) {
        // The tiers with their messages; a whole-screen image is decoded only as
        // far as the points need, once for every group.
        auto entered = impl_->runtime.enter();
        if (auto r = impl_->wayland->roundtrip(); !r) return std::unexpected(std::move(r.error()));
        std::vector<cap::WindowCanvas> windows;
        cap::TierBackends backends = cap::default_backends();
        // Replaces the whole-screen step. The real result goes into `windows` by reference and the
        // empty canvas returned merely reports success, so this function object must not be used
        // after `windows` is gone.
        backends.whole_screen =
            [&](platform::dbus::Connection* bus,
                const std::vector<cap::OutputMeta>& outputs) -> Result<cap::PhysicalCanvas> {
            auto got = cap::portal::capture_screen_windows(bus, outputs, groups, radius);
            if (!got) return std::unexpected(std::move(got.error()));
            windows = std::move(*got);
            return cap::PhysicalCanvas{};
        };
        auto whole = cap::capture_with_lazy_bus(
            impl_->state->collect_output_meta(), impl_->state->wlr_context(),
            [this] { return impl_->session_bus(); }, backends);
        if (!whole) return std::unexpected(std::move(whole.error()));
        // Filled windows mean that the replaced step answered, and `whole` is then its empty
        // canvas.
        if (!windows.empty()) return windows;
        // A per-output tier answered: the first group reads it, the others capture anew.
        out.push_back(cap::WindowCanvas::whole(std::move(*whole)));
    }
    // Every other road takes whole captures with their tiers and messages, one per group.
    for (std::size_t g = out.size(); g < groups.size(); ++g) {
        // After a per-output tier g starts at 1, so three groups take two more captures; on the
        // portal it starts at 0 and takes three.
        auto whole = capture();
        if (!whole) return std::unexpected(std::move(whole.error()));
        out.push_back(cap::WindowCanvas::whole(std::move(*whole)));
    }
    return out;
}

// Prefers sources that need no picture. With screencopy at hand the tiles come from output_layout,
// without it from the announced modes; when the source tried gives nothing, a full capture is made
// and its tiles kept.
Result<std::vector<core::capture::MonitorTile>> Capturer::layout() {
    if (impl_->backend == Backend::Wayland && !core::capture::tier3_forced()) {
        auto entered = impl_->runtime.enter();
        if (auto r = impl_->wayland->roundtrip(); !r) return std::unexpected(std::move(r.error()));
        const auto outputs = impl_->state->collect_output_meta();
        if (const auto wlr = impl_->state->wlr_context()) {
            if (auto tiles = core::capture::wlr::output_layout(*wlr, outputs)) return std::move(*tiles);
        } else if (auto tiles = announced_layout(*impl_->state)) {
            // Without screencopy a capture would go through the portal (a
            // dialog, or no answer at all) for what the outputs already say.
            return std::move(*tiles);
        }
    }
    auto whole = capture();
    if (!whole) return std::unexpected(std::move(whole.error()));
    return std::move(whole->tiles);
}

// The format is resolved before the Capturer exists, so a bad format name fails without touching
// the display. Coordinates that are ambiguous or out of bounds end the run with code 2 before any
// color is emitted.
Result<int> run_pixels(const cli::command::Pixels& cmd) {
    cfg::Config config = cfg::Config::load_impl(true);
    auto format = common_format(config, cmd.format, cmd.float_precision);
    if (!format) return std::unexpected(format.error());
    const int32_t radius = radius_for(cmd.average);
    auto capturer = Capturer::create();
    if (!capturer) return std::unexpected(capturer.error());
    std::vector<core::capture::ProbePoint> points;
    points.reserve(cmd.coords.size());
    for (const auto& c : cmd.coords) points.push_back(probe_point(c));
    auto canvas = (*capturer)->capture_points(points, radius);
    if (!canvas) return std::unexpected(canvas.error());

    // A copy, because unindexed points are rewritten below and the command is const.
    std::vector<cli::PixelCoord> coords = cmd.coords;
    // The number of monitors is known only from the capture, so the check cannot come earlier. All
    // ambiguous coordinates are gathered first, to be reported in one go.
    if (canvas->tiles.size() >= 2) {
        std::string ambiguous;
        for (const auto& c : coords)
            if (const auto* u = std::get_if<cli::PixelCoord::UnindexedPhysical>(&c.value))
                ambiguous += fmt::format("       ambiguous coord: {},{}\n", u->x, u->y);
        if (!ambiguous.empty()) {
            write_stderr(
                fmt::format("error: --phys without N: prefix is ambiguous on multi-monitor canvas ({} "
                            "monitors detected)\n",
                            canvas->tiles.size()));
            write_stderr(ambiguous);
            write_stderr(
                "help:  use N:X,Y syntax to specify a monitor (run `zolt --monitors` to list available "
                "indices)\n");
            return 2;
        }
    }
    // What is still unindexed belongs to a canvas with fewer than two tiles, so tile 0 is meant.
    // The new value is built in full before the assignment replaces the one `u` points into.
    for (auto& c : coords)
        if (const auto* u = std::get_if<cli::PixelCoord::UnindexedPhysical>(&c.value))
            c = cli::PixelCoord{cli::PixelCoord::Physical{0, u->x, u->y}};

    std::vector<std::optional<uint32_t>> colors;
    colors.reserve(coords.size());
    bool missing = false;
    for (const auto& c : coords) {
        // All points are sampled before any is printed: with three coordinates and the second out
        // of bounds, the output stays empty and the error names the second.
        colors.push_back(sample(*canvas, c, radius));
        missing |= !colors.back();
    }
    if (missing) {
        for (size_t i = 0; i < coords.size(); ++i)
            if (!colors[i])
                write_stderr(
                    fmt::format("error: coordinates {} are out of bounds\n", coords[i].as_input_string()));
        return 2;
    }
    std::vector<std::string> values;
    for (size_t i = 0; i < coords.size(); ++i) {
        auto shown = cli::render_coord(canvas->tiles, coords[i], cmd.physical);
        // The optional holds a value here, since a missing color has returned above.
        values.push_back(emit_pixel(shown, *colors[i], *format, cmd.relays, config, false));
    }
    return end_of_run(values, cmd.relays, cmd.relays.write_history, config);
}

// Lines are answered in the order they come. Without --realtime they all read one snapshot taken
// before the first read; with it each is answered from a capture made after it arrived. A line
// that cannot be parsed or sampled costs a warning and is skipped, while invalid UTF-8 or a failed
// capture ends the run.
Result<int> run_stdin(const cli::command::Stdin& cmd) {
    if (cmd.relays.clipboard && cmd.realtime) {
        write_stderr(
            "error: --clipboard is not supported with --stdin --realtime (per-line clipboard = thrash)\n");
        return 2;
    }
    if (::isatty(0))
        write_stderr(
            fmt::format("reading coords from terminal; one per line as \"X,Y\" (Ctrl-D to end{}{})\n",
                        cmd.realtime ? ", --realtime: fresh capture per line" : ", snapshot mode",
                        cmd.with_coords ? ", --with-coords: emit X,Y<tab>VALUE" : ""));
    cfg::Config config = cfg::Config::load_impl(true);
    auto format = common_format(config, cmd.format, cmd.float_precision);
    if (!format) return std::unexpected(format.error());
    auto capturer = Capturer::create();
    if (!capturer) return std::unexpected(capturer.error());
    std::optional<core::capture::WindowCanvas> snapshot;
    if (!cmd.realtime) {
        // Its points are not known in advance: one whole capture.
        auto canvas = (*capturer)->capture();
        if (!canvas) return std::unexpected(canvas.error());
        snapshot = core::capture::WindowCanvas::whole(std::move(*canvas));
    }

    const int32_t radius = radius_for(cmd.average);
    std::vector<std::string> values;
    // Set once a color has really been emitted, so a stream of nothing but skipped lines does not
    // ask end_of_run for a history entry.
    bool emitted_with_history = false;
    // Bytes read but not yet split into lines. It may end in the middle of a line or of a UTF-8
    // sequence, which is why the encoding is checked per finished line.
    std::string pending;
    size_t line_no = 0;
    char buf[65536];
    bool eof = false;
    // --realtime: the captures of the lines read so far and not yet answered,
    // by line number. Lines that arrive together are captured together (each
    // its own region, after it arrived), so a stream is not held to one line
    // per frame of the compositor.
    std::map<size_t, core::capture::WindowCanvas> captured;
    const auto capture_ahead = [&](size_t first_line, const cli::PixelCoord& first) -> Result<void> {
        std::vector<size_t> numbers{first_line};
        std::vector<std::vector<core::capture::ProbePoint>> groups{{probe_point(first)}};
        size_t at = 0, number = first_line;
        // The limit counts captures, not lines looked at: skipped lines do not use it up.
        while (groups.size() < kRealtimeBatch) {
            const size_t nl = pending.find('\n', at);
            // An unfinished last line waits for its newline, unless the input has ended and it is
            // complete as it stands.
            if (nl == std::string::npos && !(eof && at < pending.size())) break;
            std::string_view line =
                std::string_view(pending).substr(at, nl == std::string::npos ? nl : nl - at);
            at = nl == std::string::npos ? pending.size() : nl + 1;
            ++number;
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            // The main loop ends the run at such a line, so captures for later ones would be
            // wasted. The lines before it are still answered.
            if (!platform::is_utf8(line)) break;
            const std::string_view text = cli::trim_unicode_ws(line);
            if (text.empty()) continue;
            if (auto c = cli::parse_pixel_coords(text, cmd.physical)) {
                // Both lists grow together: numbers[i] names the line whose points are groups[i],
                // and the results are matched up by that index.
                numbers.push_back(number);
                groups.push_back({probe_point(*c)});
            }
        }
        auto canvases = (*capturer)->capture_points_each(groups, radius);
        if (!canvases) return std::unexpected(std::move(canvases.error()));
        for (size_t i = 0; i < numbers.size(); ++i)
            captured.insert_or_assign(numbers[i], std::move((*canvases)[i]));
        return {};
    };
    while (!eof) {
        // Returns with whatever has arrived, without waiting for a full buffer, so a slow writer
        // gets an answer per line and a fast one gets batches.
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno(errno, "cannot read standard input");
        }
        if (n == 0)
            eof = true;
        else
            pending.append(buf, static_cast<size_t>(n));
        for (;;) {
            size_t nl = pending.find('\n');
            // At the end of the input the remaining text counts as a line even without a newline.
            if (nl == std::string::npos && !(eof && !pending.empty())) break;
            std::string line = nl == std::string::npos ? std::move(pending) : pending.substr(0, nl);
            // A moved-from string has no specified content, so `pending` is set to empty
            // explicitly after the last line was moved out.
            pending = nl == std::string::npos ? std::string() : pending.substr(nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // Blank and faulty lines count too, which keeps the warnings and the keys of
            // `captured` in step with the input.
            ++line_no;
            if (!platform::is_utf8(line)) return fail("stream did not contain valid UTF-8");
            std::string_view text = cli::trim_unicode_ws(line);
            if (text.empty()) continue;
            auto coord = cli::parse_pixel_coords(text, cmd.physical);
            if (!coord) {
                write_stderr(fmt::format("warning: line {}: {} — skipped\n", line_no, coord.error().message));
                continue;
            }
            std::optional<core::capture::WindowCanvas> fresh;
            if (cmd.realtime) {
                // An earlier batch may have covered this line. If it had not arrived then or lay
                // past the limit, it starts a batch of its own.
                if (!captured.contains(line_no)) {
                    if (auto r = capture_ahead(line_no, *coord); !r) return std::unexpected(r.error());
                }
                // Taking the entry out frees its pixels after this line, so the map holds just the
                // captures still to be answered. It is present, since capture_ahead stores the
                // line it was called for.
                auto node = captured.extract(line_no);
                fresh = std::move(node.mapped());
            }
            // Refers to a capture that lives for this round of the loop or to the snapshot, which
            // lives for the whole run.
            const auto& canvas = cmd.realtime ? *fresh : *snapshot;
            if (const auto* u = std::get_if<cli::PixelCoord::UnindexedPhysical>(&coord->value)) {
                // Only this line is dropped here, whereas run_pixels refuses the whole command;
                // the lines already answered have been emitted.
                if (canvas.tiles.size() != 1) {
                    write_stderr(fmt::format(
                        "warning: line {}: --phys without N: is ambiguous on multi-monitor canvas ({},{}) — "
                        "skipped (use N:X,Y)\n",
                        line_no, u->x, u->y));
                    continue;
                }
                *coord = cli::PixelCoord{cli::PixelCoord::Physical{0, u->x, u->y}};
            }
            auto color = sample(canvas, *coord, radius);
            if (!color) {
                write_stderr(fmt::format("warning: {} out of bounds — skipped\n", coord->as_input_string()));
                continue;
            }
            auto shown = cli::render_coord(canvas.tiles, *coord, cmd.physical);
            auto value = emit_pixel(shown, *color, *format, cmd.relays, config, cmd.with_coords);
            if (cmd.relays.write_history) emitted_with_history = true;
            // Kept for the clipboard alone, so a long stream without it does not pile up its
            // values.
            if (!cmd.realtime && cmd.relays.clipboard) values.push_back(std::move(value));
        }
    }
    return end_of_run(values, cmd.relays, emitted_with_history, config);
}

Result<int> run_history(const cli::command::History& cmd) {
    cfg::Config config = cfg::Config::load_impl(true);
    auto format = common_format(config, cmd.format, cmd.float_precision);
    if (!format) return std::unexpected(format.error());
    const auto& colors = config.history.colors;
    // Comes after the format was resolved, so a bad format name is reported even with an empty
    // history.
    if (colors.empty()) return 0;
    // -n 0 means all the history keeps, which is never more than its size.
    size_t want = cmd.count ? (*cmd.count == 0 ? config.history.size : *cmd.count) : config.history.show;
    // Keeps the index below within the list: asking for 50 with 12 stored gives 12.
    want = std::min(want, colors.size());
    std::vector<std::string> values;
    // Goes from the highest wanted index down to 0, so want = 3 prints entries 2, 1 and 0. Testing
    // before the decrement keeps the unsigned counter from wrapping, also when want is 0.
    for (size_t k = want; k-- > 0;) {
        const std::string& entry = colors[k];
        auto number = parse_history_entry(entry);
        if (!number) {
            write_stderr(fmt::format("warning: skipping unparsable history entry '{}'\n",
                                     platform::escape_controls(entry)));
            continue;
        }
        // The casts keep the low eight bits: 0xFF8000 splits into 255, 128 and 0.
        const auto r = static_cast<uint8_t>(*number >> 16), g = static_cast<uint8_t>(*number >> 8),
                   b = static_cast<uint8_t>(*number);
        std::string value = format->render(r, g, b);
        // The entry has passed parse_history_entry, so it is '#' and six hex digits and needs no
        // escaping. Swatches go to standard error and leave standard output to the values.
        if (cmd.relays.swatch) write_stderr(fmt::format("{} \x1b[1m{}\x1b[22m\n", swatch(r, g, b), entry));
        if (cmd.relays.stdout_) write_stdout(value + "\n");
        if (cmd.relays.clipboard) values.push_back(std::move(value));
    }
    // The false keeps colors read from the history from being recorded in it again.
    return end_of_run(values, cmd.relays, false, config);
}

Result<int> run_monitors(const cli::command::Monitors& cmd) {
    auto capturer = Capturer::create();
    if (!capturer) return std::unexpected(capturer.error());
    auto tiles = (*capturer)->layout();
    if (!tiles) return std::unexpected(tiles.error());
    // Tested after the layout was fetched, so a failure to reach the display is reported even when
    // nothing is to be printed.
    if (!cmd.relays.stdout_) return 0;
    std::string out = "# coords: absolute logical (compositor space)\n";
    // The index printed first is the N that the N:X,Y syntax takes, so the tiles must stay in the
    // order of the layout.
    for (size_t i = 0; i < tiles->size(); ++i) {
        const auto& t = (*tiles)[i];
        // The name comes from the compositor; it must not drive the terminal.
        out += fmt::format("{}\t{}\t{}x{}\t{},{}\t{:.2f}\t{}\n", i,
                           t.name.empty() ? "-" : platform::escape_controls(t.name), t.logical_width,
                           t.logical_height, t.x, t.y, t.scale, transform_name(t.transform));
    }
    write_stdout(out);
    return 0;
}

}  // namespace zolt::probe
