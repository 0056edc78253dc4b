// Exactly one daemon, on the rig's private session bus: of daemons started at
// the same moment one runs on and the others end with a clear line, whatever
// the burst's size, with or without a tray, wherever the lock can be kept; the
// survivor owns the tray's name and hands over to a later start, also when it
// is stalled for a while, and stays when it never answers; a daemon whose name
// is taken ends.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "support/background.hpp"
#include "support/rig.hpp"
#include "support/temp_dir.hpp"
#include "support/zolt_run.hpp"

namespace zolt::test {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

const std::string LOCK_LOST = "Error: Another zolt daemon is already running (pid ";
const std::string ASKED = "Received polite Quit request from new instance. Shutting down...";
const std::string QUIT_ASKED = "Found existing instance. Asking it to quit politely...";
const std::string TOOK_OVER = "Old instance successfully terminated. Taking over...";
const std::string TRAY_READY = "LayoutUpdated signal emitted";

class SingleInstance : public OverlayRigTest {
  protected:
    using Runs = std::vector<std::unique_ptr<ZoltRun>>;

    Runs burst(int n, const std::vector<std::string>& extra_env = {}) const {
        auto env = home_->env_list();
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        Runs runs;
        for (int i = 0; i < n; ++i)
            runs.push_back(std::make_unique<ZoltRun>(rig(), std::vector<std::string>{}, env));
        return runs;
    }
    // The one daemon left once all others have ended (bounded), or nullptr.
    static ZoltRun* survivor(Runs& runs, std::chrono::seconds bound = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            std::vector<ZoltRun*> alive;
            for (auto& r : runs)
                if (running(r->pid())) alive.push_back(r.get());
            if (alive.size() <= 1 || std::chrono::steady_clock::now() >= deadline)
                return alive.size() == 1 ? alive.front() : nullptr;
            std::this_thread::sleep_for(20ms);
        }
    }
    // The pid of the tray name's owner, as the bus daemon knows it.
    std::string tray_owner_pid() const {
        auto owner = rig().run({"busctl", "--user", "call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "GetConnectionUnixProcessID", "s",
                                "org.kde.StatusNotifierItem.Tintavo"});
        return owner.ok() ? owner.out : owner.describe();
    }
    // Every daemon but the survivor ended with one of the clear lines.
    static void expect_clear_ends(Runs& runs, const ZoltRun* kept) {
        for (auto& r : runs) {
            if (r.get() == kept) continue;
            auto done = r->finish(10s);
            if (done.err.find(LOCK_LOST) != std::string::npos) {
                EXPECT_EQ(done.code, 1) << done.err;
            } else {
                EXPECT_THAT(done.err, HasSubstr(ASKED));
                EXPECT_EQ(done.code, 0) << done.err;
            }
        }
    }
};

TEST_F(SingleInstance, OfABurstOfStartsExactlyOneRunsOn) {
    for (int n : {2, 5, 10}) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(fmt::format("{} at once, round {}", n, round));
            auto runs = burst(n);
            ZoltRun* kept = survivor(runs);
            ASSERT_NE(kept, nullptr) << "not exactly one daemon left";
            ASSERT_TRUE(kept->wait_for("LayoutUpdated signal emitted", 20s)) << kept->err();
            EXPECT_EQ(tray_owner_pid(), fmt::format("u {}\n", kept->pid()));
            expect_clear_ends(runs, kept);
            EXPECT_TRUE(running(kept->pid())) << kept->err();
        }
    }
}

TEST_F(SingleInstance, TheSurvivorHandsOverToALaterStart) {
    auto runs = burst(5);
    ZoltRun* kept = survivor(runs);
    ASSERT_NE(kept, nullptr);
    ASSERT_TRUE(kept->wait_for("LayoutUpdated signal emitted", 20s)) << kept->err();
    ZoltRun later(rig(), {}, home_->env_list());
    auto done = kept->finish(20s);
    EXPECT_EQ(done.code, 0) << done.err;
    EXPECT_THAT(done.err, HasSubstr(ASKED));
    ASSERT_TRUE(later.wait_for("LayoutUpdated signal emitted", 20s)) << later.err();
    EXPECT_THAT(later.err(), HasSubstr("Old instance successfully terminated. Taking over..."));
    EXPECT_EQ(tray_owner_pid(), fmt::format("u {}\n", later.pid()));
}

