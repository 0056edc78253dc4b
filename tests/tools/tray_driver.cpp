// Runs the daemon's tray against the session bus named by
// DBUS_SESSION_BUS_ADDRESS, the way a daemon loop does, with every log level
// printing. Each user event the tray sends is printed on standard output
// ("event LaunchOverlay 10,-5", "event CopyColor #FF0000", ...); the Quit event
// ends the program. Lines on standard input:
//   emit      DBusMenu::emit_layout_signal
//   notify    DBusMenu::notify_layout_update with the configuration reloaded
//   revision  prints "revision N"
//   handover  runs the single-instance hand-over first (before "tray")
//   tray      starts the tray (done at once when started with --tray)
// Usage: tray_driver [--tray]

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "core/config/config.hpp"
#include "core/terminal.hpp"
#include "daemon/dbus_menu.hpp"
#include "daemon/dbus_tray.hpp"
#include "daemon/event_sender.hpp"
#include "handover.hpp"
#include "platform/runtime.hpp"
#include "platform/spawn.hpp"

namespace {

using namespace zolt::daemon;

std::string describe(const UserEvent& e) {
    if (auto* l = e.get<UserEvent::LaunchOverlay>())
        return l->point ? fmt::format("LaunchOverlay {},{}", l->point->first, l->point->second)
                        : "LaunchOverlay";
    if (e.is<UserEvent::OpenConfig>()) return "OpenConfig";
    if (e.is<UserEvent::ToggleHud>()) return "ToggleHud";
    if (auto* c = e.get<UserEvent::CopyColor>()) return "CopyColor " + c->color;
    if (auto* t = e.get<UserEvent::SelectTemplate>()) return "SelectTemplate " + t->key;
    if (e.is<UserEvent::ShowAbout>()) return "ShowAbout";
    if (e.is<UserEvent::OpenHomepage>()) return "OpenHomepage";
    return "Quit";
}

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    zolt::platform::ignore_sigpipe();
    zolt::core::terminal::VERBOSITY = 2;
    zolt::platform::runtime::Runtime runtime(2);
    auto entered = runtime.enter();
    auto channel = EventChannel::create();
    EventSender sender = EventSender::from_channel(channel);
    if (argc > 1 && std::string_view(argv[1]) == "--tray") (void)dbus_tray::DBusTray::create(sender);

    std::string input;
    bool stdin_open = true;
    for (;;) {
        pollfd fds[2] = {{channel->fd(), POLLIN, 0}, {stdin_open ? 0 : -1, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[0].revents & POLLIN) {
            for (UserEvent& e : channel->drain()) {
                say("event " + describe(e));
                if (e.is<UserEvent::Quit>()) {
                    channel->close();
                    return 0;
                }
            }
        }
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char buf[256];
            const ssize_t n = ::read(0, buf, sizeof buf);
            if (n <= 0) {
                stdin_open = false;
                continue;
            }
            input.append(buf, static_cast<size_t>(n));
            for (size_t nl; (nl = input.find('\n')) != std::string::npos; input.erase(0, nl + 1)) {
                const std::string cmd = input.substr(0, nl);
                if (cmd == "emit") {
                    dbus_menu::DBusMenu::emit_layout_signal();
                } else if (cmd == "notify") {
                    dbus_menu::DBusMenu::notify_layout_update(zolt::core::config::Config::load_impl(true));
                } else if (cmd == "revision") {
                    say(fmt::format("revision {}", dbus_menu::DBUS_MENU_REVISION.load()));
                } else if (cmd == "handover") {
                    zolt::check_and_kill_existing_instance_blocking();
                    say("handover done");
                } else if (cmd == "tray") {
                    (void)dbus_tray::DBusTray::create(sender);
                }
            }
        }
    }
}
