#pragma once
// Shared pieces of the X11 end-to-end tests: zolt started on the rig's Xvfb
// alone (no Wayland), a root picture in which every pixel differs, and the
// overlay window found and driven through xdotool.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/background.hpp"
#include "support/rig.hpp"
#include "support/temp_home.hpp"

namespace zolt::test {

class X11E2E : public RigTest {
  protected:
    void SetUp() override {
        RigTest::SetUp();
        home_ = std::make_unique<TempHome>();
        auto painted = rig().run({tool("xroot_pattern")});
        ASSERT_TRUE(painted.ok()) << painted.describe();
    }
    void TearDown() override {
        // The rig's own two-color root, as the other tests expect it.
        rig().run({"xsetroot", "-bitmap", rig().get("RIG_DIR") + "/split.xbm", "-fg",
                   rig().get("RIG_X_RIGHT_COLOR"), "-bg", rig().get("RIG_X_LEFT_COLOR")});
        home_.reset();
    }

    [[nodiscard]] static std::string tool(std::string_view name) { return Rig::tool(name); }

    // The rig's environment without Wayland, with the temporary home.
    [[nodiscard]] std::vector<std::string> x11_env(std::vector<std::string> extra = {}) const {
        std::vector<std::string> add = home_->env_list();
        add.insert(add.end(), extra.begin(), extra.end());
        std::vector<std::string> env;
        for (auto& kv : rig().environment(add))
            if (!kv.starts_with("WAYLAND_DISPLAY=")) env.push_back(std::move(kv));
        return env;
    }

    std::unique_ptr<Background> start_zolt(const std::vector<std::string>& args,
                                           std::vector<std::string> extra_env = {}) const {
        std::vector<std::string> argv{zolt_binary()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto p = std::make_unique<Background>(argv, x11_env(std::move(extra_env)));
        EXPECT_TRUE(p->started()) << p->start_error();
        return p->started() ? std::move(p) : nullptr;
    }

    // Waits for the program's end: its exit status and all it printed.
    static RunResult finish(Background& z, std::chrono::milliseconds timeout) {
        RunResult r;
        const auto status = z.wait_exit(timeout);
        r.timed_out = !status;
        if (status) r.exit_code = status->signal ? 128 + status->signal : status->code;
        r.out = z.out();
        r.err = z.err();
        return r;
    }

    RunResult xdotool(std::vector<std::string> args) const {
        args.insert(args.begin(), "xdotool");
        return rig().run(args);
    }

    // The overlay window's id once it is mapped, or "" when none shows within the time.
    [[nodiscard]] std::string wait_for_overlay(
        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto r = xdotool({"search", "--onlyvisible", "--class", "^zolt$"});
            if (r.ok() && !r.out.empty()) return r.out.substr(0, r.out.find('\n'));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return "";
    }

    // Waits until no overlay window is mapped any more.
    bool wait_overlay_gone(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto r = xdotool({"search", "--onlyvisible", "--class", "^zolt$"});
            if (r.out.empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    [[nodiscard]] std::string html_at(int x, int y) const {
        auto c = rig().x_pixel(x, y);
        EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message);
        return fmt::format("#{:06X}", c.value_or(0));
    }

    std::unique_ptr<TempHome> home_;
};

}  // namespace zolt::test