// Only a new daemon that waits for the answer is looked for on the bus before
// the daemon follows its Quit: a caller that sends it and leaves is obeyed.
TEST_F(SingleInstance, AQuitWhoseCallerDoesNotWaitEndsTheDaemon) {
    ZoltRun run(rig(), {}, home_->env_list());
    ASSERT_TRUE(run.wait_for(TRAY_READY, 20s)) << run.err();
    auto sent =
        rig().run({"busctl", "--user", "call", "--expect-reply=no", "org.kde.StatusNotifierItem.Tintavo",
                   "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Quit"});
    ASSERT_TRUE(sent.ok()) << sent.describe();
    auto done = run.finish(20s);
    EXPECT_EQ(done.code, 0) << done.err;
    EXPECT_THAT(done.err, HasSubstr(ASKED));
}

TEST_F(SingleInstance, DaemonsWithoutATrayToo) {
    home_->write(home_->config_file(), "[system]\ntray_icon = \"none\"\n");
    for (int round = 0; round < 3; ++round) {
        auto runs = burst(5);
        ZoltRun* kept = survivor(runs);
        ASSERT_NE(kept, nullptr) << "not exactly one daemon left";
        expect_clear_ends(runs, kept);
        // A later start cannot ask a daemon without a tray to quit: it ends instead.
        ZoltRun later(rig(), {}, home_->env_list());
        auto done = later.finish(20s);
        EXPECT_EQ(done.code, 1) << done.err;
        EXPECT_THAT(done.err, HasSubstr(fmt::format("{}{}).\n", LOCK_LOST, kept->pid())));
        EXPECT_TRUE(running(kept->pid())) << kept->err();
    }
}

