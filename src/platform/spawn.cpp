/*
 * Starts child processes with posix_spawn, exchanges data with them over pipes and makes sure they
 * are reaped. A Child owns the pid, an optional process group, a pidfd and our pipe ends; -1 in
 * pid_ or pgid_ means there is nothing left to signal or wait for. The waiting methods share one
 * reaping loop that works against a fixed deadline, and callers decide whether a timeout leaves
 * the child running or kills it. Destroying or overwriting a Child kills what it still owns, so it
 * must be kept for as long as the process should live.
 */
#include "platform/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/fd.hpp"

extern char** environ;

namespace zolt::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Frees the action list on every return path, since spawning can fail halfway through its setup.
struct FileActions {
    posix_spawn_file_actions_t fa;
    FileActions() { posix_spawn_file_actions_init(&fa); }
    ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

struct SpawnAttr {
    posix_spawnattr_t attr;
    SpawnAttr() { posix_spawnattr_init(&attr); }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
};

// One pipe, both ends close-on-exec. The child's end is kept above the
// standard descriptors so that dup2 onto 0..2 always makes a fresh,
// inheritable copy (dup2 of a descriptor onto itself would keep the
// close-on-exec flag and leave the child without the stream).
Result<std::pair<UniqueFd, UniqueFd>> make_pipe(bool child_reads) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail_errno(errno, "cannot create a pipe");
    std::pair<UniqueFd, UniqueFd> ends;  // first: the child's end, second: ours
    ends.first.reset(child_reads ? fds[0] : fds[1]);
    ends.second.reset(child_reads ? fds[1] : fds[0]);
    // If our own standard input and output are closed, pipe2 may hand out 0 and 1. The child's end
    // is then copied to 3 or above, and reset closes the low one.
    if (ends.first.get() < 3) {
        const int lifted = ::fcntl(ends.first.get(), F_DUPFD_CLOEXEC, 3);
        if (lifted < 0) return fail_errno(errno, "cannot create a pipe");
        ends.first.reset(lifted);
    }
    return ends;
}

// A result of -1 is not an error for callers: waiting then falls back to short sleeps, and
// signalling to the plain pid.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// Rounds up, so 0.3 ms left becomes 1 and a result of 0 means the deadline has been reached. A
// past deadline also gives 0, never a negative number, which poll would take as waiting without
// limit. The upper clamp keeps the value within int.
int milliseconds_until(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1'000'000'000));
}

// An exit with status 3 gives code 3. Death by a signal gives code -1 with the signal's number, so
// code alone cannot tell which signal it was.
ExitStatus decode(int status) {
    ExitStatus s;
    if (WIFEXITED(status)) {
        s.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        s.code = -1;
        s.signal = WTERMSIG(status);
    }
    return s;
}

}  // namespace

void ignore_sigpipe() {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
}

std::vector<std::string> child_environment() {
    constexpr std::string_view DROP = "LD_LIBRARY_PATH";
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        // The name is compared whole, so a variable that merely starts with the dropped name is
        // kept. An entry without an equals sign counts as all name.
        const std::string_view name = entry.substr(0, entry.find('='));
        if (name == DROP) continue;
        env.emplace_back(entry);
    }
    return env;
}

// The file actions run in the child in the order they are added here. Our copies of the child's
// pipe ends must stay open until posix_spawnp has run; they close when this function returns,
// without which reading the child's output would never reach its end.
Result<Child> Child::spawn(const SpawnOptions& options) {
    if (options.argv.empty() || options.argv[0].empty()) return fail("no program to start");
    const std::string& program = options.argv[0];

    // A child that exits without reading its input must cost us an EPIPE,
    // never the process.
    if (options.stdin_mode == Stdio::Pipe) ignore_sigpipe();

    Child child;
    FileActions actions;
    std::array<UniqueFd, 3> child_ends;
    const std::array<Stdio, 3> modes = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
    std::array<UniqueFd*, 3> ours = {&child.stdin_fd_, &child.stdout_fd_, &child.stderr_fd_};

    for (int fd = 0; fd < 3; ++fd) {
        switch (modes[static_cast<std::size_t>(fd)]) {
            case Stdio::Inherit:
                break;
            case Stdio::Null:
                posix_spawn_file_actions_addopen(&actions.fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                                 0);
                break;
            case Stdio::Pipe: {
                auto ends = make_pipe(fd == 0);
                if (!ends) return std::unexpected(std::move(ends.error()));
                // The action stores the descriptor's number, which stays the same when ownership
                // moves to child_ends below.
                posix_spawn_file_actions_adddup2(&actions.fa, ends->first.get(), fd);
                *ours[static_cast<std::size_t>(fd)] = std::move(ends->second);
                child_ends[static_cast<std::size_t>(fd)] = std::move(ends->first);
                break;
            }
        }
    }
    // Whatever else is open here (descriptors of libraries that forgot
    // close-on-exec included) stays with us.
    posix_spawn_file_actions_addclosefrom_np(&actions.fa, 3);

    SpawnAttr attr;
    sigset_t empty;
    // The child would otherwise inherit our blocked signals, and ignored ones such as SIGPIPE
    // would stay ignored across exec. It starts with an empty mask and default actions instead.
    sigemptyset(&empty);
    sigset_t all;
    sigfillset(&all);
    // The action of these two signals cannot be changed, so they are left out of the set.
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr.attr, &empty);
    posix_spawnattr_setsigdefault(&attr.attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.own_group) {
        // Group 0 makes the child the leader of a new group whose number is its own pid, which is
        // why pgid_ can be set from pid below.
        posix_spawnattr_setpgroup(&attr.attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr.attr, flags);

    // The pointers borrow from the strings in options.argv, and those in envp from env, so both
    // must outlive the spawn call. Each array ends with a null pointer, as exec expects.
    std::vector<char*> argv;
    argv.reserve(options.argv.size() + 1);
    for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    const std::vector<std::string> env = options.env ? *options.env : child_environment();
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, program.c_str(), &actions.fa, &attr.attr, argv.data(), envp.data());
    // posix_spawnp returns the error number itself, so rc is reported and not errno.
    if (rc != 0) return fail_errno(rc, "cannot start {}", program);
    child.pid_ = pid;
    if (options.own_group) child.pgid_ = pid;
    child.pidfd_.reset(open_pidfd(pid));
    return child;
}

