#pragma once
// A peer that has frozen: a unix socket whose listener accepts every
// connection and then never reads, writes or closes it, as a hung compositor
// or bus daemon would. The connections are closed when it goes out of scope.
// Made with a Hangup other than Never it is a peer that breaks off instead:
// it closes each connection at once, or once the client's first request
// has arrived.
//
// Made with Until::HelloAnswered it is a bus that hangs later: it first does
// what a bus daemon does for a new client (the authentication, the answer to
// Hello with a unique name) and then reads and drops everything without
// another word.

#include <functional>
#include <memory>
#include <string>

#include "platform/fd.hpp"
#include "support/temp_dir.hpp"

namespace zolt::test {

class SilentSocket {
  public:
    enum class Hangup { Never, AtOnce, AfterRequest };
    enum class Until { Accepted, HelloAnswered };
    explicit SilentSocket(Hangup hangup = Hangup::Never);
    explicit SilentSocket(Until until);
    // Serves a socket that already listens: each connection is first handed
    // to `greet` (a peer that answers its client's first message, say), then
    // held or closed as `hangup` says. path() is "" for it.
    SilentSocket(platform::UniqueFd listener, std::function<void(int fd)> greet,
                 Hangup hangup = Hangup::Never);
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
    void start(platform::UniqueFd listener);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A unix socket listening at the file `path`, or at the abstract name "@path";
// invalid when the address is taken.
platform::UniqueFd listen_unix(const std::string& path, bool abstract);

}  // namespace zolt::test
