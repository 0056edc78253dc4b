// The whole tray as a daemon runs it (tests/tools/tray_driver.cpp), on a
// private session bus: the name, registration with a watcher that comes and
// goes, the layout signal, a tray switched off, and a second daemon taking over.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "platform/dbus.hpp"
#include "platform/runtime.hpp"
#include "support/background.hpp"
#include "support/private_bus.hpp"
#include "support/temp_home.hpp"

namespace zolt::test {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

constexpr const char* NAME = "org.kde.StatusNotifierItem.Tintavo";
// Ends at the bracket because the bus error name follows it, which one test appends to the search.
const std::string NOT_READY = "Watcher not ready at startup (";
const std::string REAPPEARED = "StatusNotifierWatcher reappeared — re-registering";
// The tests wait for this line as the sign that the tray has finished starting, and read the
// earlier lines of the log only after it.
const std::string EMITTED = "LayoutUpdated signal emitted";

// Collects the LayoutUpdated signals on the bus: (revision, parent id).
class LayoutSignals {
  public:
    // The match is added before the driver starts to work the connection. From then on the
    // callback runs on the runtime's thread, so seen_ is touched only under m_.
    explicit LayoutSignals(platform::dbus::Connection bus) : bus_(std::move(bus)) {
        auto match = bus_.add_match(
            "type='signal',interface='com.canonical.dbusmenu',member='LayoutUpdated',path='/MenuBar'",
            [this](platform::dbus::Message& s) {
                // Message fields are read in order, revision first. The fallbacks 0 and -1 differ
                // from the values the tests expect, so a malformed signal fails the comparison
                // instead of passing unnoticed.
                const uint32_t rev = s.read_uint32().value_or(0);
                const int32_t parent = s.read_int32().value_or(-1);
                std::lock_guard g(m_);
                seen_.emplace_back(rev, parent);
                return true;
            });
        EXPECT_TRUE(match);
        if (match) match_ = std::move(*match);
        driver_ = platform::runtime::BusDriver(runtime_, bus_);
    }
    // The match and the driver go first, because the callback uses m_ and seen_. Those are
    // declared last, so they would otherwise be destroyed while a signal could still arrive.
    ~LayoutSignals() {
        match_.reset();
        driver_ = platform::runtime::BusDriver();
    }
    // Waits (bounded) for `n` signals; returns them sorted.
    std::vector<std::pair<uint32_t, int32_t>> wait(size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        for (;;) {
            {
                // The lock lives in its own block, so it is released before the sleep and the
                // callback can add signals meanwhile.
                std::lock_guard g(m_);
                // On a timeout the list is returned short, and the caller's comparison then fails
                // with what did arrive. It can also hold more than n entries.
                if (seen_.size() >= n || std::chrono::steady_clock::now() > deadline) {
                    auto out = seen_;
                    std::sort(out.begin(), out.end());
                    return out;
                }
            }
            std::this_thread::sleep_for(5ms);
        }
    }

  private:
    // Declared before the driver that runs on it, and therefore destroyed after it.
    platform::runtime::Runtime runtime_{1};
    platform::dbus::Connection bus_;
    platform::dbus::Slot match_;
    platform::runtime::BusDriver driver_;
    std::mutex m_;
    std::vector<std::pair<uint32_t, int32_t>> seen_;
};

class TrayService : public ::testing::Test {
  protected:
    PrivateBus bus;
    TempHome home;

    // A failed ASSERT here keeps the test body from running without a bus.
    void SetUp() override { ASSERT_FALSE(bus.address().empty()) << bus.error(); }

