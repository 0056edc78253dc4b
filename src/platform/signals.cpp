#include "platform/signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <cstring>

namespace zolt::platform {

namespace {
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

}  // namespace zolt::platform