// The source is left with -1 for both numbers, so its destructor cannot kill the process that has
// just changed hands.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pgid_(std::exchange(other.pgid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdin_fd_(std::move(other.stdin_fd_)),
      stdout_fd_(std::move(other.stdout_fd_)),
      stderr_fd_(std::move(other.stderr_fd_)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // The process held until now is killed and reaped first, because overwriting its pid would
        // leave nobody to wait for it.
        kill();
        close_fds();
        pid_ = std::exchange(other.pid_, -1);
        pgid_ = std::exchange(other.pgid_, -1);
        pidfd_ = std::move(other.pidfd_);
        stdin_fd_ = std::move(other.stdin_fd_);
        stdout_fd_ = std::move(other.stdout_fd_);
        stderr_fd_ = std::move(other.stderr_fd_);
    }
    return *this;
}

Child::~Child() {
    kill();
    close_fds();
}

void Child::close_fds() noexcept {
    for (UniqueFd* fd : {&pidfd_, &stdin_fd_, &stdout_fd_, &stderr_fd_}) fd->reset();
}

// Signal 0 only tests whether the group exists. Just ESRCH counts as empty; a refusal for lack of
// permission means that members remain.
void Child::forget_empty_group() noexcept {
    if (pgid_ > 0 && ::kill(-pgid_, 0) != 0 && errno == ESRCH) pgid_ = -1;
}

bool Child::signal(int sig) noexcept {
    // The group keeps its number while it has a member (the leader until it
    // is reaped); a group found empty at the reap is forgotten then, as its
    // number may go to somebody else's group.
    if (pgid_ > 0 && ::kill(-pgid_, sig) == 0) return true;
    if (pid_ <= 0) return false;
        // Through the pidfd the signal can only reach this child, even if it
        // was reaped elsewhere and its number reused.
#ifdef SYS_pidfd_send_signal
    if (pidfd_ && ::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0) == 0) return true;
#endif
    return ::kill(pid_, sig) == 0;
}

