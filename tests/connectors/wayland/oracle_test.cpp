// The Hyprland version oracle: reading the version out of a reply, and the
// exchange over the IPC socket with a stand-in Hyprland.

#include "connectors/wayland/oracle.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/fake_hyprland.hpp"
#include "support/scoped_env.hpp"
#include "support/stderr_capture.hpp"

namespace zolt::connectors::wayland::oracle {
namespace {

using V = std::optional<std::pair<uint32_t, uint32_t>>;

// A marker makes the next word a candidate, and a candidate that fails to parse lets the search go
// on to later markers. Only major and minor are compared: 0.56.1 and a bare 0.56 would both read
// as {0, 56}.
TEST(OracleParse, FindsTheVersionAfterHyprlandOrTag) {
    struct Case {
        const char* reply;
        V want;
    };
    // The odd rows pin the number rules. "+0.+3" reads as {0, 3}, so a plus sign is accepted
    // before either part. 4294967296 is 2^32, one more than uint32_t holds, and gives no version
    // instead of wrapping to 0. ".5" lacks its major part and is refused.
    const Case cases[] = {
        {"Hyprland 0.56.1 built from branch", V{{0, 56}}},
        {"Hyprland 0.57.0", V{{0, 57}}},
        {"Hyprland 1.2", V{{1, 2}}},
        {"Hyprland, 0.40.0,", V{{0, 40}}},
        // A word without a full stop fails; the later tag is read, v's and commas dropped.
        {"Hyprland, built from branch main at commit abc\nTag: v0.45.0-13-gabc,", V{{0, 45}}},
        {"Tag: vvv0.41.0", V{{0, 41}}},
        {"Tag: 0.x Hyprland 0.30.2", V{{0, 30}}},
        // Only words right after a marker count.
        {"version 0.50.0 of Hyprland", std::nullopt},
        {"Hyprland +0.+3", V{{0, 3}}},
        {"Hyprland 4294967296.1", std::nullopt},
        {"Hyprland .5", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_version(c.reply), c.want) << c.reply;
}

class OracleExchange : public testing::Test {
  protected:
    // The process id keeps test runs going on at the same time from sharing a socket path. Nothing
    // is created here, and removing a folder that was never made is no error.
    std::filesystem::path dir_ =
        std::filesystem::temp_directory_path() / ("zolt-oracle-" + std::to_string(::getpid()));
    void TearDown() override { std::filesystem::remove_all(dir_); }
};

TEST_F(OracleExchange, NoSignatureMeansNoQuestion) {
    test::ScopedEnv sig("HYPRLAND_INSTANCE_SIGNATURE");
    sig.unset();
    test::StderrCapture err;
    // Without a signature the answer is false and stays silent, unlike the failed exchange further
    // down, which warns.
    EXPECT_FALSE(hyprland_legacy_enter());
    EXPECT_EQ(err.stop(), "");
}

TEST_F(OracleExchange, OldHyprlandUnderTheRuntimeFolderNeedsTheCorrection) {
    test::ScopedEnv sig("HYPRLAND_INSTANCE_SIGNATURE", "abc_1");
    test::ScopedEnv rt("XDG_RUNTIME_DIR", dir_.string());
    test::FakeHyprland fake(dir_ / "hypr/abc_1/.socket.sock", "Hyprland 0.56.1 built from branch");
    test::StderrCapture err;
    EXPECT_TRUE(hyprland_legacy_enter());
    EXPECT_NE(err.stop().find("Hyprland 0.56 → legacy batch-Enter correction"), std::string::npos)
        << err.stop();
    EXPECT_EQ(fake.request_, "version");
}

TEST_F(OracleExchange, NoSocketWarnsOnceAndAnswersFalse) {
    test::ScopedEnv sig("HYPRLAND_INSTANCE_SIGNATURE", "no-such-instance-for-tests");
    test::ScopedEnv rt("XDG_RUNTIME_DIR", dir_.string());
    test::StderrCapture err;
    EXPECT_FALSE(hyprland_legacy_enter());
    const std::string text = err.stop();
    const std::string warn =
        "Hyprland version unknown (IPC socket unreadable) — assuming spec-compliant Enter";
    EXPECT_NE(text.find(warn), std::string::npos) << text;
    // The first and last match at the same place prove a single warning. The check above is needed
    // first, since two failed searches would also compare equal.
    EXPECT_EQ(text.find(warn), text.rfind(warn));
}

}  // namespace
}  // namespace zolt::connectors::wayland::oracle
