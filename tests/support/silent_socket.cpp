/*
 * Runs a unix socket server on its own thread that accepts clients and then leaves them waiting or
 * hangs up on them. A constructor stores the settings in Impl and calls start(), which takes over
 * the listener and launches serve(); the test then reads progress through two atomic counters.
 * When the peer is to answer Hello first, bytes go from read_from() to Client::take(), which plays
 * the D-Bus handshake and falls silent. The destructor wakes the poll and joins the thread.
 */
#include "support/silent_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace zolt::test {
namespace {

void put_u32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }

// Copies bytes because the offset need not be aligned. There is no bounds check, so the caller
// must know that four bytes are present at that offset.
uint32_t get_u32(const std::string& in, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, in.data() + at, sizeof v);
    return v;
}

void pad_to(std::string& out, size_t alignment) {
    while (out.size() % alignment != 0) out.push_back('\0');
}

// One header field of type 's', 'g' or 'u' (an array element, 8-aligned).
void header_field(std::string& fields, char code, char type, const std::string& text, uint32_t number = 0) {
    // Padding is counted from the start of the fields, which matches the whole message because
    // they follow a fixed header of 16 bytes.
    pad_to(fields, 8);
    fields += {code, 1, type, '\0'};
    if (type == 'u') {
        put_u32(fields, number);
        return;
    }
    // A string carries a four-byte length and a signature a one-byte length; neither counts the
    // closing zero byte.
    if (type == 's')
        put_u32(fields, static_cast<uint32_t>(text.size()));
    else
        fields.push_back(static_cast<char>(text.size()));
    fields += text;
    fields.push_back('\0');
}

// The bus daemon's answer to Hello (little-endian, as the clients here write).
std::string hello_reply(uint32_t reply_serial) {
    const std::string unique = ":1.1";
    std::string fields;
    header_field(fields, 5, 'u', "", reply_serial);
    header_field(fields, 6, 's', unique);
    header_field(fields, 7, 's', "org.freedesktop.DBus");
    header_field(fields, 8, 'g', "s");
    std::string body;
    put_u32(body, static_cast<uint32_t>(unique.size()));
    body += unique;
    body.push_back('\0');
    std::string msg = {'l', 2, 0, 1};
    put_u32(msg, static_cast<uint32_t>(body.size()));
    put_u32(msg, 1);
    // The length leaves out the padding after the last field. Here the fields take 63 bytes, so
    // the message reaches 79 and is padded to 80 before its 9-byte body.
    put_u32(msg, static_cast<uint32_t>(fields.size()));
    msg += fields;
    pad_to(msg, 8);
    return msg + body;
}

// One client of the bus: its authentication, then its first message (Hello),
// then silence.
struct Client {
    platform::UniqueFd fd;
    std::string in;
    enum class Phase { Auth, Hello, Mute } phase = Phase::Auth;

    void say(const std::string& text) const { (void)!::write(fd.get(), text.data(), text.size()); }

    // The server's side of the text protocol, as a bus daemon answers it.
    void answer_line(const std::string& line) {
        // A client that names no identity is prompted with DATA and gets its OK on the next line.
        // BEGIN gets no reply, since binary messages follow it.
        if (line == "AUTH EXTERNAL")
            say("DATA\r\n");
        else if (line.starts_with("AUTH EXTERNAL ") || line.starts_with("DATA"))
            say("OK 0123456789abcdef0123456789abcdef\r\n");
        else if (line == "NEGOTIATE_UNIX_FD")
            say("AGREE_UNIX_FD\r\n");
        else if (line == "BEGIN")
            phase = Phase::Hello;
        else
            say("ERROR\r\n");
    }
    // True once Hello has been answered.
    bool take(const char* data, size_t n) {
        if (phase == Phase::Mute) return false;
        in.append(data, n);
        // Input may arrive in pieces or several lines at once, so whole lines are consumed in a
        // loop and a partial one stays for the next call. Bytes behind BEGIN remain in the buffer
        // as the start of Hello.
        while (phase == Phase::Auth) {
            if (!in.empty() && in.front() == '\0') in.erase(0, 1);
            const auto end = in.find("\r\n");
            if (end == std::string::npos) return false;
            const std::string line = in.substr(0, end);
            in.erase(0, end + 2);
            answer_line(line);
        }
        if (in.size() < 16) return false;
        const size_t fields = get_u32(in, 12);
        // Waits for the whole message: 63 bytes of fields count as 64, so with an empty body 80
        // bytes are needed.
        if (in.size() < 16 + (fields + 7) / 8 * 8 + get_u32(in, 4)) return false;
        say(hello_reply(get_u32(in, 8)));
        phase = Phase::Mute;
        in.clear();
        return true;
    }
};

}  // namespace

