#include "support/hung_x_server.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/silent_socket.hpp"

namespace zolt::test {

namespace {

bool file_exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, static_cast<uint16_t>(v));
    put16(out, static_cast<uint16_t>(v >> 16));
}

// A successful set-up in little-endian order: one 24-bit TrueColor screen of
// 640x480 with one depth, one visual and one pixmap format.
std::vector<uint8_t> setup_reply() {
    const std::string vendor = "hung";  // a multiple of four: no pad
    std::vector<uint8_t> data;
    put32(data, 1);           // release
    put32(data, 0x00200000);  // resource id base
    put32(data, 0x001fffff);  // resource id mask
    put32(data, 0);           // motion buffer size
    put16(data, static_cast<uint16_t>(vendor.size()));
    put16(data, 0xffff);                                                // maximum request length
    data.insert(data.end(), {1, 1, 0, 0, 32, 32, 8, 255, 0, 0, 0, 0});  // screens, formats, orders, keycodes
    data.insert(data.end(), vendor.begin(), vendor.end());
    data.insert(data.end(), {24, 32, 32, 0, 0, 0, 0, 0});                  // the pixmap format
    for (uint32_t v : {0x100u, 0x20u, 0xffffffu, 0u, 0u}) put32(data, v);  // root, colormap, pixels, masks
    for (uint16_t v : {640, 480, 170, 127, 1, 1}) put16(data, v);
    put32(data, 0x21);                       // root visual
    data.insert(data.end(), {0, 0, 24, 1});  // backing stores, save unders, depth, depths
    data.insert(data.end(), {24, 0});
    put16(data, 1);  // visuals
    put32(data, 0);
    put32(data, 0x21);
    data.insert(data.end(), {4, 8});  // TrueColor, bits per rgb
    put16(data, 256);
    for (uint32_t v : {0xff0000u, 0x00ff00u, 0x0000ffu, 0u}) put32(data, v);
    std::vector<uint8_t> out = {1, 0};
    put16(out, 11);
    put16(out, 0);
    put16(out, static_cast<uint16_t>(data.size() / 4));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

bool read_all(int fd, uint8_t* buf, size_t n) {
    while (n > 0) {
        const ssize_t got = ::read(fd, buf, n);
        if (got <= 0) return false;
        buf += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// Reads the client's set-up request (its header, then the authorization) and
// answers it.
void answer_setup(int fd) {
    uint8_t head[12];
    if (!read_all(fd, head, sizeof head)) return;
    const bool little = head[0] == 'l';
    auto u16 = [&](int at) { return little ? head[at] | head[at + 1] << 8 : head[at] << 8 | head[at + 1]; };
    auto padded = [](size_t n) { return (n + 3) & ~size_t{3}; };
    std::vector<uint8_t> auth(padded(u16(6)) + padded(u16(8)));
    if (!read_all(fd, auth.data(), auth.size()) || !little) return;
    const auto reply = setup_reply();
    (void)!::write(fd, reply.data(), reply.size());
}

// Reads the client's set-up request and answers it as a server that speaks
// something else.
void answer_otherwise(int fd) {
    uint8_t head[12];
    if (!read_all(fd, head, sizeof head)) return;
    const std::string text = "ERROR unknown protocol\r\n";
    (void)!::write(fd, text.data(), text.size());
}

}  // namespace

struct HungXServer::Impl {
    std::string display;
    std::string file;  // the socket file to remove, if any
    std::unique_ptr<SilentSocket> server;

    // Takes the first display number from `first` on that no server uses,
    // by either address.
    bool claim(Address address, int first, std::function<void(int)> greet, SilentSocket::Hangup hangup) {
        for (int n = first; n < first + 200; ++n) {
            const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
            if (file_exists(path)) continue;
            platform::UniqueFd listener = listen_unix(path, true);
            if (!listener) continue;
            if (address == Address::File) {
                // libxcb goes on to the file once nothing listens at the abstract name.
                listener.reset();
                listener = listen_unix(path, false);
                if (!listener) continue;
                file = path;
            }
            display = ":" + std::to_string(n);
            server = std::make_unique<SilentSocket>(std::move(listener), std::move(greet), hangup);
            return true;
        }
        return false;
    }
};

HungXServer::HungXServer(Address address, Answers answers) : impl_(std::make_unique<Impl>()) {
    ::mkdir("/tmp/.X11-unix", 01777);
    std::function<void(int)> greet;
    if (answers == Answers::SetupOnly) greet = answer_setup;
    if (answers == Answers::OtherProtocol) greet = answer_otherwise;
    const bool closes = answers == Answers::Closes || answers == Answers::OtherProtocol;
    // Side by side test runs start at different numbers.
    impl_->claim(address, 600 + static_cast<int>(::getpid() % 300), std::move(greet),
                 closes ? SilentSocket::Hangup::AtOnce : SilentSocket::Hangup::Never);
}

HungXServer::~HungXServer() {
    impl_->server.reset();
    if (!impl_->file.empty()) ::unlink(impl_->file.c_str());
}

std::string HungXServer::display() const { return impl_->display; }

int HungXServer::accepted() const { return impl_->server ? impl_->server->accepted() : 0; }

}  // namespace zolt::test
