// The daemon on the rig's sway before any input device exists (the seat has
// no pointer): the overlay opens, and a second trigger, which cannot pick
// without an aim point, says so instead of pretending to click.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "support/rig.hpp"
#include "support/temp_home.hpp"
#include "support/zolt_run.hpp"

namespace zolt::test {
namespace {

using namespace std::chrono_literals;

class DaemonNoPointerE2E : public RigTest {};

TEST_F(DaemonNoPointerE2E, ASecondTriggerWithoutAnAimPointSaysWhy) {
    TempHome home(rig().get("RIG_DIR") + "/no-pointer-e2e");
    ::chmod(home.root.c_str(), 0755);
    ZoltRun run(rig(), {}, home.env_list());
    ASSERT_TRUE(run.wait_for("System fonts loaded")) << run.err();
    size_t mark = run.err().size();
    ASSERT_TRUE(run.signal(SIGUSR1));
    ASSERT_TRUE(run.wait_for("Overlay state initialized", 10s, mark)) << run.err();
    mark = run.err().size();
    ASSERT_TRUE(run.signal(SIGUSR1));
    ASSERT_TRUE(run.wait_for("nothing to pick: the pointer has not entered the overlay yet", 10s, mark))
        << run.err();
    EXPECT_EQ(run.err().find("Simulating LMB click", mark), std::string::npos) << run.err();
    run.signal(SIGTERM);
    (void)run.finish();
}

}  // namespace
}  // namespace zolt::test
