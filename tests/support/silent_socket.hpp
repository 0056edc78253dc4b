#pragma once
// A peer that has frozen: a unix socket whose listener accepts every
// connection and then never reads, writes or closes it, as a hung compositor
// or bus daemon would. The connections are closed when it goes out of scope.
//
// As a bus that hangs later, it first does what a bus daemon does for a new
// client (the authentication, the answer to Hello with a unique name) and then
// reads and drops everything without another word.

#include <memory>
#include <string>

#include "platform/fd.hpp"
#include "support/temp_dir.hpp"

namespace zolt::test {

class SilentSocket {
  public:
    enum class Until { Accepted, HelloAnswered };

    explicit SilentSocket(Until until = Until::Accepted);
    ~SilentSocket();
    SilentSocket(const SilentSocket&) = delete;
    SilentSocket& operator=(const SilentSocket&) = delete;

    // The socket's path ("" when it could not be made).
    [[nodiscard]] std::string path() const;
    // "unix:path=...", for DBUS_SESSION_BUS_ADDRESS.
    [[nodiscard]] std::string bus_address() const { return "unix:path=" + path(); }
    // How many connections it has accepted so far.
    [[nodiscard]] int accepted() const;
    // How many clients got their answer to Hello.
    [[nodiscard]] int greeted() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zolt::test
