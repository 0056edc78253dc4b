// Entry point: parse the command line, set the process-wide switches, then hand
// control to exactly one mode.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "build_info.hpp"
#include "cli.hpp"
#include "connectors/wayland/connection.hpp"
#include "connectors/x11/x11.hpp"
#include "core/config/config.hpp"
#include "core/terminal.hpp"
#include "daemon/pipe_menu.hpp"
#include "handover.hpp"
#include "platform/arg_lexer.hpp"
#include "platform/fs.hpp"
#include "platform/signals.hpp"
#include "platform/spawn.hpp"
#include "platform/unicode.hpp"
#include "probe.hpp"
#include "wayland_daemon.hpp"

namespace {
using namespace zolt;
using core::terminal::write_stderr;

// Checks a --config path; returns the message of the first problem found.
std::optional<std::string> check_config_path(const std::string& raw) {
    const std::string path = platform::escape_controls(raw);
    struct stat st {};
    if (::stat(raw.c_str(), &st) != 0) return fmt::format("config file not found: {}", path);
    if (!S_ISREG(st.st_mode)) return fmt::format("config path is not a file: {}", path);
    auto content = platform::read_file(raw);
    if (!content) return fmt::format("cannot read {}: {}", path, content.error().message());
    if (!platform::is_utf8(*content))
        return fmt::format("cannot read {}: stream did not contain valid UTF-8", path);
    return std::nullopt;
}

// Neither connector can run: the compositor's failure, and no X display.
Error no_display_left(Error wayland) {
    Error e("Neither Wayland nor X11 is available");
    e.code = wayland.code;
    e.causes = {"Wayland: " + std::move(wayland.message), "X11: DISPLAY is unset"};
    return e;
}

// After the loop: an open launcher menu closes, and a daemon that ended in
// order for SIGTERM or SIGINT ends by that signal (one that failed reports that).
void close_menu_and_end(const Result<void>& ran) {
    daemon::pipe_menu::close_menu();
    if (!ran) return;
    probe::flush_std();
    platform::end_by_quit_signal();
}

Result<void> graphical_road(std::optional<cli::PickRequest> request) {
    if (!std::getenv("WAYLAND_DISPLAY") && !std::getenv("DISPLAY")) {
        write_stderr(
            "error: no display available (WAYLAND_DISPLAY and DISPLAY both unset)\n"
            "help:  the overlay needs a graphical session.\n"
            "       · for SSH workflows, use probe modes — `zolt --pixel X,Y`,\n"
            "         `--stdin`, `--history`, etc. all work via the D-Bus portal\n"
            "         and don't need a local display.\n"
            "       · for SSH + daemon, forward X11 with `ssh -X`.\n");
        probe::exit_process(1);
    }
    if (::prctl(PR_SET_NAME, "zolt", 0, 0, 0) != 0)
        core::terminal::log_warn("prctl(PR_SET_NAME) failed — killall -SIGUSR1 zolt may not work");
    // Held for the daemon's whole life.
    std::optional<platform::LockFile> only_daemon;
    if (!request) {
        // Before the first thread (the hand-over's run time starts some that
        // live on): every thread inherits the mask, so a SIGUSR1 or SIGUSR2
        // that comes before the daemon reads them waits instead of ending it.
        platform::block_user_signals();
        platform::install_quit_signals();
        auto claimed = become_the_only_daemon();
        if (!claimed) return std::unexpected(std::move(claimed.error()));
        only_daemon = std::move(*claimed);
    }

    auto wayland = connectors::wayland::Connection::open();
    if (wayland) {
        // The Wayland loop reads SIGUSR1 and SIGUSR2 from a descriptor; a pick
        // blocks them here, before its first thread, too.
        platform::block_user_signals();
        auto ran = run_wayland_daemon(std::move(*wayland), std::move(request));
        // The process ends without static destructors: a launcher menu still
        // open would outlive the daemon.
        close_menu_and_end(ran);
        return ran;
    }
    // Without an X display there is nowhere to go: both reasons are told,
    // rather than an X11 connect failing for want of a display name.
    if (!std::getenv("DISPLAY")) return std::unexpected(no_display_left(std::move(wayland.error())));
    // A compositor that accepted the connection and then did not answer is
    // worth a warning, printed in every mode.
    const bool silent = wayland.error().code == ETIMEDOUT;
    const std::string line = fmt::format("Wayland connection failed ({}). Falling back to X11 (xcb).",
                                         platform::escape_controls(wayland.error().message));
    if (silent)
        core::terminal::log_warn(line);
    else
        core::terminal::log_info(line);
    auto ran = connectors::x11::run_x11_daemon_from_startup(std::move(request));
    close_menu_and_end(ran);
    return ran;
}

// Error texts may carry what a peer or the user said; each stays on its line.
int report(const Error& e) {
    using platform::escape_controls;
    std::string text = "Error: " + escape_controls(e.message);
    if (!e.causes.empty()) {
        text += "\n\nCaused by:";
        if (e.causes.size() == 1)
            text += "\n    " + escape_controls(e.causes[0]);
        else
            for (size_t i = 0; i < e.causes.size(); ++i)
                text += fmt::format("\n    {}: {}", i, escape_controls(e.causes[i]));
    }
    text += '\n';
    write_stderr(text);
    return 1;
}

int run(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto parsed = cli::parse_args(std::move(args));
    if (!parsed) {
        write_stderr(fmt::format("error: {}\n", parsed.error().message));
        return 2;
    }
    if (parsed->config_path) {
        if (auto problem = check_config_path(*parsed->config_path)) {
            write_stderr(fmt::format("error: --config {}\n", *problem));
            return 2;
        }
        core::config::CONFIG_OVERRIDE_PATH.set(*parsed->config_path);
    }
    const bool daemon = std::holds_alternative<cli::command::Daemon>(parsed->command);
    uint8_t verbosity = daemon ? 2 : 1;
    if (parsed->verbosity == cli::VerbosityChoice::Verbose) verbosity = 2;
    if (parsed->verbosity == cli::VerbosityChoice::Quiet) verbosity = 1;
    core::terminal::VERBOSITY = verbosity;

    Result<int> outcome = 0;
    if (std::holds_alternative<cli::command::Help>(parsed->command)) {
        cli::print_help();
    } else if (std::holds_alternative<cli::command::Version>(parsed->command)) {
        probe::write_stdout(fmt::format("zolt {}\n", build_info::VERSION));
    } else if (auto* p = std::get_if<cli::command::Pixels>(&parsed->command)) {
        outcome = probe::run_pixels(*p);
    } else if (auto* s = std::get_if<cli::command::Stdin>(&parsed->command)) {
        outcome = probe::run_stdin(*s);
    } else if (auto* h = std::get_if<cli::command::History>(&parsed->command)) {
        outcome = probe::run_history(*h);
    } else if (auto* m = std::get_if<cli::command::Monitors>(&parsed->command)) {
        outcome = probe::run_monitors(*m);
    } else if (auto* pick = std::get_if<cli::command::Pick>(&parsed->command)) {
        if (pick->request.average) core::config::PICK_AVERAGE_OVERRIDE.set(*pick->request.average);
        // The format is fixed before the overlay opens: one the configuration does
        // not define is refused now rather than after the user has picked, and an
        // edit of the file while the overlay is open cannot take it away.
        auto format = probe::resolve_pick_format(core::config::Config::load_settings(true), pick->request);
        if (!format) {
            write_stderr(fmt::format("error: {}\n", format.error().message));
            return 2;
        }
        probe::PICK_FORMAT.set(std::move(*format));
        auto r = graphical_road(pick->request);
        if (!r) outcome = std::unexpected(r.error());
    } else {
        auto r = graphical_road(std::nullopt);
        if (!r) outcome = std::unexpected(r.error());
    }
    if (!outcome) {
        probe::flush_std();
        return report(outcome.error());
    }
    return *outcome;
}

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so
// that no socket or file opened later takes a standard number (results would
// be written into a bus or display socket, input read from one).
void open_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened < 0) ::_exit(127);
        // open gives the lowest free number, which is fd itself while lower ones are open.
        if (opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    open_standard_descriptors();
    zolt::platform::ignore_sigpipe();
    zolt::core::terminal::install_platform_log_sink();
    zolt::probe::exit_process(run(argc, argv));
}