// Kills the group first, then the child itself, and blocks until the child is reaped. Clearing
// pgid_ before signal() makes that call go to the child alone. A repeated call finds both numbers
// at -1 and does nothing.
void Child::kill() {
    if (pgid_ > 0) {
        ::kill(-pgid_, SIGKILL);
        pgid_ = -1;
    }
    if (pid_ <= 0) return;
    signal(SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

void Child::close_stdin() noexcept { stdin_fd_.reset(); }

// Leaves the child running on a timeout and returns nullopt. A child that was already reaped, or
// cannot be waited for, gives code -1 at once.
std::optional<ExitStatus> Child::wait_exit(std::chrono::milliseconds timeout) {
    auto r = reap_before(Clock::now() + timeout);
    if (!r) return ExitStatus{.code = -1};
    return *r;
}

ExitStatus Child::terminate(std::chrono::milliseconds grace) {
    if (pid_ <= 0) {
        end_group(grace);
        return ExitStatus{.code = -1};
    }
    const auto deadline = Clock::now() + grace;
    signal(SIGTERM);
    if (auto r = reap_before(deadline); r && *r) {
        // The group shares the one grace period. With 500 ms granted and a child that exits after
        // 200, the remaining members get about 300 more before SIGKILL.
        end_group(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
        return **r;
    }
    if (pid_ > 0) kill();
    return ExitStatus{.code = -1, .signal = SIGKILL};
}

// Deals with members that outlive the child, so callers reach it once pid_ is -1. A grace of zero
// or less skips the loop and kills right after SIGTERM.
void Child::end_group(std::chrono::milliseconds grace) {
    if (pgid_ <= 0) return;
    if (::kill(-pgid_, SIGTERM) != 0) {
        pgid_ = -1;  // nobody left
        return;
    }
    // No descriptor tells when the last member of a group is gone: look
    // again every few milliseconds.
    const auto deadline = Clock::now() + grace;
    while (Clock::now() < deadline) {
        if (::kill(-pgid_, 0) != 0 && errno == ESRCH) {
            pgid_ = -1;
            return;
        }
        ::usleep(5000);
    }
    kill();
}

Result<ExitStatus> Child::wait_for(std::chrono::milliseconds timeout) {
    return wait_until(Clock::now() + timeout, timeout);
}

// Three outcomes: an error when there is no child to wait for, an empty optional at the deadline,
// or the exit status. The child is checked before the clock, so even a deadline already past
// collects a child that has exited.
Result<std::optional<ExitStatus>> Child::reap_before(Clock::time_point deadline) {
    if (pid_ <= 0) return fail("the child was already waited for");
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // Forgotten as soon as it is reaped, since the kernel may now give the number to
            // another process.
            pid_ = -1;
            forget_empty_group();
            return decode(status);
        }
        if (r < 0 && errno != EINTR) {
            const int e = errno;
            pid_ = -1;
            return fail_errno(e, "cannot wait for the child");
        }
        const int left = milliseconds_until(deadline);
        if (left == 0) return std::optional<ExitStatus>{};
        if (pidfd_) {
            // A pidfd becomes readable when the process exits, so this wakes at once. The result
            // is not needed: whatever ended the poll, the loop asks waitpid and the clock again.
            pollfd p{pidfd_.get(), POLLIN, 0};
            ::poll(&p, 1, left);
        } else {
            ::usleep(static_cast<useconds_t>(std::min(left, 5) * 1000));
        }
    }
}

// Closing stdin first lets a child that reads to the end of its input finish. The budget serves
// only the message; the deadline decides.
Result<ExitStatus> Child::wait_until(Clock::time_point deadline, std::chrono::milliseconds budget) {
    close_stdin();
    auto r = reap_before(deadline);
    if (!r) return std::unexpected(std::move(r.error()));
    if (*r) return **r;
    kill();
    return fail("the child did not exit within {} ms and was killed", budget.count());
}

// Feeds the input and collects both outputs in one loop. Doing one after the other could hang: the
// child blocks on a full output pipe while we block writing its input. One deadline covers the
// transfer and the wait for the exit.
Result<Output> Child::communicate(std::string_view input, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    Output result;
    std::size_t written = 0;

    if (stdin_fd_) {
        ::fcntl(stdin_fd_.get(), F_SETFL, ::fcntl(stdin_fd_.get(), F_GETFL) | O_NONBLOCK);
        if (input.empty()) stdin_fd_.reset();
    }

    while (stdin_fd_ || stdout_fd_ || stderr_fd_) {
        const int left = milliseconds_until(deadline);
        if (left == 0) {
            kill();
            close_fds();
            return fail("the child did not exit within {} ms and was killed", timeout.count());
        }
        std::array<pollfd, 3> fds{};
        nfds_t n = 0;
        // Closed streams are skipped, so a position in fds does not identify a stream; owners maps
        // it back.
        UniqueFd* owners[3];
        for (UniqueFd* fd : {&stdin_fd_, &stdout_fd_, &stderr_fd_}) {
            if (!*fd) continue;
            fds[n] = pollfd{fd->get(), static_cast<short>(fd == &stdin_fd_ ? POLLOUT : POLLIN), 0};
            owners[n++] = fd;
        }
        const int ready = ::poll(fds.data(), n, left);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return fail_errno(errno, "cannot poll the child's streams");
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            UniqueFd* fd = owners[i];
            if (fd == &stdin_fd_) {
                const ssize_t w = ::write(fd->get(), input.data() + written, input.size() - written);
                if (w < 0) {
                    if (errno == EINTR || errno == EAGAIN) continue;
                    const int e = errno;
                    fd->reset();
                    return fail_errno(e, "cannot write to the child");
                }
                // A write may take only part. If 4096 of 10000 bytes go through, the next round
                // continues at 4096 with 5904 left, and stdin closes when the two sizes meet.
                written += static_cast<std::size_t>(w);
                if (written == input.size()) fd->reset();
                continue;
            }
            char buf[4096];
            const ssize_t r = ::read(fd->get(), buf, sizeof buf);
            if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // Zero bytes means that every writer has closed the pipe. A read error ends the stream
            // the same way, and what was collected so far is kept.
            if (r <= 0) {
                fd->reset();
                continue;
            }
            (fd == &stdout_fd_ ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
        }
    }

    // The streams can close before the process exits, so the status is awaited with whatever time
    // is left.
    auto status = wait_until(deadline, timeout);
    if (!status) return std::unexpected(std::move(status.error()));
    result.status = *status;
    return result;
}

}  // namespace zolt::platform