TEST_F(SingleInstance, ADaemonWhoseNameIsTakenEnds) {
    ZoltRun run(rig(), {}, home_->env_list());
    ASSERT_TRUE(run.wait_for("LayoutUpdated signal emitted", 20s)) << run.err();
    // Another program takes the name over, as the daemon's own flags allow.
    auto taken =
        rig().run({"busctl", "--user", "call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                   "org.freedesktop.DBus", "RequestName", "su", "org.kde.StatusNotifierItem.Tintavo", "2"});
    ASSERT_TRUE(taken.ok()) << taken.describe();
    EXPECT_EQ(taken.out, "u 1\n");
    auto done = run.finish(20s);
    EXPECT_EQ(done.code, 0) << done.err;
    EXPECT_THAT(done.err, HasSubstr("Another instance took over the tray's bus name "
                                    "org.kde.StatusNotifierItem.Tintavo. Shutting down...\n"));
}

// ---- an old daemon that is stalled when a new one starts ---------------------------------

// What a starting daemon says while the old one it asked to quit still runs, and
// when it gives up on it.
std::string waiting_for(pid_t old) {
    return fmt::format(
        "Old instance (pid {}) has not quit yet: waiting up to 30 s for it to end before taking over...",
        old);
}
std::string gave_up_on(pid_t old) {
    return fmt::format(
        "Error: The old zolt daemon (pid {}) was asked to quit but did not end within 30 s (it is stopped): "
        "it keeps running, and this one ends.\n",
        old);
}
const std::string STALE_QUIT =
    "Received polite Quit request from a new instance that has already ended. Staying...";

TEST_F(SingleInstance, ANewStartTakesOverFromAStalledOldDaemon) {
    for (auto stall : {2s, 6s, 12s}) {
        SCOPED_TRACE(fmt::format("stalled {} s", stall.count()));
        ZoltRun old(rig(), {}, home_->env_list());
        const pid_t old_pid = old.pid();
        ASSERT_TRUE(old.wait_for(TRAY_READY, 20s)) << old.err();
        ASSERT_TRUE(old.signal(SIGSTOP));
        ZoltRun later(rig(), {}, home_->env_list());
        std::this_thread::sleep_for(stall);
        ASSERT_TRUE(old.signal(SIGCONT));
        // Woken, it handles the Quit it was sent.
        auto done = old.finish(20s);
        EXPECT_EQ(done.code, 0) << done.err;
        EXPECT_THAT(done.err, HasSubstr(ASKED));
        ASSERT_TRUE(later.wait_for(TRAY_READY, 40s)) << later.err();
        const std::string said = later.err();
        const auto asked_at = said.find(QUIT_ASKED);
        ASSERT_NE(asked_at, std::string::npos) << said;
        EXPECT_NE(said.find(TOOK_OVER, asked_at), std::string::npos) << said;
        if (stall > 4s) {
            EXPECT_THAT(said, HasSubstr(waiting_for(old_pid)));
        }
        EXPECT_THAT(said, testing::Not(HasSubstr("Proceeding anyway")));
        EXPECT_TRUE(running(later.pid())) << said;
        EXPECT_EQ(tray_owner_pid(), fmt::format("u {}\n", later.pid()));
    }
}

TEST_F(SingleInstance, AnOldDaemonThatNeverAnswersStaysTheOnlyOne) {
    ZoltRun old(rig(), {}, home_->env_list());
    ASSERT_TRUE(old.wait_for(TRAY_READY, 20s)) << old.err();
    ASSERT_TRUE(old.signal(SIGSTOP));
    ZoltRun later(rig(), {}, home_->env_list());
    auto done = later.finish(60s);
    EXPECT_EQ(done.code, 1) << done.err;
    EXPECT_THAT(done.err, HasSubstr(QUIT_ASKED));
    EXPECT_THAT(done.err, HasSubstr(waiting_for(old.pid())));
    EXPECT_THAT(done.err, testing::EndsWith(gave_up_on(old.pid())));
    EXPECT_TRUE(running(old.pid()));
    // Woken after the new one has gone, it must not follow that one's request.
    ASSERT_TRUE(old.signal(SIGCONT));
    EXPECT_TRUE(old.wait_for(STALE_QUIT, 10s)) << old.err();
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(running(old.pid())) << old.err();
    EXPECT_EQ(tray_owner_pid(), fmt::format("u {}\n", old.pid()));
}

// ---- the lock cannot be kept in the runtime folder ---------------------------------------

// This host's name as it appears in the name of the lock kept beside the history.
std::string host_name() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    std::string out = name;
    for (char& c : out)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') c = '_';
    return out;
}

class UnusableLockPath : public SingleInstance {
  protected:
    void SetUp() override {
        SingleInstance::SetUp();
        home_->write(home_->config_file(), "[system]\ntray_icon = \"none\"\n");
        std::filesystem::create_directory(runtime());
        ::chmod(runtime().c_str(), 0700);
    }
    [[nodiscard]] std::filesystem::path runtime() const { return home_->root / "runtime"; }
    [[nodiscard]] std::filesystem::path lock() const { return runtime() / "zolt-daemon.lock"; }
    // The compositor by its full path: the runtime folder plays no part in reaching it.
    [[nodiscard]] std::string wayland() const {
        return "WAYLAND_DISPLAY=" + rig().get("XDG_RUNTIME_DIR") + "/" + rig().get("WAYLAND_DISPLAY");
    }
    [[nodiscard]] std::string fallback() const {
        return (home_->root / "state" / "zolt" / ("zolt-daemon-" + host_name() + ".lock")).string();
    }
};

TEST_F(UnusableLockPath, TenStartsLeaveOneDaemon) {
    struct Case {
        std::string name;
        std::function<void()> make;
        std::string runtime_dir;  // "" unsets XDG_RUNTIME_DIR
        std::string reason;
    };
    const std::string dir = runtime().string();
    const std::string at = "Cannot use the daemon lock " + lock().string() + ": ";
    const std::vector<Case> cases = {
        {"symbolic link", [&] { std::filesystem::create_symlink(home_->root / "elsewhere", lock()); }, dir,
         at + "it is a symbolic link"},
        {"FIFO", [&] { ::mkfifo(lock().c_str(), 0600); }, dir, at + "it is not a regular file"},
        {"folder", [&] { std::filesystem::create_directory(lock()); }, dir, at + "it is a folder"},
        {"unset", [] {}, "", "XDG_RUNTIME_DIR is not set"},
        {"missing", [] {}, dir + "/gone", "XDG_RUNTIME_DIR names no folder (" + dir + "/gone)"},
        {"relative", [] {}, "run/user", "XDG_RUNTIME_DIR is a relative path (run/user)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(lock());
        c.make();
        auto runs = burst(
            10, {wayland(), c.runtime_dir.empty() ? "XDG_RUNTIME_DIR" : "XDG_RUNTIME_DIR=" + c.runtime_dir});
        // Without a tray the others end as soon as they find the lock taken.
        ZoltRun* kept = survivor(runs, 20s);
        if (!kept) {
            ADD_FAILURE() << "not exactly one daemon left";
            continue;
        }
        ASSERT_TRUE(kept->wait_for("Tray icon disabled", 20s)) << kept->err();
        EXPECT_THAT(kept->err(),
                    HasSubstr(c.reason + "; using the daemon lock " + fallback() + " instead.\n"));
        expect_clear_ends(runs, kept);
        EXPECT_TRUE(running(kept->pid())) << kept->err();
    }
}

TEST_F(UnusableLockPath, WithNowhereToKeepTheLockAStartRefusesWithTheReasons) {
    auto env = home_->env_list();
    env.insert(env.end(), {wayland(), "XDG_RUNTIME_DIR", "XDG_STATE_HOME", "HOME=home"});
    ZoltRun run(rig(), {}, env);
    auto done = run.finish(20s);
    EXPECT_EQ(done.code, 1) << done.err;
    EXPECT_THAT(done.err,
                testing::EndsWith("Error: Cannot make sure that only one zolt daemon runs\n\n"
                                  "Caused by:\n"
                                  "    0: XDG_RUNTIME_DIR is not set\n"
                                  "    1: neither XDG_STATE_HOME nor HOME names a folder by its full "
                                  "path\n"));
}

// ---- the lock held by a program that is not zolt ------------------------------------------

// Holds the daemon lock at `path` the way programs other than zolt lock files:
// with a lock of the process (lockf, F_SETLK) or of an open file (F_OFD_SETLK),
// which the daemon's lock conflicts with (flock(1)'s does not). `record` goes into
// the file as a holder's pid: "self" for its own, "none" for nothing.
const char* const FOREIGN_HOLDER = R"(
import fcntl, os, struct, sys
path, kind, record = sys.argv[1:4]
fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
if kind == "process":
    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
else:
    fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0))
