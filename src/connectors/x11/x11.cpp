/*
 * Assembles the X11 back end, runs its event loop on the calling thread and takes everything down
 * in a fixed order. A missing pick request selects daemon mode, which adds the hotkey, tray,
 * signal tasks and deferred saves. Those parts reach the loop by pushing events into a shared
 * channel.
 */
#include "connectors/x11/x11.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "connectors/x11/app.hpp"
#include "connectors/x11/event_loop.hpp"
#include "connectors/x11/kwin_script.hpp"
#include "connectors/x11/signals.hpp"
#include "core/terminal.hpp"
#include "daemon/event_sender.hpp"
#include "daemon/quit_signal.hpp"
#include "platform/runtime.hpp"

namespace zolt::connectors::x11 {

namespace term = core::terminal;
using platform::runtime::Runtime;

namespace {
// hardware_concurrency() may return 0 when the count is unknown; the floor of two covers that too.
unsigned default_workers() { return std::max(2u, std::thread::hardware_concurrency()); }

void log_start(bool daemon_mode) {
    if (daemon_mode) term::print_logo();
    term::log_info("X11 backend active (xcb event loop)");
    if (!daemon_mode) return;
    term::log_info("...");
    term::log_info("To trigger ZOLT, bind system shortcuts to UNIX signals:");
    term::log_info("SIGUSR1 (Pick Color): pkill -SIGUSR1 -x zolt");
    term::log_info("SIGUSR2 (Open Menu):  pkill -SIGUSR2 -x zolt");
    term::log_info("i3/bspwm/sxhkd example:");
    term::log_info("bindsym $mod+Shift+p exec pkill -SIGUSR1 -x zolt");
}
}  // namespace

Result<void> run_x11_daemon(daemon::ColorService service, std::optional<cli::PickRequest> request) {
    const bool daemon_mode = !request;
    log_start(daemon_mode);

    std::optional<daemon::Scout> scout;
    if (daemon_mode) {
        // A hotkey that cannot be set up ends the daemon here, before the loop, run time or tray
        // exists.
        auto s = daemon::Scout::create(service.config.system.hotkey);
        if (!s) return std::unexpected(std::move(s.error()));
        scout.emplace(std::move(*s));
    }

    auto built = X11EventLoop::build();
    if (!built) return fail("Failed to build X11 EventLoop: {}", built.error().message);
    std::unique_ptr<X11EventLoop> loop = std::move(*built);
    std::shared_ptr<daemon::EventChannel> proxy = loop->proxy();

    // The connector's own run time, inside start-up's: the tray, the signal
    // task, launcher tasks and incoming bus calls all run on it.
    auto runtime = std::make_unique<Runtime>(default_workers());
    // spawn_signal_task looks up the current run time and does nothing without one, so this comes
    // before it. The optional lets teardown leave the run time before destroying it.
    std::optional<Runtime::EnterGuard> entered(runtime->enter());

    std::optional<daemon::dbus_tray::DBusTray> tray;
    if (daemon_mode) {
        // The lambda holds its own reference to the channel, so a sender kept by a task stays
        // usable after the loop is gone.
        auto sender =
            daemon::EventSender::from_proxy([proxy](daemon::UserEvent e) { proxy->push(std::move(e)); });
        tray.emplace(daemon::dbus_tray::DBusTray::create(sender));
        spawn_signal_task(sender);
        daemon::watch_quit_signals(sender);
    }

    // The service is moved into the app further down; its bus and save settings have to be used
    // before that.
    if (service.dbus) load_kwin_hints(*service.dbus);

    // A daemon's saves may wait for the history lock; the loop answers meanwhile.
    if (daemon_mode)
        service.save_off_the_loop(
            daemon::EventSender::from_proxy([proxy](daemon::UserEvent e) { proxy->push(std::move(e)); }));
    auto app = std::make_unique<X11DaemonApp>(std::move(service), std::move(tray), std::move(scout),
                                              std::move(request));
    Result<void> ran = loop->run(*app);
    if (daemon_mode) app->color_service.finish_saves();
    // The error is stored in the app, so it is taken out before the app is destroyed. It wins over
    // the loop's own result.
    std::optional<Error> fatal = app->take_fatal();

    // Teardown: the loop (later sends are dropped), the daemon state in field
    // order, then the run time with every task on it, and last the proxy.
    loop.reset();
    app.reset();
    entered.reset();
    runtime.reset();
    proxy.reset();
    if (fatal) return std::unexpected(std::move(*fatal));
    return ran;
}

Result<void> run_x11_daemon_from_startup(std::optional<cli::PickRequest> request) {
    daemon::ColorService service = daemon::ColorService::create();
    // Declared before the guard, so on return the guard goes first and the run time after it.
    Runtime runtime(default_workers());
    auto entered = runtime.enter();
    return run_x11_daemon(std::move(service), std::move(request));
}

}  // namespace zolt::connectors::x11
