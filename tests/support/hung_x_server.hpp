#pragma once
// An X server that has hung, at a display number of its own (":N"): a
// listener at the address libxcb connects to for ":N" on Linux, the abstract
// socket "@/tmp/.X11-unix/XN" (tried first) or the socket file
// /tmp/.X11-unix/XN (tried when no abstract one listens). It accepts every
// connection, then either never answers, or answers the connection set-up
// with a valid one-screen set-up and then reads and answers no request. The
// connections are closed when it goes out of scope.
// Made to answer Closes or OtherProtocol it does not hang but breaks off: it
// closes each connection at once, or, as a server of another protocol would,
// answers the set-up request with a line of text and closes the connection.

#include <memory>
#include <string>

namespace zolt::test {

class HungXServer {
  public:
    enum class Address { Abstract, File };
    enum class Answers { Nothing, SetupOnly, Closes, OtherProtocol };

    HungXServer(Address address, Answers answers);
    ~HungXServer();
    HungXServer(const HungXServer&) = delete;
    HungXServer& operator=(const HungXServer&) = delete;

    // The value for DISPLAY (":N"), or "" when no free display number was found.
    [[nodiscard]] std::string display() const;
    // How many connections it has accepted so far.
    [[nodiscard]] int accepted() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zolt::test
