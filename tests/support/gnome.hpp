#pragma once
// The real GNOME desktop of tests/rig/gnome.sh for end-to-end tests: its environment as a
// Rig (read from its own env file), mutter's remote-desktop input as a VInput, the
// screenshot permission in the permission store, and the known picture on screen.
//
//   class MyTest : public zolt::test::GnomeTest {};
//   TEST_F(MyTest, Reads) { auto r = desk().run({zolt_binary(), "--pixel", "10,10"}); ... }

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "support/rig.hpp"
#include "support/temp_home.hpp"

namespace zolt::test {

// The folder the GNOME rig runs in (its env file, logs and home), and plain mutter's
// (tests/rig/mutter.sh).
[[nodiscard]] std::string gnome_dir();
[[nodiscard]] std::string mutter_dir();

// Reads the env file of the rig in `dir`. Error "GNOME rig not running: tests/rig/gnome.sh start".
[[nodiscard]] Result<Rig> load_gnome(const std::string& dir = gnome_dir());

// What the permission store keeps for unsandboxed applications' screenshots.
enum class ScreenshotPermission { Yes, No, None };
Result<> set_screenshot_permission(ScreenshotPermission p);

// mutter's remote-desktop pointer and keyboard (tests/tools/mutter_input), started before
// the client under test: the headless seat has a keyboard only while its session runs.
[[nodiscard]] std::unique_ptr<VInput> mutter_input(const Rig& desk);

// Fails (not skips) each test when the desktop is not running; screenshots start allowed
// and are allowed again afterwards; children are reaped.
class GnomeTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    [[nodiscard]] const Rig& desk() const { return desk_; }
    // The window's colors: 0 top-left, 1 top-right, 2 bottom-left, 3 bottom-right.
    [[nodiscard]] std::uint32_t quadrant(int i) const;
    [[nodiscard]] int width() const;
    [[nodiscard]] int height() const;
    // zolt's own configuration and state, on top of the desktop's environment.
    [[nodiscard]] std::vector<std::string> env(std::vector<std::string> extra = {}) const;

    std::unique_ptr<TempHome> home_;

  private:
    Rig desk_;
};

}  // namespace zolt::test
