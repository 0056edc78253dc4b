#include "support/silent_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <thread>
#include <vector>

namespace zolt::test {

struct SilentSocket::Impl {
    Hangup hangup = Hangup::Never;
    std::function<void(int)> greet;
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
            ++count;
            if (greet) greet(peer.get());
            if (hangup == Hangup::AfterRequest) {
                pollfd in{peer.get(), POLLIN, 0};
                char buf[4096];
                if (::poll(&in, 1, 5000) > 0) (void)!::read(peer.get(), buf, sizeof buf);
            }
            if (hangup == Hangup::Never) held.push_back(std::move(peer));
        }
    }
};

SilentSocket::SilentSocket(Hangup hangup) : impl_(std::make_unique<Impl>()) {
    impl_->hangup = hangup;
    start(listen_unix(impl_->path, false));
}

SilentSocket::SilentSocket(platform::UniqueFd listener, std::function<void(int fd)> greet)
    : impl_(std::make_unique<Impl>()) {
    impl_->greet = std::move(greet);
    impl_->path.clear();
    start(std::move(listener));
}

void SilentSocket::start(platform::UniqueFd listener) {
    auto stop = platform::make_wake_fd();
    if (!listener || !stop) return;
    impl_->listener = std::move(listener);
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

platform::UniqueFd listen_unix(const std::string& path, bool abstract) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // An abstract name starts with a zero byte and has no terminating one.
    const size_t at = abstract ? 1 : 0;
    if (path.size() + 1 > sizeof addr.sun_path) return {};
    std::memcpy(addr.sun_path + at, path.data(), path.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    platform::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s || ::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), length) != 0) return {};
    if (::listen(s.get(), 64) != 0) return {};
    return s;
}

}  // namespace zolt::test
