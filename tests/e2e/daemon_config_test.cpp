// The daemon's save after a pick that changed a setting, on the rig's sway:
// a short hand-written config.toml keeps its lines first and stays readable,
// the sections it lacked following as ordinary tables.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "support/rig.hpp"
#include "support/temp_home.hpp"
#include "support/zolt_run.hpp"

namespace zolt::test {
namespace {

using namespace std::chrono_literals;

using DaemonConfigE2E = OverlayRigTest;

TEST_F(DaemonConfigE2E, APickAfterAFormatKeyKeepsAHandWrittenFileReadable) {
    const std::string mine = "# mine\n[magnifier]\nsize = 201   # big\n";
    home_->write(home_->config_file(), mine);
    ASSERT_TRUE(input_->move_abs(700, 300));
    ZoltRun run(rig(), {}, home_->env_list());
    ASSERT_TRUE(run.wait_for("System fonts loaded")) << run.err();
    ASSERT_TRUE(run.signal(SIGUSR1));
    ASSERT_TRUE(enter_overlay(*input_, run, 700, 300)) << run.err();
    // The digit 2 selects the second format; the click picks and ends the overlay.
    ASSERT_TRUE(input_->key("2"));
    ASSERT_TRUE(input_->click("left"));
    ASSERT_TRUE(run.wait_for("Configuration and history updated")) << run.err();

    const std::string saved = read_file(home_->config_file());
    EXPECT_EQ(saved.rfind(mine, 0), 0U) << saved;
    EXPECT_NE(saved.find("\n\n[templates]\nselected = \"hex\"\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("\n\n[templates.copy]\nhtml = \"#{R}{G}{B}\"\n"), std::string::npos) << saved;
    std::istringstream lines(saved);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_LE(line.size(), 100U) << line;
        // Only a format's extras are inline tables, as in the template.
        if (line.find(" = { ") != std::string::npos)
            EXPECT_NE(line.find(" = { label = "), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace zolt::test