    // Every child process gets the private bus as its session bus, so the tests never meet the
    // desktop's real tray or watcher.
    std::vector<std::string> env() const {
        auto e = home.env_list();
        e.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.address());
        e.push_back("PATH=/usr/bin:/bin");
        return e;
    }
    std::unique_ptr<Background> tray(const std::string& mode = "--tray") {
        return std::make_unique<Background>(
            std::vector<std::string>{std::string(ZOLT_BINARY_DIR) + "/tools/tray_driver", mode}, env());
    }
    // Returns only once the script has printed "ready", so a tray started afterwards finds the
    // watcher in place.
    std::unique_ptr<Background> watcher() {
        auto w = std::make_unique<Background>(
            std::vector<std::string>{"/usr/bin/python3",
                                     std::string(ZOLT_SOURCE_DIR) + "/tests/tools/fake_watcher.py"},
            env());
        EXPECT_TRUE(w->wait_out("ready")) << w->err();
        return w;
    }
    platform::dbus::Connection client() {
        auto c = platform::dbus::Connection::open_address(bus.address());
        EXPECT_TRUE(c);
        return c ? *c : platform::dbus::Connection();
    }
    // Gives the unique connection name behind NAME, or an empty text when nobody owns it or the
    // query fails. A bus does not hand out a unique name twice, so two different results mean two
    // different connections.
    std::string owner() {
        auto c = client();
        auto o = c.get_name_owner(NAME, 2s);
        return o ? *o : "";
    }
};

TEST_F(TrayService, RegistersWithAWatcherAlreadyThere) {
    auto w = watcher();
    auto t = tray();
    ASSERT_TRUE(t->wait_err(EMITTED)) << t->err();
    EXPECT_THAT(t->err(), HasSubstr("StatusNotifierItem registered\n"));
    EXPECT_THAT(t->err(), Not(HasSubstr(NOT_READY)));
    ASSERT_TRUE(w->wait_out("registered " + std::string(NAME)));
    // Leaves time for a second registration to turn up; counting at once could miss a duplicate.
    w->settle(300ms);
    EXPECT_EQ(Background::count(w->out(), "registered "), 1u) << w->out();
    EXPECT_FALSE(owner().empty());
}

// The tray starts without a watcher and then outlives two of them, so registration has to follow
// each new owner of the watcher name.
TEST_F(TrayService, RegistersOncePerNewWatcherOwner) {
    auto t = tray();
    ASSERT_TRUE(t->wait_err(EMITTED)) << t->err();
    EXPECT_THAT(t->err(), HasSubstr(NOT_READY + "org.freedesktop.DBus.Error.ServiceUnknown"));
    EXPECT_THAT(t->err(), HasSubstr("), will register when it appears\n"));
    for (size_t round = 1; round <= 2; ++round) {
        auto w = watcher();
        ASSERT_TRUE(w->wait_out("registered " + std::string(NAME))) << round;
        // The tray is the same process in both rounds, so its log adds up and the line is awaited
        // for the round-th time. Each watcher is a new process whose output starts empty, hence
        // the count of 1 below.
        ASSERT_TRUE(t->wait_err(REAPPEARED, round));
        w->settle(300ms);
        EXPECT_EQ(Background::count(w->out(), "registered "), 1u) << w->out();
        w->stop();  // the watcher exits: nothing follows
    }
    t->settle(300ms);
    // Two watchers came and two left. A total of 2 shows that a vanishing watcher does not set off
    // a registration.
    EXPECT_EQ(Background::count(t->err(), REAPPEARED), 2u);
}

TEST_F(TrayService, LayoutSignalCarriesARisingRevision) {
    // Has to listen before the tray starts, or the start-up signal with revision 1 could be
    // missed.
    LayoutSignals signals(client());
    auto t = tray();
    ASSERT_TRUE(t->wait_err(EMITTED)) << t->err();
    // Start-up sends revision 1, and "emit" and "notify" raise it by one each, which makes 3.
    // Parent 0 stands in every signal.
    t->send("emit");
    t->send("notify");
    t->send("revision");
    ASSERT_TRUE(t->wait_out("revision 3"));
    EXPECT_EQ(signals.wait(3), (std::vector<std::pair<uint32_t, int32_t>>{{1, 0}, {2, 0}, {3, 0}}));
}

