#pragma once
// Child processes, started the one safe way: posix_spawn with an explicit
// argv (no shell), an explicit environment without LD_LIBRARY_PATH, a clean
// signal mask with default dispositions, and no descriptor inherited except
// the standard streams set up here. Every wait on a child is bounded.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace zolt::platform {

// Ignores SIGPIPE for the whole process, so a write into a pipe whose reader
// has gone fails with EPIPE instead of ending the process. Start-up calls it
// first thing; calling it again does no harm.
void ignore_sigpipe();

// This process's environment minus LD_LIBRARY_PATH, as "NAME=value" entries.
// Read from environ; nothing is unset in this (threaded) process.
[[nodiscard]] std::vector<std::string> child_environment();

// Where a standard stream of the child goes.
enum class Stdio {
    Inherit,  // this process's own stream
    Null,     // the null device
    Pipe,     // a pipe to this process (stdin: we write; stdout/stderr: we read)
};

struct SpawnOptions {
    // argv[0] names the program; without a '/' it is looked up on PATH.
    std::vector<std::string> argv;
    // The child's whole environment; absent: child_environment().
    std::optional<std::vector<std::string>> env;
    Stdio stdin_mode = Stdio::Null;
    Stdio stdout_mode = Stdio::Null;
    Stdio stderr_mode = Stdio::Inherit;
    // The child leads a process group of its own, and every signal the Child
    // sends (terminate, kill, the destructor's) goes to that whole group:
    // what a wrapper script or the program itself started ends with it.
    bool own_group = false;
};

// How a child ended: an exit code, or the signal that ended it.
struct ExitStatus {
    int code = 0;    // valid when signal is 0
    int signal = 0;  // non-zero when a signal ended the child

    [[nodiscard]] bool success() const noexcept { return signal == 0 && code == 0; }
};

struct Output {
    ExitStatus status;
    std::string out;  // the child's standard output when piped, else empty
    std::string err;  // the child's standard error when piped, else empty
};

// A started child. Destroying one that has not been waited for kills it
// (SIGKILL) and reaps it, so no child outlives its owner as a zombie or runs
// on unsupervised.
class Child {
  public:
    // Starts the program. Fails when the program cannot be found or started;
    // the error names the program. A piped stdin also makes sure SIGPIPE is
    // ignored (see ignore_sigpipe), so feeding a child can never end us.
    [[nodiscard]] static Result<Child> spawn(const SpawnOptions& options);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    [[nodiscard]] pid_t pid() const noexcept { return pid_; }

    // This process's end of a piped stream, or -1 when the stream is not piped. The
    // Child keeps owning it; for talking to a long-lived child line by line.
    [[nodiscard]] int stdin_fd() const noexcept { return stdin_fd_.get(); }
    [[nodiscard]] int stdout_fd() const noexcept { return stdout_fd_.get(); }
    [[nodiscard]] int stderr_fd() const noexcept { return stderr_fd_.get(); }

    // Writes `input` to the child's stdin (when piped) and closes it, reads
    // its stdout and stderr (those piped) to the end, and waits for it to exit, all
    // within `timeout`. On expiry the child is killed and reaped and the
    // result is an error. A child that stops reading its input early makes
    // the write fail (EPIPE): that is returned as an error at once, without
    // waiting for the child. Interrupted and partial writes are retried.
    [[nodiscard]] Result<Output> communicate(std::string_view input, std::chrono::milliseconds timeout);

    // Closes the child's stdin (if piped) and waits up to `timeout` for it
    // to exit; on expiry kills and reaps it and returns an error.
    [[nodiscard]] Result<ExitStatus> wait_for(std::chrono::milliseconds timeout);

    // Sends SIGKILL and reaps; nothing happens for a child already reaped.
    void kill();

    // Closes this process's end of the child's stdin (when piped): the child
    // reads end of input.
    void close_stdin() noexcept;

    // Waits up to `timeout` for the child to exit and reaps it; nothing when it
    // still runs then (it is left running, unlike wait_for). Unlike wait_for it
    // leaves stdin open.
    [[nodiscard]] std::optional<ExitStatus> wait_exit(std::chrono::milliseconds timeout);

    // Asks the child to end (SIGTERM), waits up to `grace`, and kills it
    // (SIGKILL) when it has not ended by then; reaps it either way. The
    // status is that of the end it took (a signal when it had to be killed).
    // With its own group, the rest of the group goes the same way (end_group).
    ExitStatus terminate(std::chrono::milliseconds grace);

    // Readable once the child has exited (its pidfd), or -1 where the system
    // has none. Owned by the Child.
    [[nodiscard]] int exit_fd() const noexcept { return pidfd_.get(); }

    // For a child with its own group: asks what is left of the group (the
    // child reaped or not) to end with SIGTERM, waits up to `grace` for the
    // group to empty, then kills what remains. Nothing for other children.
    void end_group(std::chrono::milliseconds grace);

  private:
    Child() = default;
    void close_fds() noexcept;
    Result<ExitStatus> wait_until(std::chrono::steady_clock::time_point deadline,
                                  std::chrono::milliseconds budget);
    // Reaps the child once it exits before `deadline`; nothing on expiry.
    Result<std::optional<ExitStatus>> reap_before(std::chrono::steady_clock::time_point deadline);
    bool signal(int sig) noexcept;
    // Once the leader is reaped: a group without members gives its number
    // back to the system, which may hand it to another process's group.
    void forget_empty_group() noexcept;

    pid_t pid_ = -1;   // -1 once reaped
    pid_t pgid_ = -1;  // the child's own group while it may have members, else -1
    UniqueFd pidfd_;
    UniqueFd stdin_fd_;
    UniqueFd stdout_fd_;
    UniqueFd stderr_fd_;
};

}  // namespace zolt::platform