text = {"self": f"{os.getpid()}\n", "none": ""}.get(record, record + "\n")
os.ftruncate(fd, 0)
os.pwrite(fd, text.encode(), 0)
print("locked", flush=True)
sys.stdin.read()
)";

// A start that finds the lock held by a program that is not zolt ends, and says so
// rather than naming a zolt daemon: the holder by its pid and name when the kernel
// knows it, "another process" when only the file could say and names none that is zolt.
TEST_F(UnusableLockPath, AHolderThatIsNoZoltDaemonIsNotCalledOne) {
    struct Case {
        const char* name;
        const char* kind;
        const char* record;
        bool named;  // the kernel names the holder
    };
    const std::vector<Case> cases = {
        {"process lock, its own pid in the file", "process", "self", true},
        {"process lock, pid 1 in the file", "process", "1", true},
        {"open file lock, pid 1 in the file", "file", "1", false},
        {"open file lock, its own pid in the file", "file", "self", false},
        {"open file lock, no pid in the file", "file", "none", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(lock());
        Background holder({"/usr/bin/python3", "-c", FOREIGN_HOLDER, lock().string(), c.kind, c.record},
                          rig().environment({}));
        ASSERT_TRUE(holder.wait_out("locked\n")) << holder.err();
        auto env = home_->env_list();
        env.insert(env.end(), {wayland(), "XDG_RUNTIME_DIR=" + runtime().string()});
        ZoltRun run(rig(), {}, env);
        auto done = run.finish(20s);
        EXPECT_EQ(done.code, 1) << done.err;
        const std::string held = "Error: The daemon lock " + lock().string() + " is held by ";
        EXPECT_THAT(
            done.err,
            testing::EndsWith(c.named ? fmt::format("{}process {} (python3), which is not a zolt daemon.\n",
                                                    held, holder.pid())
                                      : held + "another process, which is not a zolt daemon.\n"));
        EXPECT_THAT(done.err, testing::Not(HasSubstr("Another zolt daemon")));
    }
}

}  // namespace
}  // namespace zolt::test