struct SilentSocket::Impl {
    Hangup hangup = Hangup::Never;
    Until until = Until::Accepted;
    std::function<void(int)> greet;
    TempDir dir;
    std::string path = (dir.path() / "silent").string();
    platform::UniqueFd listener;
    platform::UniqueFd stop;
    std::vector<Client> held;  // touched by the thread only
    std::atomic<int> count{0};
    std::atomic<int> greeted{0};
    std::thread thread;

    void serve() {
        for (;;) {
            std::vector<pollfd> fds = {{listener.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
            std::vector<Client*> clients;
            // Only this mode polls the clients; otherwise their data stays unread in the socket.
            // Entries that hung up remain in the list without a descriptor and are skipped.
            if (until == Until::HelloAnswered)
                for (auto& c : held)
                    if (c.fd) {
                        fds.push_back({c.fd.get(), POLLIN, 0});
                        clients.push_back(&c);
                    }
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[1].revents) return;
            // Reads come before the accept because accept_one() may grow the held list and so
            // invalidate the pointers collected above. The first two poll entries are the listener
            // and the stop descriptor, hence the offset of 2.
            for (size_t i = 2; i < fds.size(); ++i)
                if (fds[i].revents) read_from(*clients[i - 2]);
            if (fds[0].revents) accept_one();
        }
    }
    void accept_one() {
        platform::UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!peer) return;
        ++count;
        if (greet) greet(peer.get());
        if (hangup == Hangup::AfterRequest) {
            pollfd in{peer.get(), POLLIN, 0};
            char buf[4096];
            // The wait ends after 5 s, so a client that sends nothing cannot occupy the thread for
            // good.
            if (::poll(&in, 1, 5000) > 0) (void)!::read(peer.get(), buf, sizeof buf);
        }
        // Without this move the descriptor closes when the function returns, which is the hangup.
        if (hangup == Hangup::Never) held.push_back(Client{std::move(peer)});
    }
    void read_from(Client& c) {
        char buf[4096];
        const ssize_t n = ::read(c.fd.get(), buf, sizeof buf);
        if (n <= 0) {
            c.fd.reset();  // hung up
            return;
        }
        if (c.take(buf, static_cast<size_t>(n))) ++greeted;
    }
};

SilentSocket::SilentSocket(Hangup hangup) : impl_(std::make_unique<Impl>()) {
    impl_->hangup = hangup;
    start(listen_unix(impl_->path, false));
}

SilentSocket::SilentSocket(Until until) : impl_(std::make_unique<Impl>()) {
    impl_->until = until;
    start(listen_unix(impl_->path, false));
}

SilentSocket::SilentSocket(platform::UniqueFd listener, std::function<void(int fd)> greet, Hangup hangup)
    : impl_(std::make_unique<Impl>()) {
    impl_->greet = std::move(greet);
    impl_->hangup = hangup;
    impl_->path.clear();
    start(std::move(listener));
}

void SilentSocket::start(platform::UniqueFd listener) {
    auto stop = platform::make_wake_fd();
    // On failure no thread starts and the listener is not stored, so path() returns an empty
    // string and the destructor has nothing to join.
    if (!listener || !stop) return;
    impl_->listener = std::move(listener);
    impl_->stop = std::move(*stop);
    // Started last, because serve() uses the descriptors and settings without a lock.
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

int SilentSocket::greeted() const { return impl_->greeted.load(); }

platform::UniqueFd listen_unix(const std::string& path, bool abstract) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // An abstract name starts with a zero byte and has no terminating one.
    const size_t at = abstract ? 1 : 0;
    // The extra byte is the terminator of a file path or the leading zero of an abstract name, so
    // both forms have the same length: "abc" takes 4 bytes. The zeroed address supplies that byte.
    if (path.size() + 1 > sizeof addr.sun_path) return {};
    std::memcpy(addr.sun_path + at, path.data(), path.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    platform::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s || ::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), length) != 0) return {};
    if (::listen(s.get(), 64) != 0) return {};
    return s;
}

}  // namespace zolt::test
