/*
 * Listens on a Unix stream socket from the constructor on, so a client can connect as soon as
 * construction ends. A background thread accepts a single connection, stores the request before it
 * writes the reply, and then ends.
 */
#pragma once
// A stand-in Hyprland: answers one "version" request on its IPC socket with a
// fixed reply, and keeps the request it read.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

namespace zolt::test {

class FakeHyprland {
  public:
    FakeHyprland(const std::filesystem::path& socket, std::string reply) : reply_(std::move(reply)) {
        std::filesystem::create_directories(socket.parent_path());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
        thread_ = std::thread([this] {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char buf[16] = {};
            // Seven bytes are the length of "version". End of file or a read error gives an empty
            // request.
            const ssize_t n = ::read(c, buf, 7);
            request_ = std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
            (void)!::write(c, reply_.data(), reply_.size());
            ::close(c);
        });
    }
    // shutdown() makes a pending accept() fail, so join() does not wait for a client that never
    // connects. The descriptor is closed last, once the thread no longer uses it.
    ~FakeHyprland() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string request_;

  private:
    int fd_ = -1;
    std::string reply_;
    std::thread thread_;
};

}  // namespace zolt::test
