#pragma once
// The built zolt running under the rig while a test drives it: its standard
// output and error are drained by two threads, so the test can wait for a log
// line (the overlay's first paint, the daemon being ready) and signal it.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/spawn.hpp"
#include "support/rig.hpp"
#include "support/temp_home.hpp"

namespace zolt::test {

class ZoltRun {
  public:
    // Starts zolt (the built one, or `binary`) with `args`, the rig's environment and `env` on top.
    ZoltRun(const Rig& rig, const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& binary = {});
    ~ZoltRun();
    ZoltRun(const ZoltRun&) = delete;
    ZoltRun& operator=(const ZoltRun&) = delete;

    // True once standard error holds `needle` (after `from`); false after the bound.
    bool wait_for(const std::string& needle, std::chrono::milliseconds bound = std::chrono::seconds(10),
                  size_t from = 0);
    // Standard error so far.
    [[nodiscard]] std::string err() const;
    [[nodiscard]] pid_t pid() const { return child_ ? child_->pid() : -1; }
    bool signal(int sig) const;

    struct Done {
        int code = -1;  // exit code, 128 + signal, or -1 when it did not end in time
        std::string out, err;
    };
    Done finish(std::chrono::milliseconds bound = std::chrono::seconds(15));

  private:
    void drain(int fd, std::string& into);
    void join();

    std::optional<platform::Child> child_;
    mutable std::mutex m_;
    std::string out_, err_;
    std::thread out_thread_, err_thread_;
};

// Moves the pointer onto (x, y) until the overlay reports the pointer's first
// Enter after `from` in its log (sway does not always send one when a surface
// maps under a resting pointer). False after about five seconds.
bool enter_overlay(VInput& input, ZoltRun& run, int x, int y, size_t from = 0);

// False once the process has ended (gone, or a zombie not yet reaped).
bool running(pid_t pid);

// Reaps this process's ended children (a subreaper's adopted ones too) until none is
// left or `bound` has passed.
void reap_children(std::chrono::milliseconds bound = std::chrono::seconds(3));

// A fixture for tests that open the overlay on the rig: a home of its own under
// the rig folder (readable by the compositor's user), the virtual pointer and
// keyboard, an empty clipboard, and children (wl-copy's server) reaped afterwards.
class OverlayRigTest : public RigTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    std::unique_ptr<TempHome> home_;
    std::unique_ptr<VInput> input_;
};

}  // namespace zolt::test
