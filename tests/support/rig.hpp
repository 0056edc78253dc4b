#pragma once
// Access to the headless desktop rig (tests/rig/rig.sh) for end-to-end tests: its
// environment, running commands under it with a time bound, reading pixels back, and
// temporary output changes that undo themselves.
//
// Typical use:
//   class MyTest : public zolt::test::RigTest {};
//   TEST_F(MyTest, Reads) { auto px = rig().grim_pixel(10, 10); ... }

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace zolt::test {

struct RunResult {
    int exit_code = -1;  // exit status, or 128 + signal number when killed
    bool timed_out = false;
    std::string out;
    std::string err;

    [[nodiscard]] bool ok() const { return exit_code == 0 && !timed_out; }
    // "exit 3: <stderr>" style text for assertion messages.
    [[nodiscard]] std::string describe() const;
};

struct RunOptions {
    // Run inside the rig's mount namespace: needed to read files the portal names (/tmp).
    bool in_namespace = false;
    std::chrono::milliseconds timeout{10000};
    std::vector<std::string> extra_env;  // KEY=VALUE, override the rig's and the caller's
    std::string input;                   // written to the child's stdin, which is then closed
};

// Runs argv with exactly the environment envp, capturing
// stdout and stderr; kills the child once the timeout passes.
RunResult run_process(const std::vector<std::string>& argv, const std::vector<std::string>& envp,
                      const RunOptions& opts = {});

// An output geometry as written in the env file: WxH+X+Y.
struct Geometry {
    int width = 0, height = 0, x = 0, y = 0;
};
Result<Geometry> parse_geometry(std::string_view text);
// "#RRGGBB" -> 0xRRGGBB.
Result<std::uint32_t> parse_color(std::string_view text);

// Pixels read back from the screen, row by row, each 0xRRGGBB.
struct Image {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;
    [[nodiscard]] std::uint32_t at(int x, int y) const {
        return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                      static_cast<std::size_t>(x)];
    }
};
// A binary PPM (P6, maxval 255), as grim and ImageMagick write it.
Result<Image> decode_ppm(std::string_view data);

class Rig {
  public:
    // Reads <build>/rig/env (or $ZOLT_RIG_DIR/env). Error "rig not running: tests/rig/rig.sh start".
    static Result<Rig> load();
    // One desktop of the real-KDE rig (tests/rig/kde.sh): <build>/kde/DESK.env, or
    // $ZOLT_KDE_DIR/DESK.env. Its environment() drops the caller's display, bus and
    // session variables that the desktop does not set itself.
    static Result<Rig> load_kde(std::string_view desk);
    // Another desktop's KEY=VALUE env file, taken as it is (none of sway's keys required).
    static Result<Rig> load_file(const std::string& path);

    // A value of the env file, or "" when the key is absent.
    [[nodiscard]] std::string get(std::string_view key) const;
    [[nodiscard]] const std::map<std::string, std::string, std::less<>>& values() const { return values_; }
    // The caller's environment (without LD_LIBRARY_PATH) with the rig's values on top,
    // then `extra`: KEY=VALUE sets, a bare KEY removes.
    [[nodiscard]] std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const;

    // Output N (1 or 2) of sway, and the X root halves, as the rig set them up.
    [[nodiscard]] std::string output_name(int n) const;
    [[nodiscard]] Geometry output_geometry(int n) const;
    [[nodiscard]] std::uint32_t output_color(int n) const;
    [[nodiscard]] Geometry x_geometry(std::string_view side) const;  // "LEFT" or "RIGHT"
    [[nodiscard]] std::uint32_t x_color(std::string_view side) const;

    RunResult run(const std::vector<std::string>& argv, const RunOptions& opts = {}) const;
    // Arguments go to swaymsg as they are: put "--" before a command that has options of its own.
    RunResult swaymsg(const std::vector<std::string>& args) const;
    // The color at layout position (x, y) of the Wayland desktop, read by grim: 0xRRGGBB.
    [[nodiscard]] Result<std::uint32_t> grim_pixel(int x, int y) const;
    [[nodiscard]] Result<Image> grim_region(int x, int y, int width, int height) const;
    // grim's picture of a whole output once two pictures in a row agree and it is not a
    // plain color (a background picture has finished drawing). Error after about 5 s.
    [[nodiscard]] Result<Image> settled_output(const std::string& output) const;
    // The color of the Xvfb root window at (x, y), read by ImageMagick's import: 0xRRGGBB.
    [[nodiscard]] Result<std::uint32_t> x_pixel(int x, int y, bool depth16 = false) const;

    // Path of a built test tool (build/tools/NAME).
    [[nodiscard]] static std::string tool(std::string_view name);
    [[nodiscard]] static std::string source_path(std::string_view rel);

  private:
    std::map<std::string, std::string, std::less<>> values_;
    std::vector<std::string> unset_;
};

// Runs one sway command now and another when it goes out of scope, e.g. an output's scale
// and its way back. ok() tells whether sway accepted the first one.
class ScopedSway {
  public:
    ScopedSway(const Rig& rig, std::vector<std::string> apply, std::vector<std::string> restore);
    ~ScopedSway();
    ScopedSway(const ScopedSway&) = delete;
    ScopedSway& operator=(const ScopedSway&) = delete;

    [[nodiscard]] bool ok() const { return result_.ok(); }
    [[nodiscard]] const RunResult& result() const { return result_; }

  private:
    const Rig& rig_;
    std::vector<std::string> restore_;
    RunResult result_;
};

// Output scale ("1.5") or transform ("90", "flipped-270", ...), back to 1 / normal afterwards.
ScopedSway scoped_scale(const Rig& rig, const std::string& output, std::string_view scale);
ScopedSway scoped_transform(const Rig& rig, const std::string& output, std::string_view transform);
// The pointer stays drawn while it lives (the rig hides it 100 ms after the last motion).
ScopedSway scoped_visible_cursor(const Rig& rig);

// Drives tests/tools/vinput (a persistent virtual pointer and keyboard on the rig's sway):
// each command is one line on its stdin; it answers "ok" once the compositor has it.
class VInput {
  public:
    // Starts the tool and waits until its devices exist.
    explicit VInput(const Rig& rig);
    // Another driver that speaks the same commands (argv: the tool and its arguments).
    VInput(const Rig& rig, std::vector<std::string> argv);
    ~VInput();
    VInput(const VInput&) = delete;
    VInput& operator=(const VInput&) = delete;

    // Sends one command ("move-abs 100 200", "click left", "key Escape", ...) and waits for
    // its answer. Error with the tool's reply or its stderr when it did not answer "ok".
    Result<> command(std::string_view line, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    Result<> move_abs(int x, int y);
    Result<> click(std::string_view button = "left");
    Result<> key(std::string_view name);

    [[nodiscard]] bool running() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Base fixture for end-to-end tests: fails (not skips) each test when the rig is not running.
class RigTest : public ::testing::Test {
  protected:
    void SetUp() override;
    [[nodiscard]] const Rig& rig() const { return rig_; }

  private:
    Rig rig_;
};

}  // namespace zolt::test