TEST_F(TrayService, TrayNoneServesNothing) {
    // The setting must be on disk before the tray process starts.
    home.write(home.config_file(), "[system]\ntray_icon = \"none\"\n");
    auto t = tray();
    ASSERT_TRUE(t->wait_err("Tray icon disabled (tray_icon = none)\n")) << t->err();
    // With no tray served this must change nothing: the revision asked for next is still 1, where
    // a served tray would have moved on to 2.
    t->send("emit");
    t->send("revision");
    ASSERT_TRUE(t->wait_out("revision 1"));
    EXPECT_EQ(owner(), "");
    EXPECT_THAT(t->err(), Not(HasSubstr("DBus Tray Error")));
}

TEST_F(TrayService, ASecondDaemonTakesTheNameAndTheFirstQuits) {
    auto first = tray();
    ASSERT_TRUE(first->wait_err(EMITTED)) << first->err();
    // Kept as text, since the name is about to move and owner() asks the bus afresh on every call.
    const std::string first_owner = owner();
    ASSERT_FALSE(first_owner.empty());

    // Without the hand-over the name still moves: the first allowed replacement.
    auto second = tray();
    ASSERT_TRUE(second->wait_err(EMITTED)) << second->err();
    EXPECT_THAT(second->err(), Not(HasSubstr("DBus Tray Error")));
    const std::string second_owner = owner();
    EXPECT_NE(second_owner, first_owner);
    EXPECT_FALSE(second_owner.empty());

    // A third daemon asks the owner to quit first, as start-up does.
    auto third = tray("--wait");
    third->send("handover");
    ASSERT_TRUE(third->wait_out("handover done"));
    EXPECT_THAT(third->err(), HasSubstr("Found existing instance. Asking it to quit politely..."));
    // The old owner must have exited, and with success, before its output is read for the Quit
    // event.
    auto status = second->wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
    EXPECT_THAT(second->out(), HasSubstr("event Quit\n"));
    EXPECT_THAT(second->err(), HasSubstr("Received polite Quit request from new instance. Shutting down..."));
    EXPECT_THAT(third->err(), HasSubstr("Old instance successfully terminated. Taking over..."));
    third->send("tray");
    ASSERT_TRUE(third->wait_err(EMITTED)) << third->err();
    EXPECT_FALSE(owner().empty());
    EXPECT_NE(owner(), first_owner);
}

// The script holds the name and does not let it go, so the tray has to report the failure and
// leave the owner alone.
TEST_F(TrayService, NameHeldWithoutReplacementIsAnError) {
    auto holder = std::make_unique<Background>(
        std::vector<std::string>{"/usr/bin/python3",
                                 std::string(ZOLT_SOURCE_DIR) + "/tests/tools/fake_tray_owner.py", "ignore"},
        env());
    ASSERT_TRUE(holder->wait_out("ready"));
    const std::string held_by = owner();
    auto t = tray();
    LayoutSignals signals(client());
    ASSERT_TRUE(t->wait_err("DBus Tray Error: name already taken on the bus\n")) << t->err();
    EXPECT_EQ(owner(), held_by);
    // The nameless connection stays and still announces menu changes.
    t->send("emit");
    // The revision begins at 1, so the one "emit" announces 2.
    EXPECT_EQ(signals.wait(1), (std::vector<std::pair<uint32_t, int32_t>>{{2, 0}}));
}

TEST_F(TrayService, NoSessionBusIsReportedAtOnce) {
    auto e = env();
    // Rewrites the entry in place, so the list does not end up with two values for the same
    // variable.
    for (auto& v : e)
        if (v.starts_with("DBUS_SESSION_BUS_ADDRESS="))
            v = "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus";
    // Started directly and not through tray(), which would pass the unchanged environment.
    Background t({std::string(ZOLT_BINARY_DIR) + "/tools/tray_driver", "--tray"}, e);
    ASSERT_TRUE(t.wait_err("DBus Tray Error: Cannot connect to the session bus\n")) << t.err();
}

}  // namespace
}  // namespace zolt::test
