// An X server that accepts the connection and then hangs (a hung Xwayland),
// made by the test, against the real zolt: with no Wayland every road that
// needs X ends within a bound and names the display and what it did not
// answer; a Wayland daemon whose DISPLAY names such a server still picks.
// A server that closes the connection, or a socket that speaks another
// protocol, is named as well.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "e2e/x11_support.hpp"
#include "support/hung_x_server.hpp"
#include "support/zolt_run.hpp"

namespace zolt::test {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using Address = HungXServer::Address;
using Answers = HungXServer::Answers;

struct Case {
    Address address;
    Answers answers;
};

std::string name_of(Answers a) {
    switch (a) {
        case Answers::Nothing:
            return "Silent";
        case Answers::SetupOnly:
            return "SetupOnly";
        case Answers::Closes:
            return "Closes";
        case Answers::OtherProtocol:
            return "OtherProtocol";
    }
    return "?";
}
std::string name_of(const Case& c) {
    return (c.address == Address::Abstract ? "Abstract" : "File") + name_of(c.answers);
}
void PrintTo(const Case& c, std::ostream* os) { *os << name_of(c); }

}  // namespace

void PrintTo(HungXServer::Answers a, std::ostream* os) { *os << name_of(a); }

namespace {

// What zolt says about the server, after its own prefix.
std::string why(const HungXServer& server, Answers answers) {
    if (answers == Answers::Nothing)
        return "the X display " + server.display() + " did not answer the connection within 5000 ms";
    if (answers == Answers::SetupOnly)
        return "the X display " + server.display() +
               " sent its set-up but did not answer a request within 5000 ms";
    return "the connection to the X display " + server.display() +
           " failed: connection broken (socket, pipe or stream error)";
}

class HungX : public X11E2E, public testing::WithParamInterface<Case> {
  protected:
    void SetUp() override {
        X11E2E::SetUp();
        ASSERT_FALSE(server_.display().empty()) << "no free X display number";
    }
    std::unique_ptr<Background> zolt(const std::vector<std::string>& args) const {
        return start_zolt(args, {"DISPLAY=" + server_.display()});
    }
    // Far longer than the bounds (5 s for the set-up, 5 s for the first
    // answer), far shorter than a hang.
    RunResult end(Background& z) const {
        auto r = finish(z, 30s);
        EXPECT_FALSE(r.timed_out) << r.err;
        EXPECT_GE(server_.accepted(), 1);
        return r;
    }
    HungXServer server_{GetParam().address, GetParam().answers};
};

TEST_P(HungX, AProbeEndsAndNamesTheDisplay) {
    for (const std::vector<std::string> args : {std::vector<std::string>{"--pixel", "1,1"}, {"--monitors"}}) {
        auto z = zolt(args);
        ASSERT_TRUE(z);
        auto r = end(*z);
        EXPECT_EQ(r.exit_code, 1) << args[0];
        EXPECT_EQ(r.out, "") << args[0];
        EXPECT_EQ(r.err, "Error: XCB connect failed: " + why(server_, GetParam().answers) + "\n") << args[0];
    }
}

TEST_P(HungX, APickEndsAndNamesTheDisplay) {
    auto z = zolt({"--pick"});
    ASSERT_TRUE(z);
    auto r = end(*z);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: Failed to build X11 EventLoop: cannot connect to the X display: " +
                         why(server_, GetParam().answers) + "\n");
}

TEST_P(HungX, TheDaemonEndsAndNamesTheDisplay) {
    auto z = zolt({});
    ASSERT_TRUE(z);
    auto r = end(*z);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("\nError: Failed to build X11 EventLoop: cannot connect to the X display: " +
                                 why(server_, GetParam().answers) + "\n"));
}

INSTANTIATE_TEST_SUITE_P(Servers, HungX,
                         testing::Values(Case{Address::Abstract, Answers::Nothing},
                                         Case{Address::File, Answers::Nothing},
                                         Case{Address::Abstract, Answers::SetupOnly},
                                         Case{Address::Abstract, Answers::Closes},
                                         Case{Address::File, Answers::OtherProtocol}),
                         [](const auto& info) { return name_of(info.param); });

// ---- the Wayland daemon: its hot key's X display hangs --------------------------------------

class HungXUnderWayland : public OverlayRigTest, public testing::WithParamInterface<Answers> {};

TEST_P(HungXUnderWayland, TheDaemonPicksOnSigusr1AndSaysWhyThereIsNoHotKey) {
    HungXServer server(Address::Abstract, GetParam());
    ASSERT_FALSE(server.display().empty());
    auto env = home_->env_list();
    env.push_back("DISPLAY=" + server.display());
    ZoltRun run(rig(), {}, env);
    ASSERT_TRUE(run.wait_for("System fonts loaded", 20s)) << run.err();
    ASSERT_TRUE(run.signal(SIGUSR1));
    ASSERT_TRUE(run.wait_for("Launching overlays on", 20s)) << run.err();
    const std::string failed =
        "Global Hotkey registration failed (Normal on Wayland). Details: " + why(server, GetParam()) + "\n";
    EXPECT_TRUE(run.wait_for(failed, 20s)) << run.err();
    // The pick was served while the hot key still waited for the server.
    const std::string log = run.err();
    EXPECT_LT(log.find("Launching overlays on"), log.find(failed)) << log;
    EXPECT_GE(server.accepted(), 1);
}

INSTANTIATE_TEST_SUITE_P(Servers, HungXUnderWayland, testing::Values(Answers::Nothing, Answers::SetupOnly),
                         [](const auto& info) { return name_of(info.param); });

}  // namespace
}  // namespace zolt::test
