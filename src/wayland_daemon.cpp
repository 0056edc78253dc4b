#include "wayland_daemon.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <future>

#include "connectors/wayland/about.hpp"
#include "core/capture/capture.hpp"
#include "core/capture/tiers.hpp"
#include "core/terminal.hpp"
#include "daemon/daemon.hpp"
#include "daemon/event_sender.hpp"
#include "daemon/pipe_menu.hpp"
#include "daemon/quit_signal.hpp"
#include "platform/escape.hpp"
#include "platform/fd.hpp"
#include "platform/memory.hpp"
#include "platform/runtime.hpp"
#include "platform/signals.hpp"
#include "platform/wayland/queue.hpp"
#include "probe_output.hpp"

namespace zolt {

namespace term = core::terminal;
namespace wl = connectors::wayland;
using Clock = std::chrono::steady_clock;

namespace {

// A launch on screencopy asks for the overlay surfaces and for every output's
// copy in one go: the configure events and the buffer descriptions come back
// together, and the copies are asked for at once. Each output is copied once:
// the compositor takes as long again for a second copy of the same frame as
// for the first. The copies go into the buffers the last launch kept where
// they fit. While the compositor copies, `warmer` brings in the copies' memory
// and that of the buffers the first frames are painted in, on threads of its
// own; the tiles are copied into those buffers once ready, so that the first
// frames need only the picker's own parts.
// None when screencopy is not offered (the capture tiers then serve the launch).
// `watch`: a pick that has just connected watches its outputs for being drawn
// anew: a change made just before it connected is told by nothing else. A
// daemon has seen every change; it does not take what is drawn under its
// overlay (a hover state that leaves as the overlay takes the pointer) for one.
std::optional<core::capture::wlr::OutputCaptures> request_captures(wl::ZoltWaylandState& wayland,
                                                                   platform::PageWarmer& warmer, bool watch) {
    auto ctx = wayland.wlr_context();
    if (!ctx || core::capture::tier3_forced()) return std::nullopt;
    std::vector<wl_output*> outputs;
    for (const auto& entry : wayland.output_state.outputs) outputs.push_back(entry->output.get());
    auto started = core::capture::wlr::OutputCaptures::start(*ctx, outputs);
    if (!started) return std::nullopt;
    if (auto made = wayland.create_overlay_surfaces(); !made) {
        term::log_error(made.error().message);
        probe::exit_process(1);
    }
    // Watched from the capture on: what is drawn after it is told.
    if (watch) wayland.watch_redraws(outputs);
    started->request_copies(&wayland.kept_copies);
    wayland.kept_copies.clear();  // made for buffers the outputs no longer describe
    (void)wayland.prefill_targets(started->announced());
    auto copies = started->memory();
    auto memory = copies;
    for (auto m : wayland.prefilled_memory()) memory.push_back(m);
    warmer = platform::PageWarmer::start(std::move(copies), std::move(memory), platform::warm_threads());
    return std::move(*started);
}

// The outputs' tiles from the finished captures. An output whose capture
// failed is left out, as the capture tiers do; with no tile at all the launch
// captures again through every tier. Configure events read meanwhile are
// handled before the picker exists, so that it paints those surfaces at once.
Result<core::capture::PhysicalCanvas> finish_captures(wl::ZoltWaylandState& wayland,
                                                      core::capture::wlr::OutputCaptures& captures,
                                                      platform::PageWarmer& warmer) {
    auto results = captures.finish(wayland.queue());
    // Nothing is unmapped before this; the memory is read from here on.
    warmer.join();
    std::vector<core::capture::wlr::KeptFrame> frames;
    for (auto& r : results) {
        if (r)
            frames.push_back(std::move(*r));
        else
            term::log_warn("WLR capture skipped: {}", platform::escape_controls(r.error().message));
    }
    core::capture::PhysicalCanvas canvas;
    std::vector<wl_output*> prefilled;  // the buffer as delivered is the tile, and a slot holds it too
    for (const auto& meta : wayland.collect_output_meta()) {
        auto it =
            std::find_if(frames.begin(), frames.end(), [&meta](auto& f) { return f.output == meta.output; });
        if (it == frames.end()) continue;
        canvas.tiles.push_back(core::capture::wlr::tile_from_frame(*it, meta));
        wayland.kept_copies.push_back(core::capture::wlr::CopyTarget::of(*it));
        const auto& tile = canvas.tiles.back();
        if (tile.keeper && wayland.fill_prefilled(meta.output, tile)) prefilled.push_back(meta.output);
    }
    wayland.keep_prefilled(prefilled);
    (void)wl_display_dispatch_queue_pending(wayland.conn, wayland.queue());
    if (canvas.tiles.empty()) return fail("WLR Screencopy gave no output's tile");
    return canvas;
}

}  // namespace

Result<void> DaemonApp::launch_overlay(wl::ZoltWaylandState& wayland,
                                       std::optional<Result<core::capture::PhysicalCanvas>> captured) {
    if (wayland.overlay_app) {
        auto& app = *wayland.overlay_app;
        // Without an aim point a click picks nothing; say so instead of
        // pretending (a seat without a pointer never gives one).
        if (!app.cursor) {
            term::log_warn(
                "Overlay already active, but nothing to pick: the pointer has not entered the overlay "
                "yet, so there is no aim point. Move the pointer onto a screen, or press Escape to "
                "close it.");
            return {};
        }
        term::log_info("Overlay already active. Simulating LMB click.");
        app.handle_action(core::overlay::action::Pick{false});
        if (app.finished) wayland.exit_overlay = true;
        wayland.needs_redraw = true;
        wayland.redraw();
        if (app.finished) wayland.exit_overlay = true;
        return {};
    }
    term::log_info("Launching overlay...");
    // The compositor copies the screen while the configuration is read.
    std::optional<core::capture::wlr::OutputCaptures> captures;
    platform::PageWarmer warmer;  // dropped (stopped) before the captures it reads
    if (!captured) captures = request_captures(wayland, warmer, false);
    daemon::Perf perf = color_service.reload_config();
    if (captures) captured = finish_captures(wayland, *captures, warmer);
    const auto metas = wayland.collect_output_meta();
    platform::dbus::Connection* bus = color_service.dbus ? &*color_service.dbus : nullptr;
    auto canvas = captured && *captured
                      ? std::move(*captured)
                      : core::capture::capture_all_outputs(metas, wayland.wlr_context(), bus);
    // The caller reports the failure: once, with its reasons.
    if (!canvas) {
        wayland.teardown_overlays();
        return std::unexpected(std::move(canvas.error()).context("Failed to capture screen."));
    }
    perf.log("Screen captured");
    auto app = core::overlay::OverlayApp::create(std::move(*canvas), color_service.config, color_service.font,
                                                 color_service.hud_font, "COMPOSITOR: WAYLAND",
                                                 wayland.surface_scale);
    auto opened = wayland.open_overlays(std::move(app));
    if (!opened) {
        // No way to show an overlay at all: a set-up failure of the connector.
        term::log_error(opened.error().message);
        probe::exit_process(1);
    }
    if (!wayland.overlay_app || wayland.overlays.empty()) {
        wayland.teardown_overlays();
        return fail("no overlay surface could be created (no output, or neither layer shell nor xdg shell)");
    }
    // The first frames are out: the focused output's next buffer gets its memory now.
    wayland.prepare_next_buffer();
    return {};
}

namespace {

std::chrono::milliseconds period_of(const DaemonApp& d) {
    return std::chrono::milliseconds(wl::heartbeat_period_ms(d.color_service.config.system.poll_interval_ms));
}

void print_banner() {
    term::print_logo();
    for (const char* line :
         {"Wayland backend active", "...", "To trigger ZOLT, bind system shortcuts to UNIX signals:",
          "SIGUSR1 (Pick Color): killall -SIGUSR1 zolt", "SIGUSR2 (Open Menu):  killall -SIGUSR2 zolt",
          "... or pkill -SIGUSR1 -x zolt   (-x: exact name, never without it)",
          "Hyprland example (add to hyprland.conf):", "bind = SUPER SHIFT, P, exec, pkill -SIGUSR1 -x zolt"})
        term::log_info(line);
}

// A one-shot pick whose overlay cannot open has nothing to wait for.
[[noreturn]] void pick_failed(const Error& e) {
    std::string text = "Error: " + e.message;
    for (const auto& c : e.causes) text += "\n    " + c;
    term::write_stderr(text + "\n");
    probe::exit_process(1);
}

void launch(AppState& app) {
    auto r = app.daemon.launch_overlay(*app.wayland);
    if (r) return;
    if (app.pick_request) pick_failed(r.error());
    // The daemon goes on; its log says why this pick did not open.
    std::string text = r.error().message;
    for (const auto& c : r.error().causes) text += "\n    " + c;
    term::log_error(text);
}

void open_about(AppState& app);

void handle_event(AppState& app, daemon::UserEvent event) {
    auto back = app.daemon.color_service.handle_user_event(std::move(event));
    if (!back) return;
    if (back->is<daemon::UserEvent::LaunchOverlay>()) {
        launch(app);
    } else if (back->is<daemon::UserEvent::ShowAbout>()) {
        if (!app.wayland->overlay_app && !app.wayland->about && !app.about_requested_at)
            app.about_requested_at = Clock::now();
    } else if (back->is<daemon::UserEvent::Quit>()) {
        app.quit = true;
    }
}

Result<void> read_signals(AppState& app, int fd, const daemon::EventSender& sender) {
    for (;;) {
        signalfd_siginfo info{};
        const ssize_t n = ::read(fd, &info, sizeof info);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return {};
        if (n != static_cast<ssize_t>(sizeof info)) {
            if (n < 0) return fail_errno(errno, "reading the signal descriptor failed");
            return {};
        }
        if (info.ssi_signo == SIGUSR1) {
            term::log_info("Received SIGUSR1. Launching overlay.");
            launch(app);
        } else if (info.ssi_signo == SIGUSR2) {
            term::log_info("Received SIGUSR2. Launching menu.");
            daemon::pipe_menu::show_menu(sender);
        }
    }
}

// The Wayland source: events read before any callback runs, then dispatched.
Result<void> dispatch_failure(wl_display* d) {
    const int err = wl_display_get_error(d);
    if (err == EPROTO) {
        const wl_interface* iface = nullptr;
        uint32_t id = 0;
        const uint32_t code = wl_display_get_protocol_error(d, &iface, &id);
        term::write_stderr(fmt::format("Protocol error received on display: {} (code {} on {}@{})\n",
                                       platform::wayland::connection_error(d), code,
                                       iface ? iface->name : "unknown", id));
    }
    std::string text = platform::wayland::connection_error(d);
    if (text.empty()) text = fmt::format("Wayland dispatch failed: {}", std::strerror(errno ? errno : EIO));
    return std::unexpected(Error(std::move(text)));
}

void report_batch(wl::ZoltWaylandState& w) {
    const uint32_t n = w.enters_in_batch, p = w.phantom_enters_in_batch;
    if (n >= 2 && term::VERBOSITY.load() == 2)
        term::write_stderr(fmt::format("\x1b[90m[{:>10}]\x1b[0m Batch: {} enters → {} real, {} phantom\n",
                                       "Flush", n, n - std::min(n, p), p));
    if (w.first_enter_batch && n != 0) w.first_enter_batch = false;
    w.enters_in_batch = 0;
    w.phantom_enters_in_batch = 0;
}

Result<void> run_loop(AppState& app, int channel_fd, daemon::EventChannel& channel, int signal_fd,
                      const daemon::EventSender& sender) {
    wl_display* d = app.wayland->conn;
    wl_event_queue* q = app.queue_handle;
    auto next_tick = Clock::now();
    bool timer_alive = true;
    while (!app.quit) {
        // Anything already queued runs first; then no event may slip in between
        // our look at the queue and the sleep.
        while (wl_display_prepare_read_queue(d, q) != 0) {
            if (wl_display_dispatch_queue_pending(d, q) < 0) return dispatch_failure(d);
        }
        short wl_events = POLLIN;
        if (wl_display_flush(d) < 0) {
            if (errno != EAGAIN) {
                wl_display_cancel_read(d);
                return dispatch_failure(d);
            }
            wl_events |= POLLOUT;
        }
        int timeout = -1;
        if (timer_alive) {
            auto due = next_tick;
            if (auto redraw = app.wayland->redraw_deadline()) due = std::min(due, *redraw);
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
            timeout = left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
        }
        // The last one wakes us when an output captured again off the loop has its tile.
        pollfd fds[4] = {{wl_display_get_fd(d), wl_events, 0},
                         {channel_fd, POLLIN, 0},
                         {signal_fd, POLLIN, 0},
                         {app.wayland->retake_done.get(), POLLIN, 0}};
        int rc = ::poll(fds, 4, timeout);
        if (rc < 0 && errno != EINTR) {
            wl_display_cancel_read(d);
            return fail_errno(errno, "poll failed");
        }
        if (rc > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP))) {
            if (wl_display_read_events(d) < 0) return dispatch_failure(d);
        } else {
            wl_display_cancel_read(d);
        }
        if (wl_display_dispatch_queue_pending(d, q) < 0) return dispatch_failure(d);
        app.wayland->follow_output_changes();
        if (rc > 0 && (fds[1].revents & POLLIN)) {
            for (auto& e : channel.drain()) handle_event(app, std::move(e));
        }
        if (rc > 0 && (fds[2].revents & POLLIN)) {
            if (auto r = read_signals(app, signal_fd, sender); !r) return r;
        }
        if (timer_alive && Clock::now() >= next_tick) {
            const auto period = heartbeat_tick(app);
            next_tick = Clock::now() + period;
        }
        report_batch(*app.wayland);
    }
    return {};
}

}  // namespace

