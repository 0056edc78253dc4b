// The single-instance hand-over on a private session bus: an older daemon that
// quits, one that does not, and none at all.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/private_bus.hpp"
#include "support/process.hpp"
#include "support/silent_socket.hpp"

namespace zolt::test {
namespace {
using testing::HasSubstr;
using testing::Not;

// Each test runs the hand-over driver against a bus address and reads from its standard error
// which way the hand-over went. Where an older daemon is needed, a Python script plays it on the
// same private bus, and its output is read through a pipe. The script must have reported "ready"
// before the driver starts, or the driver could find no owner at all. Every outcome ends in exit
// status 0, so the messages tell the cases apart.
const std::string QUIT_ASKED = "Found existing instance. Asking it to quit politely...";
const std::string TOOK_OVER = "Old instance successfully terminated. Taking over...";
const std::string LATE = "Old instance didn't quit in time. Proceeding anyway, but resources might conflict.";

// The fake older daemon, running until it quits or is stopped by its pid.
class FakeOwner {
  public:
    // Nothing is thrown or reported on failure. Without a pipe or a child, wait_for() returns
    // false and the test's first assertion on it stops the test.
    FakeOwner(const std::string& bus, const std::string& mode) {
        int p[2];
        // Close-on-exec covers both pipe ends, while the copy made on descriptor 1 loses the flag
        // and stays open in the script.
        if (pipe2(p, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, p[1], 1);
        // Drops whatever other descriptors the test process has open, so the script keeps only 0,
        // 1 and 2.
        posix_spawn_file_actions_addclosefrom_np(&fa, 3);
        const std::string script = std::string(ZOLT_SOURCE_DIR) + "/tests/tools/fake_tray_owner.py";
        const std::string addr = "DBUS_SESSION_BUS_ADDRESS=" + bus;
        char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str()),
                        const_cast<char*>(mode.c_str()), nullptr};
        // This is the script's whole environment, so it can't reach the session bus of the user
        // who runs the tests.
        char* envp[] = {const_cast<char*>(addr.c_str()), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
        // posix_spawn returns an error number and may leave the pid unspecified, so -1 is restored
        // for the destructor's check.
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv, envp) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(p[1]);
        // The write end is closed on this side, so a read returns 0 once the script has ended
        // instead of blocking.
        out_ = p[0];
    }
    ~FakeOwner() {
        // The check matters because kill() with -1 would signal every process it may reach. A
        // script that has already quit stays a zombie until waitpid, so its pid can't have been
        // reused.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    // Waits (bounded) for a line containing `word` on its output.
    bool wait_for(const std::string& word, int timeout_ms = 10000) {
        // Output is kept and never consumed, so a word that arrived together with an earlier one
        // is found without another read.
        while (seen_.find(word) == std::string::npos) {
            pollfd pfd{out_, POLLIN, 0};
            // The timeout applies to each wait for more output and starts anew after every read.
            if (::poll(&pfd, 1, timeout_ms) <= 0) return false;
            char buf[256];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) return false;
            seen_.append(buf, static_cast<size_t>(n));
        }
        return true;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string seen_;
};

ProcessResult run_driver(const std::string& bus) {
    ProcessOptions o;
    // Driver and fake owner meet only because both get the same bus address.
    o.env = base_env({{"DBUS_SESSION_BUS_ADDRESS", bus}});
    return run_process({std::string(ZOLT_BINARY_DIR) + "/tools/handover_driver"}, o);
}

TEST(Handover, OwnerThatQuitsIsReplaced) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty()) << bus.error();
    FakeOwner owner(bus.address(), "quit");
    ASSERT_TRUE(owner.wait_for("ready"));
    auto r = run_driver(bus.address());
    EXPECT_EQ(r.exit_code, 0);
    // The script's own output proves that the request arrived, while the driver's messages only
    // show that it was sent.
    EXPECT_TRUE(owner.wait_for("quit called"));
    EXPECT_THAT(r.err, HasSubstr(QUIT_ASKED));
    EXPECT_THAT(r.err, HasSubstr(TOOK_OVER));
    EXPECT_THAT(r.err, Not(HasSubstr(LATE)));
    // The request has to be logged before the takeover.
    EXPECT_LT(r.err.find(QUIT_ASKED), r.err.find(TOOK_OVER));
}

TEST(Handover, OwnerThatStaysGetsTheWarning) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty()) << bus.error();
    // In this mode the owner notes the call but keeps running, which brings the driver to its late
    // warning.
    FakeOwner owner(bus.address(), "ignore");
    ASSERT_TRUE(owner.wait_for("ready"));
    auto r = run_driver(bus.address());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(owner.wait_for("quit called"));
    EXPECT_THAT(r.err, HasSubstr(QUIT_ASKED));
    EXPECT_THAT(r.err, HasSubstr(LATE));
    EXPECT_THAT(r.err, Not(HasSubstr(TOOK_OVER)));
    // The driver reaches its end after the warning, so a stubborn owner doesn't block the start.
    EXPECT_THAT(r.err, HasSubstr("handover done\n"));
}

TEST(Handover, NoOwnerOrNoBusIsSilent) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty()) << bus.error();
    // The first address is a live bus without an owner, the second a socket path that doesn't
    // exist. Neither may add a line, hence the exact comparison.
    for (const std::string& addr : {bus.address(), std::string("unix:path=/nonexistent/zolt-bus")}) {
        auto r = run_driver(addr);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, "handover done\n") << addr;
        EXPECT_EQ(r.out, "");
    }
}

TEST(Handover, ABusThatNeverAnswersIsNamedAndDoesNotHoldTheStart) {
    SilentSocket silent;
    ASSERT_FALSE(silent.path().empty());
    auto r = run_driver(silent.bus_address());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The connection succeeds but no answer follows, so only the 1000 ms limit ends the wait. The
    // reason must be named, unlike for a bus that isn't there.
    EXPECT_THAT(
        r.err, HasSubstr("Single-instance hand-over skipped: Cannot connect to the session bus: the bus "
                         "accepted the connection but did not complete its authentication within 1000 ms\n"));
    EXPECT_THAT(r.err, HasSubstr("handover done\n"));
}

}  // namespace
}  // namespace zolt::test
