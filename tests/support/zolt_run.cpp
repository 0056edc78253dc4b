/*
 * Starts the program under test with both output streams piped, and gathers them on two threads
 * while the test thread polls, signals or waits for it. The buffers are shared under one mutex,
 * and the threads end when their pipes do, so teardown and finish wait for them before the results
 * are final. The fixture makes the test process adopt orphaned descendants, so that helpers left
 * behind can be reaped between tests.
 */
#include "support/zolt_run.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace zolt::test {

bool running(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name in parentheses may itself hold ")" or spaces, so the last ")" is the
    // anchor: in "12 (a) b) S 1" the state "S" sits two characters after it.
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

ZoltRun::ZoltRun(const Rig& rig, const std::vector<std::string>& args, const std::vector<std::string>& env,
                 const std::string& binary) {
    platform::SpawnOptions so;
    so.argv = {binary.empty() ? zolt_binary() : binary};
    so.argv.insert(so.argv.end(), args.begin(), args.end());
    so.env = rig.environment(env);
    so.stdout_mode = so.stderr_mode = platform::Stdio::Pipe;
    auto child = platform::Child::spawn(so);
    if (!child) {
        ADD_FAILURE() << child.error().message;
        return;
    }
    // The child must be in place before the threads start, since both read their descriptor from
    // it.
    child_.emplace(std::move(*child));
    out_thread_ = std::thread([this] { drain(child_->stdout_fd(), out_); });
    err_thread_ = std::thread([this] { drain(child_->stderr_fd(), err_); });
}

ZoltRun::~ZoltRun() {
    // Killing comes first: join blocks until both pipes reach end of file.
    if (child_) child_->kill();
    join();
}

bool ZoltRun::wait_for(const std::string& needle, std::chrono::milliseconds bound, size_t from) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        {
            // The lock ends before the sleep, so the drain threads can append between polls.
            std::lock_guard l(m_);
            if (err_.size() > from && err_.find(needle, from) != std::string::npos) return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string ZoltRun::err() const {
    std::lock_guard l(m_);
    return err_;
}

bool ZoltRun::signal(int sig) const { return child_ && ::kill(child_->pid(), sig) == 0; }

ZoltRun::Done ZoltRun::finish(std::chrono::milliseconds bound) {
    Done d;
    if (!child_) return d;
    auto r = child_->wait_for(bound);
    // Joined before locking, because drain needs the mutex to store its last bytes.
    join();
    std::lock_guard l(m_);
    d.out = out_;
    d.err = err_;
    if (!r) {
        d.err += "\n(" + r.error().message + ")";
        return d;
    }
    // Death by SIGTERM (15) gives 143, as in a shell.
    d.code = r->signal ? 128 + r->signal : r->code;
    return d;
}

void ZoltRun::drain(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        std::lock_guard l(m_);
        into.append(buf, static_cast<size_t>(n));
    }
}

void ZoltRun::join() {
    if (out_thread_.joinable()) out_thread_.join();
    if (err_thread_.joinable()) err_thread_.join();
}

bool enter_overlay(VInput& input, ZoltRun& run, int x, int y, size_t from) {
    for (int i = 0; i < 20; ++i) {
        // The one-pixel detour makes real motion even when the pointer already rests on the
        // target.
        if (!input.move_abs(x + 1, y + 1) || !input.move_abs(x, y)) return false;
        if (run.wait_for("[startup]", std::chrono::milliseconds(250), from)) return true;
    }
    return false;
}

void reap_children(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t r = ::waitpid(-1, nullptr, WNOHANG);
        // No children remain, normally; a reaped one loops again without sleeping.
        if (r < 0) break;
        if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void OverlayRigTest::SetUp() {
    RigTest::SetUp();
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    home_ = std::make_unique<TempHome>(rig().get("RIG_DIR") + "/overlay-e2e");
    ::chmod(home_->root.c_str(), 0755);
    input_ = std::make_unique<VInput>(rig());
    rig().run({"wl-copy", "--clear"});
}

void OverlayRigTest::TearDown() {
    input_.reset();
    rig().run({"wl-copy", "--clear"});
    // Runs while this process is still the subreaper and before the home goes away.
    reap_children();
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    home_.reset();
}

}  // namespace zolt::test
