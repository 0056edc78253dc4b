/*
 * Turns process signals into descriptors that an event loop can poll. The user signals are blocked
 * and read through a signalfd, while the quit signals go through a handler that writes to an
 * eventfd. Installing must come before listening, and the handler and the rest share their state
 * through atomics.
 */
#include "platform/signals.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace zolt::platform {

namespace {
// Read by a signal handler: lock-free atomics only.
std::atomic<int> quit_wake{-1};
std::atomic<bool> quit_listened{false};
std::atomic<int> quit_received{0};
std::atomic<pid_t> quit_group{0};

extern "C" void on_quit_signal(int sig) {
    const int saved = errno;
    int none = 0;
    // The exchange succeeds only while quit_received is 0, so the first signal is recorded and a
    // second falls through to the immediate end below.
    if (quit_listened.load() && quit_received.compare_exchange_strong(none, sig)) {
        const uint64_t one = 1;
        (void)!::write(quit_wake.load(), &one, sizeof one);
        errno = saved;
        return;
    }
    if (const pid_t group = quit_group.load(); group > 0) ::kill(-group, SIGKILL);
    // Blocked while this handler runs, the signal ends the process on its return.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    errno = saved;
}

sigset_t user_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    return set;
}
}  // namespace

void block_user_signals() {
    const sigset_t set = user_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Result<UniqueFd> user_signal_fd() {
    const sigset_t set = user_signals();
    const int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) return fail_errno(errno, "signalfd");
    return UniqueFd(fd);
}

void install_quit_signals() {
    if (quit_wake.load() >= 0) return;
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return;  // the signals keep their default action
    // Stored before the handlers are installed, so the handler finds a valid descriptor.
    quit_wake = fd;
    struct sigaction sa {};
    sa.sa_handler = on_quit_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
}

Result<UniqueFd> listen_for_quit_signals() {
    const int fd = quit_wake.load();
    if (fd < 0) return fail("the quit signals are not handled");
    UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!copy) return fail_errno(errno, "cannot copy the quit signal descriptor");
    // Set only once the copy exists; until then a signal still ends the process. The copy shares
    // the eventfd's counter, so the handler's write makes it readable.
    quit_listened = true;
    return copy;
}

int quit_signal() { return quit_received.load(); }

void end_by_quit_signal() {
    const int sig = quit_received.load();
    if (sig == 0) return;
    ::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    // A blocked signal would merely stay pending after raise, and this function would return.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
}

void kill_group_on_quit(pid_t pgid) { quit_group = pgid; }

}  // namespace zolt::platform
