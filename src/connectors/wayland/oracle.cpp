/*
 * Asks a running Hyprland for its version over a Unix socket and turns the answer into a yes or no
 * on the legacy Enter correction. hyprland_legacy_enter() builds two candidate socket paths from
 * the environment, ask() sends the request and collects the reply, and parse_version() picks the
 * number out of the text. A path that gives no usable version passes the question to the next one,
 * and when none answers the result is false. No state is kept between calls.
 */
#include "connectors/wayland/oracle.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/terminal.hpp"
#include "platform/fd.hpp"
#include "platform/unicode.hpp"

namespace zolt::connectors::wayland::oracle {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_commas(std::string_view w) {
    while (!w.empty() && w.back() == ',') w.remove_suffix(1);
    return w;
}

// The whole string has to be decimal digits: trailing text such as "56-rc" fails, and so does a
// value above 32 bits. One leading plus is dropped first because from_chars does not accept it.
std::optional<uint32_t> parse_u32(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// "v0.56.1," loses its v and comma, splits at the first dot into "0" and "56.1", and the second
// part is cut at its own dot, giving {0, 56}. With "0.56" there is no second dot, so find returns
// npos and substr keeps the whole rest.
std::optional<std::pair<uint32_t, uint32_t>> parse_candidate(std::string_view w) {
    while (w.starts_with('v')) w.remove_prefix(1);
    w = trim_commas(w);
    const size_t dot = w.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view major = w.substr(0, dot);
    std::string_view rest = w.substr(dot + 1);
    std::string_view minor = rest.substr(0, rest.find('.'));
    auto a = parse_u32(major), b = parse_u32(minor);
    if (!a || !b) return std::nullopt;
    return std::pair{*a, *b};
}

// Asks one socket path; the reply text, or nothing when the exchange failed.
std::optional<std::string> ask(const std::string& path) {
    sockaddr_un addr{};
    // The path must leave room for its terminating NUL, which the memcpy below copies along with
    // it; a longer path is refused, not truncated.
    if (path.size() >= sizeof addr.sun_path) return std::nullopt;
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::nullopt;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
    // The limit of 200 ms holds for each send or read, not for the whole exchange, and keeps a
    // silent peer from blocking the caller forever.
    const timeval limit{0, 200 * 1000};
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::string_view request = "version";
    while (!request.empty()) {
        // MSG_NOSIGNAL turns a peer that has closed the socket into an error return instead of a
        // SIGPIPE that would end the process. A send may take only part of the request, so the
        // loop drops what was sent and goes on.
        const ssize_t n = ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        request.remove_prefix(static_cast<size_t>(n));
    }
    std::string reply;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // End of stream, a timeout and a read error all end the loop, and whatever arrived before
        // is still used.
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
    }
    // An invalid reply becomes an empty string, not nullopt; parse_version() then finds no version
    // in it and the caller moves on to its next path.
    if (!platform::is_utf8(reply)) reply.clear();
    return reply;
}

}  // namespace

std::optional<std::pair<uint32_t, uint32_t>> parse_version(std::string_view reply) {
    bool after_marker = false;
    size_t i = 0;
    while (i < reply.size()) {
        while (i < reply.size() && is_space(reply[i])) ++i;
        const size_t start = i;
        while (i < reply.size() && !is_space(reply[i])) ++i;
        if (start == i) break;
        const std::string_view word = reply.substr(start, i - start);
        if (after_marker) {
            if (auto v = parse_candidate(word)) return v;
        }
        const std::string_view bare = trim_commas(word);
        // Set anew for each word, so only the word directly after a marker is tried. In "Tag:
        // v0.55.0, commits" the second word gives {0, 55}; if it did not parse, the scan would go
        // on to a later marker.
        after_marker = bare == "Hyprland" || bare == "Tag:";
    }
    return std::nullopt;
}

bool hyprland_legacy_enter() {
    const char* sig = std::getenv("HYPRLAND_INSTANCE_SIGNATURE");
    if (!sig || !platform::is_utf8(sig)) return false;
    const char* rt = std::getenv("XDG_RUNTIME_DIR");
    const std::string runtime = rt && platform::is_utf8(rt) ? rt : "/run/user/1000";
    const std::string paths[] = {fmt::format("{}/hypr/{}/.socket.sock", runtime, sig),
                                 fmt::format("/tmp/hypr/{}/.socket.sock", sig)};
    for (const auto& path : paths) {
        auto reply = ask(path);
        if (!reply) continue;
        if (auto v = parse_version(*reply)) {
            const auto [major, minor] = *v;
            // 0.56 gives true, 0.57 and 1.0 give false. The first path that yields a version
            // decides, and the second is then not asked.
            if (major == 0 && minor < 57) {
                core::terminal::log_step("Oracle", "Hyprland {}.{} → legacy batch-Enter correction", major,
                                         minor);
                return true;
            }
            core::terminal::log_step("Oracle", "Hyprland {}.{} → spec-compliant Enter", major, minor);
            return false;
        }
    }
    core::terminal::log_warn(
        "Hyprland version unknown (IPC socket unreadable) — assuming spec-compliant Enter");
    return false;
}

}  // namespace zolt::connectors::wayland::oracle
