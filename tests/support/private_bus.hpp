#pragma once
// A private dbus-daemon for tests that need a real bus but no desktop: started
// by the test itself in a temporary folder, stopped (by its pid) on destruction.

#include <optional>
#include <string>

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

}  // namespace zolt::test
