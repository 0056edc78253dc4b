/*
 * Starts a dbus-daemon on a socket in a fresh folder under /tmp and gives tests connections to it.
 * The constructor writes the configuration, spawns the daemon and tries to connect until that
 * succeeds; only then is the address set, so an empty address means failure and the error text
 * says why. Because these failures return instead of throwing, the destructor still cleans up what
 * was made. open_service needs a started bus and opens two connections on it.
 */
#include "support/private_bus.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace zolt::test {

namespace {
constexpr const char* CONFIG =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@DIR@/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}  // namespace

PrivateBus::PrivateBus() {
    char tmpl[] = "/tmp/zolt-bus-XXXXXX";
    if (!mkdtemp(tmpl)) {
        error_ = std::string("mkdtemp: ") + std::strerror(errno);
        return;
    }
    dir_ = tmpl;
    std::string config = CONFIG;
    config.replace(config.find("@DIR@"), 5, dir_);
    const std::string config_path = dir_ + "/bus.conf";
    std::ofstream(config_path) << config;

    const std::string socket_path = dir_ + "/bus";
    // With --nofork the daemon stays the spawned process, so pid() is the one the destructor must
    // signal.
    auto child = platform::Child::spawn({{"/usr/bin/dbus-daemon", "--config-file=" + config_path, "--nofork"},
                                         std::vector<std::string>{"PATH=/usr/bin:/bin"},
                                         platform::Stdio::Null,
                                         platform::Stdio::Null,
                                         platform::Stdio::Null});
    if (!child) {
        error_ = child.error().message;
        return;
    }
    daemon_.emplace(std::move(*child));
    // Ready once its socket accepts a connection.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        // Each try uses a new socket, as one whose connect failed should not be reused. The path
        // has 24 characters and fits sun_path.
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", socket_path.c_str());
        const bool up = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        if (fd >= 0) close(fd);
        if (up) {
            address_ = "unix:path=" + socket_path;
            return;
        }
        usleep(5'000);
    }
    error_ = "dbus-daemon did not open its socket";
}

PrivateBus::~PrivateBus() {
    if (daemon_) {
        // The daemon is stopped before its folder is removed. SIGTERM gives it up to two seconds
        // to end by itself.
        if (kill(daemon_->pid(), SIGTERM) == 0) (void)daemon_->wait_for(std::chrono::seconds(2));
        daemon_.reset();
    }
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

Result<ServiceConnections> open_service(const PrivateBus& bus, std::string_view name) {
    if (bus.address().empty()) return fail("{}", bus.error());
    auto s = platform::dbus::Connection::open_address(bus.address());
    if (!s) return std::unexpected(std::move(s.error()));
    auto c = platform::dbus::Connection::open_address(bus.address());
    if (!c) return std::unexpected(std::move(c.error()));
    // Without queueing, a name that is already taken comes back at once as another reply than
    // PrimaryOwner, and the test gets an error rather than a place in the queue.
    auto owned = s->request_name(name, platform::dbus::NAME_DO_NOT_QUEUE);
    if (!owned || *owned != platform::dbus::NameReply::PrimaryOwner) return fail("cannot own {}", name);
    return ServiceConnections{std::move(*s), std::move(*c)};
}

}  // namespace zolt::test