std::chrono::milliseconds heartbeat_tick(AppState& app) {
    auto& w = *app.wayland;
    // 1. The hot key: any release opens the overlay once.
    bool released = false;
    while (auto ev = daemon::scout::poll_hotkey_event())
        released |= ev->state == daemon::scout::HotKeyState::Released;
    if (released) launch(app);
    // 2. The About card's link.
    if (w.homepage_requested) {
        daemon::open_homepage();
        w.homepage_requested = false;
    }
    // 3. An About request at least 150 ms old.
    if (app.about_requested_at) {
        const auto now = Clock::now();
        if (now >= *app.about_requested_at &&
            now - *app.about_requested_at >= std::chrono::milliseconds(150)) {
            app.about_requested_at.reset();
            if (!w.overlay_app && !w.about) open_about(app);
        }
    }
    // 4. The idle pulse during the last ten seconds before auto-cancel.
    if (w.overlay_app && w.overlay_app->config.system.auto_cancel > 0) {
        const auto& o = *w.overlay_app;
        const uint64_t n = o.config.system.auto_cancel;
        const auto now = o.now();
        const uint64_t s =
            now > o.last_activity
                ? static_cast<uint64_t>(
                      std::chrono::duration_cast<std::chrono::seconds>(now - o.last_activity).count())
                : 0;
        if (s >= (n > 10 ? n - 10 : 0) && !w.needs_redraw) {
            w.needs_redraw = true;
            w.redraw();
        }
    }
    // 5. The last overlay's pool, kept a moment, goes back to the system.
    w.release_kept_pool(Clock::now());
    // 6. Teardown of a finished overlay.
    if (w.exit_overlay) {
        std::optional<core::overlay::OverlaySession> session;
        if (w.overlay_app) session = w.overlay_app->take_session();
        // The overlay leaves the screen and the keyboard goes back before
        // anything is printed, copied or saved: none of that holds the user.
        // A daemon keeps the pool's memory a moment for a pick soon after.
        w.teardown_overlays(app.pick_request ? std::nullopt : std::optional(Clock::now() + POOL_KEEP_ALIVE));
        (void)wl_display_flush(w.conn);
        if (session) {
            if (app.pick_request)
                probe::finish_pick(app.daemon.color_service.config, session->colors, session->positions,
                                   session->tile_points, *app.pick_request);
            app.daemon.color_service.finalize_overlay(session->config, session->colors, session->positions);
        }
        // What the overlay held (capture tiles, glass scratch, glyph caches)
        // is free now; the allocator would keep it mapped for the next pick.
        platform::release_free_memory();
    }
    return period_of(app.daemon);
}

