#pragma once
// A private dbus-daemon for tests that need a real bus but no desktop: started
// by the test itself in a temporary folder, stopped (by its pid) on destruction.

#include <optional>
#include <string>

#include "platform/dbus.hpp"
#include "platform/error.hpp"
#include "platform/spawn.hpp"

namespace zolt::test {

class PrivateBus {
  public:
    PrivateBus();  // starts the daemon; address() is empty when it could not start
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    [[nodiscard]] const std::string& address() const { return address_; }
    [[nodiscard]] const std::string& error() const { return error_; }

  private:
    std::optional<platform::Child> daemon_;
    std::string dir_;
    std::string address_;
    std::string error_;
};

// A fake service's two connections to a private bus: `service` owns `name`,
// `client` is handed to the code under test.
struct ServiceConnections {
    platform::dbus::Connection service;
    platform::dbus::Connection client;
};
Result<ServiceConnections> open_service(const PrivateBus& bus, std::string_view name);

}  // namespace zolt::test
