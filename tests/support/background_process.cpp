/*
 * Runs a child process whose standard output and error are collected by a reader thread while the
 * test goes on. The reader appends to out_ and err_ under m_ and wakes waiters through cv_; eof_
 * tells them that no more will come. wait takes the exit status, then stops and joins the reader
 * before copying the texts. reaped_ is used outside m_, so signal and wait belong on the same
 * thread.
 */
#include "support/background_process.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace zolt::test {

Result<std::unique_ptr<BackgroundProcess>> BackgroundProcess::start(const std::vector<std::string>& argv,
                                                                    const std::vector<std::string>& envp) {
    auto child = platform::Child::spawn({.argv = argv,
                                         .env = envp,
                                         .stdin_mode = platform::Stdio::Null,
                                         .stdout_mode = platform::Stdio::Pipe,
                                         .stderr_mode = platform::Stdio::Pipe});
    if (!child) return std::unexpected(std::move(child.error()));
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<BackgroundProcess> p(new BackgroundProcess());
    p->child_.emplace(std::move(*child));
    const int out = p->child_->stdout_fd(), err = p->child_->stderr_fd();
    // The raw pointer stays valid because the object keeps its heap address and the destructor
    // joins the thread.
    p->reader_ =
        std::jthread([raw = p.get(), out, err](std::stop_token st) { raw->read_loop(st, out, err); });
    return p;
}

BackgroundProcess::~BackgroundProcess() {
    if (child_) child_->kill();
    reader_.request_stop();
    if (reader_.joinable()) reader_.join();
}

void BackgroundProcess::read_loop(std::stop_token st, int out_fd, int err_fd) {
    std::array<pollfd, 2> fds{pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
    int open = 2;
    std::array<char, 4096> buf{};
    while (open > 0) {
        // A helper the program left behind may hold the pipes open: stop when asked.
        const int rc = ::poll(fds.data(), fds.size(), 50);
        if (rc < 0 && errno != EINTR) break;
        if (rc <= 0) {
            // Looked at only when a round brings nothing, so output already in the pipes is read
            // first.
            if (st.stop_requested()) break;
            continue;
        }
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            std::lock_guard g(m_);
            if (n <= 0) {
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? out_ : err_).append(buf.data(), static_cast<size_t>(n));
            }
            cv_.notify_all();
        }
    }
    std::lock_guard g(m_);
    // Set on every way out of the loop, or a waiter would sit out its full timeout.
    eof_ = true;
    cv_.notify_all();
}

bool BackgroundProcess::wait_for_stderr(std::string_view text, std::chrono::milliseconds timeout,
                                        size_t from) {
    std::unique_lock g(m_);
    // The end of output also ends the wait, so the text is searched again to tell the two apart.
    // Passing an earlier err().size() as from matches only newer text.
    return cv_.wait_for(g, timeout, [&] {
        return (err_.size() > from && err_.find(text, from) != std::string::npos) || eof_;
    }) && err_.find(text, from) != std::string::npos;
}

size_t BackgroundProcess::count_in_stderr(std::string_view text) const {
    std::lock_guard g(m_);
    size_t n = 0;
    for (size_t at = err_.find(text); at != std::string::npos; at = err_.find(text, at + text.size())) ++n;
    return n;
}

std::string BackgroundProcess::err() const {
    std::lock_guard g(m_);
    return err_;
}

void BackgroundProcess::signal(int sig) {
    // Once reaped, the pid may belong to another process.
    if (!reaped_ && child_ && child_->pid() > 0) ::kill(child_->pid(), sig);
}

ProcessResult BackgroundProcess::wait(std::chrono::milliseconds timeout) {
    ProcessResult r;
    auto status = child_->wait_for(timeout);
    reaped_ = true;
    {
        std::unique_lock g(m_);
        // The last output can still be in the pipes after the exit. The bound matters when a
        // helper holds them open.
        cv_.wait_for(g, std::chrono::seconds(1), [&] { return eof_; });
    }
    reader_.request_stop();
    if (reader_.joinable()) reader_.join();
    {
        std::lock_guard g(m_);
        r.out = out_;
        r.err = err_;
    }
    if (!status) {
        r.timed_out = true;
        return r;
    }
    r.signal = status->signal;
    // A child ended by a signal has no exit code: SIGTERM gives -1 here and the number in
    // r.signal.
    r.exit_code = status->signal ? -1 : status->code;
    return r;
}

}  // namespace zolt::test
