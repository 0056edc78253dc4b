/*
 * Runs a child process with its three standard streams on pipes, driven entirely from the calling
 * thread. Output moves only when a waiting method calls pump, which polls both pipes and appends
 * to out_ and err_. The text waits count over the whole collected output, so text that came
 * earlier still satisfies them. wait_exit and stop drop child_, after which pump, send and signal
 * do nothing, while the collected text stays readable.
 */
#include "support/background.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

namespace zolt::test {

Background::Background(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    auto child = platform::Child::spawn(
        {argv, env, platform::Stdio::Pipe, platform::Stdio::Pipe, platform::Stdio::Pipe});
    if (!child) {
        // A failed start does not throw: child_ stays empty and the reason is kept for
        // start_error().
        start_error_ = child.error().message;
        return;
    }
    child_.emplace(std::move(*child));
}

Background::~Background() { stop(); }

size_t Background::count(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    // Stepping by one counts overlapping matches: "aa" is found twice in "aaa".
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

bool Background::pump(std::chrono::milliseconds bound) {
    if (!child_ || (!out_open_ && !err_open_)) return false;
    // poll ignores a negative descriptor, so a stream that has ended drops out of the round.
    pollfd fds[2] = {{out_open_ ? child_->stdout_fd() : -1, POLLIN, 0},
                     {err_open_ ? child_->stderr_fd() : -1, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(bound.count())) <= 0) return false;
    bool got = false;
    for (int i = 0; i < 2; ++i) {
        // A hang-up may come without POLLIN. It must still lead to a read, since only the read's
        // result marks the stream as closed.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
            (i == 0 ? out_open_ : err_open_) = false;
            continue;
        }
        (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
        got = true;
    }
    return got;
}

bool Background::wait_in(const std::string& which, const std::string& text, size_t times,
                         std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const size_t seen = which == "either" ? count(out_, text) + count(err_, text)
                                              : count(which == "out" ? out_ : err_, text);
        if (seen >= times) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Checked after the count, so text already collected wins even when the time is up. With
        // both streams closed no more can come, and waiting on would be pointless.
        if (left.count() <= 0 || (!out_open_ && !err_open_)) return false;
        pump(left);
    }
}

bool Background::wait_either(const std::string& text, std::chrono::milliseconds bound) {
    return wait_in("either", text, 1, bound);
}

bool Background::wait_out(const std::string& text, size_t times, std::chrono::milliseconds bound) {
    return wait_in("out", text, times, bound);
}

bool Background::wait_err(const std::string& text, size_t times, std::chrono::milliseconds bound) {
    return wait_in("err", text, times, bound);
}

void Background::settle(std::chrono::milliseconds quiet) {
    const auto deadline = std::chrono::steady_clock::now() + quiet;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        // New output does not extend or end the wait; only the deadline or the end of both streams
        // does.
        if (!pump(left) && (!out_open_ && !err_open_)) return;
    }
}

void Background::send(const std::string& line) {
    if (!child_ || child_->stdin_fd() < 0) return;
    const std::string text = line + "\n";
    [[maybe_unused]] ssize_t n = ::write(child_->stdin_fd(), text.data(), text.size());
}

void Background::signal(int sig) {
    if (child_) ::kill(child_->pid(), sig);
}

std::optional<platform::ExitStatus> Background::wait_exit(std::chrono::milliseconds bound) {
    if (!child_) return std::nullopt;
    settle(std::chrono::milliseconds(0));
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // Reading goes on until both streams end, because a child blocked on a full pipe would never
    // exit.
    while ((out_open_ || err_open_) && std::chrono::steady_clock::now() < deadline)
        pump(std::chrono::milliseconds(50));
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The deadline may have passed while reading; the 1 ms minimum keeps the wait from being zero
    // or negative.
    auto status = child_->wait_for(std::max(left, std::chrono::milliseconds(1)));
    // Dropped even when the child did not end in time, so a second call returns nullopt.
    child_.reset();
    if (!status) return std::nullopt;
    return *status;
}

void Background::stop() {
    if (!child_) return;
    ::kill(child_->pid(), SIGTERM);
    (void)child_->wait_for(std::chrono::seconds(3));
    child_.reset();
}

}  // namespace zolt::test
