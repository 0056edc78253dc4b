#include "support/silent_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace zolt::test {

struct SilentSocket::Impl {
    TempDir dir;
    std::string path = (dir.path() / "silent").string();
    platform::UniqueFd listener;
    platform::UniqueFd stop;
    std::vector<platform::UniqueFd> held;  // touched by the thread only
    std::atomic<int> count{0};
    std::thread thread;

    void serve() {
        for (;;) {
            pollfd fds[2] = {{listener.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) return;
            platform::UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!peer) continue;
            held.push_back(std::move(peer));
            ++count;
        }
    }
};

SilentSocket::SilentSocket() : impl_(std::make_unique<Impl>()) {
    platform::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (!s || impl_->path.size() >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, impl_->path.c_str(), impl_->path.size() + 1);
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s.get(), 64) != 0)
        return;
    auto stop = platform::make_wake_fd();
    if (!stop) return;
    impl_->listener = std::move(s);
    impl_->stop = std::move(*stop);
    impl_->thread = std::thread([this] { impl_->serve(); });
}

SilentSocket::~SilentSocket() {
    if (impl_->thread.joinable()) {
        platform::wake(impl_->stop.get());
        impl_->thread.join();
    }
}

std::string SilentSocket::path() const { return impl_->listener ? impl_->path : std::string(); }

int SilentSocket::accepted() const { return impl_->count.load(); }

}  // namespace zolt::test