namespace {

void open_about(AppState& app) {
    auto& w = *app.wayland;
    auto& service = app.daemon.color_service;
    if (!w.compositor) {
        term::log_error("wl_compositor required");
        probe::exit_process(1);
    }
    platform::dbus::Connection* bus = service.dbus ? &*service.dbus : nullptr;
    auto canvas = core::capture::capture_all_outputs(w.collect_output_meta(), w.wlr_context(), bus);
    if (auto opened = w.open_about(std::move(canvas), service.hud_font); !opened) {
        term::log_error(opened.error().message);
        probe::exit_process(1);
    }
}

}  // namespace

Result<void> run_wayland_daemon(wl::Connection connection, std::optional<cli::PickRequest> request) {
    const bool pick_mode = request.has_value();
    // Capture tiles and frames are megabytes each and live for one pick:
    // mapped on their own, they go back to the system when freed.
    platform::map_blocks_from(size_t{1} << 20);
    if (!pick_mode) print_banner();
    // A one-shot pick builds its color service (configuration, clipboard,
    // session bus, fonts) on a worker from the start: the overlay needs it
    // only once the screen is captured. Start-up has already blocked SIGUSR1
    // and SIGUSR2, so the worker never takes them.
    std::future<daemon::ColorService> early_service;
    if (pick_mode)
        early_service = std::async(std::launch::async, [] { return daemon::ColorService::create(); });
    auto bound = connection.bind_state();
    if (!bound) return std::unexpected(std::move(bound.error()).context("Failed to get registry"));
    std::unique_ptr<wl::ZoltWaylandState> wayland = std::move(*bound);
    wayland->input_enabled = true;

    // A one-shot pick asks for the surfaces and for every output's screencopy
    // before the outputs have described themselves: the requests travel with
    // that round trip, and the configure events and buffer descriptions come
    // back with its answer. The copies are asked for before that answer's
    // other events are handled (a seat's cursor theme and compose table take a
    // while to load), so the compositor fills the buffers meanwhile.
    std::optional<core::capture::wlr::OutputCaptures> captures;
    platform::PageWarmer warmer;
    if (pick_mode) {
        captures = request_captures(*wayland, warmer, true);
        if (auto waited = connection.wait_for_outputs(*wayland); !waited)
            return std::unexpected(std::move(waited.error()));
    }
    std::optional<Result<core::capture::PhysicalCanvas>> early;
    if (captures) early = finish_captures(*wayland, *captures, warmer);

    platform::block_user_signals();
    auto signals = platform::user_signal_fd();
    if (!signals) return std::unexpected(std::move(signals.error()));
    platform::UniqueFd signal_fd = std::move(*signals);

    std::optional<platform::runtime::Runtime> runtime;
    try {
        runtime.emplace(2);
    } catch (const std::exception& e) {
        return fail("cannot start the async run time: {}", e.what());
    }
    auto entered = runtime->enter();

    auto channel = daemon::EventChannel::create();
    if (!channel) return fail("Tray channel source error: cannot create the event channel");
    const auto sender = daemon::EventSender::from_channel(channel);
    daemon::watch_quit_signals(sender);

    // The tray starts before the color service, as its task needs only the sender.
    std::optional<daemon::dbus_tray::DBusTray> tray;
    if (!pick_mode) tray.emplace(daemon::dbus_tray::DBusTray::create(sender));
    AppState app{.daemon = {.color_service = pick_mode ? early_service.get() : daemon::ColorService::create(),
                            .tray = std::move(tray),
                            .scout = {}},
                 .wayland = std::move(wayland),
                 .queue_handle = connection.queue(),
                 .pick_request = std::move(request),
                 .about_requested_at = {},
                 .quit = false};
    if (!pick_mode) {
        auto scout = daemon::Scout::create(app.daemon.color_service.config.system.hotkey);
        if (scout)
            app.daemon.scout.emplace(std::move(*scout));
        else
            term::log_warn("Global hotkey disabled: {}", scout.error().message);
    }
    if (pick_mode) {
        auto r = app.daemon.launch_overlay(*app.wayland, std::move(early));
        if (!r) pick_failed(r.error());
    } else {
        // A save may wait for the history lock; the loop answers meanwhile.
        app.daemon.color_service.save_off_the_loop(sender);
    }

    auto result = run_loop(app, channel->fd(), *channel, signal_fd.get(), sender);
    if (!pick_mode) app.daemon.color_service.finish_saves();
    channel->close();
    app.wayland.reset();
    return result;
}

}  // namespace zolt
