// A persistent pointer and keyboard for end-to-end tests on mutter / gnome-shell, through
// mutter's remote-desktop service on the session bus (a session without a screencast
// stream, so the pointer moves only relatively). Reads one command a line on stdin and
// answers "ok" once mutter has taken it (or "error: ..."):
//   move-abs X Y     pointer to layout position (X, Y) of a --size W H desktop
//   click BUTTON     press + release (left, right or middle)
//   key NAME         press + release of the key with keysym NAME (Escape, Return, a, ...)
//   sync             nothing: answers once the session runs
// EOF on stdin stops the session and ends it.
//   mutter_input --size W H
//
// A headless mutter has a keyboard on its seat only while a remote-desktop session runs
// (from its first key event on), so the tool must start before the client under test.

#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/dbus.hpp"

namespace {

namespace dbus = zolt::platform::dbus;
using namespace std::chrono_literals;

constexpr const char* DEST = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* SESSION_IFACE = "org.gnome.Mutter.RemoteDesktop.Session";

struct Session {
    dbus::Connection bus;
    std::string path;

    template <class... Args>
    zolt::Result<> call(const char* member, Args... args) {
        auto m = bus.new_method_call(DEST, path, SESSION_IFACE, member);
        if (!m) return std::unexpected(m.error());
        (m->append(args), ...);
        auto r = bus.call(*m, 5s);
        if (!r) return std::unexpected(r.error());
        return {};
    }

    zolt::Result<> rel(double dx, double dy) { return call("NotifyPointerMotionRelative", dx, dy); }

    zolt::Result<> button(int32_t code) {
        if (auto r = call("NotifyPointerButton", code, true); !r) return r;
        return call("NotifyPointerButton", code, false);
    }

    zolt::Result<> key(uint32_t keysym) {
        if (auto r = call("NotifyKeyboardKeysym", keysym, true); !r) return r;
        return call("NotifyKeyboardKeysym", keysym, false);
    }
};

zolt::Result<Session> start_session() {
    auto bus = dbus::Connection::open_session();
    if (!bus) return std::unexpected(bus.error());
    auto create = bus->new_method_call(DEST, "/org/gnome/Mutter/RemoteDesktop", DEST, "CreateSession");
    if (!create) return std::unexpected(create.error());
    auto reply = bus->call(*create, 10s);
    if (!reply) return std::unexpected(reply.error());
    auto path = reply->read_object_path();
    if (!path) return std::unexpected(path.error());
    Session s{*bus, path->value};
    if (auto r = s.call("Start"); !r) return std::unexpected(r.error());
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    int width = 1920, height = 1080;
    if (argc == 4 && std::string(argv[1]) == "--size") {
        width = std::stoi(argv[2]);
        height = std::stoi(argv[3]);
    }
    auto session = start_session();
    if (!session) {
        std::fprintf(stderr, "mutter_input: %s\n", session.error().message.c_str());
        return 1;
    }
    // The seat gets its keyboard with the session's first key event (wl-copy, for one,
    // needs a keyboard on the seat): a Shift tap, which no client takes for input.
    if (auto k = session->key(XKB_KEY_Shift_L); !k) {
        std::fprintf(stderr, "mutter_input: %s\n", k.error().message.c_str());
        return 1;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        zolt::Result<> done;
        if (cmd == "move-abs") {
            double x = 0, y = 0;
            in >> x >> y;
            // Into the bottom-right corner first (the top-left one is the shell's hot
            // corner), then back by the difference: mutter clamps the pointer to the
            // monitors, so the corner is a known place.
            done = session->rel(40000, 40000);
            if (done) done = session->rel(x - (width - 1), y - (height - 1));
        } else if (cmd == "click") {
            std::string name;
            in >> name;
            const int32_t code = name == "right" ? BTN_RIGHT : name == "middle" ? BTN_MIDDLE : BTN_LEFT;
            done = session->button(code);
        } else if (cmd == "key") {
            std::string name;
            in >> name;
            const xkb_keysym_t sym = xkb_keysym_from_name(name.c_str(), XKB_KEYSYM_NO_FLAGS);
            if (sym == XKB_KEY_NoSymbol)
                done = zolt::fail("unknown key {}", name);
            else
                done = session->key(sym);
        } else if (cmd == "sync") {
        } else {
            done = zolt::fail("unknown command {}", cmd);
        }
        if (done)
            std::cout << "ok" << std::endl;
        else
            std::cout << "error: " << done.error().message << std::endl;
    }
    (void)session->call("Stop");
    return 0;
}
