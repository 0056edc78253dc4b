// Proves the headless desktop the other end-to-end tests rely on: both sway outputs at
// their places and colors, the X server's two monitors and root colors, the depth-16
// server, a Screenshot portal round trip, and the virtual input driver.

#include "support/rig.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>

namespace zolt::test {
namespace {

class RigSmoke : public RigTest {};

TEST_F(RigSmoke, GrimReadsEachOutputsBackground) {
    for (int n : {1, 2}) {
        Geometry g = rig().output_geometry(n);
        ASSERT_GT(g.width, 0) << "output " << n;
        // Corners and middle: a wrong position or size shows as another color or a grim error.
        for (auto [x, y] : {std::pair{g.x, g.y}, std::pair{g.x + g.width - 1, g.y + g.height - 1},
                            std::pair{g.x + g.width / 2, g.y + g.height / 2}}) {
            auto px = rig().grim_pixel(x, y);
            ASSERT_TRUE(px.has_value()) << px.error().message;
            EXPECT_EQ(*px, rig().output_color(n)) << fmt::format("output {} at {},{}", n, x, y);
        }
    }
    EXPECT_NE(rig().output_color(1), rig().output_color(2));
}

TEST_F(RigSmoke, SwaySeesTwoOutputsAtTheirGeometry) {
    auto r = rig().swaymsg({"-t", "get_outputs", "-p"});
    ASSERT_TRUE(r.ok()) << r.describe();
    for (int n : {1, 2}) {
        Geometry g = rig().output_geometry(n);
        // "Output NAME '...'" then, within its block, "Current mode: WxH @ ..." and "Position: X,Y".
        std::regex block(fmt::format(R"(Output {} [^\n]*\n(?:  [^\n]*\n)*?  Current mode: {}x{} @[^\n]*\n)"
                                     R"((?:  [^\n]*\n)*?  Position: {},{}\n)",
                                     rig().output_name(n), g.width, g.height, g.x, g.y));
        EXPECT_TRUE(std::regex_search(r.out, block)) << r.out;
    }
}

TEST_F(RigSmoke, ScopedScaleChangesAndRestoresTheLayout) {
    const std::string out2 = rig().output_name(2);
    {
        auto scale = scoped_scale(rig(), out2, "2");
        ASSERT_TRUE(scale.ok()) << scale.result().describe();
        auto r = rig().swaymsg({"-t", "get_outputs", "-p"});
        EXPECT_NE(r.out.find("Scale factor: 2.000000"), std::string::npos) << r.out;
        // 1280x720 at scale 2 covers 640x360 of the layout: beyond it there is no output.
        Geometry g = rig().output_geometry(2);
        EXPECT_FALSE(rig().grim_pixel(g.x + 700, g.y + 10).has_value());
    }
    Geometry g = rig().output_geometry(2);
    auto px = rig().grim_pixel(g.x + g.width - 1, g.y + g.height - 1);
    ASSERT_TRUE(px.has_value()) << px.error().message;
    EXPECT_EQ(*px, rig().output_color(2));
}

TEST_F(RigSmoke, XvfbHasTwoMonitorsAndTwoRootColors) {
    for (const char* side : {"LEFT", "RIGHT"}) {
        Geometry g = rig().x_geometry(side);
        for (auto [x, y] : {std::pair{g.x, g.y}, std::pair{g.x + g.width - 1, g.y + g.height - 1}}) {
            auto px = rig().x_pixel(x, y);
            ASSERT_TRUE(px.has_value()) << px.error().message;
            EXPECT_EQ(*px, rig().x_color(side)) << fmt::format("{} at {},{}", side, x, y);
        }
    }
    EXPECT_NE(rig().x_color("LEFT"), rig().x_color("RIGHT"));

    auto r = rig().run({"xrandr", "--listmonitors"});
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_NE(r.out.find("Monitors: 2"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("LEFT 1920/508x1080/286+0+0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("RIGHT 1280/339x720/190+1920+0"), std::string::npos) << r.out;
}

TEST_F(RigSmoke, SecondXServerHasDepth16) {
    auto r = rig().run({"xdpyinfo", "-display", rig().get("DISPLAY16")});
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_NE(r.out.find("depth of root window:    16 planes"), std::string::npos) << r.out;
    EXPECT_NE(rig().get("DISPLAY16"), rig().get("DISPLAY"));
}

TEST_F(RigSmoke, PortalScreenshotRoundTripInsideTheNamespace) {
    RunOptions ns;
    ns.in_namespace = true;
    ns.timeout = std::chrono::seconds(20);
    auto r = rig().run({"/usr/bin/python3", Rig::source_path("tests/rig/portal_shot.py")}, ns);
    ASSERT_TRUE(r.ok()) << r.describe();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(^0\nfile://(/[^\n]+\.png)\n)"))) << r.out;
    const std::string path = m[1];

    // The whole layout: both outputs' colors at known points, nothing outside them.
    for (auto [x, y, want] : {std::tuple{10, 10, fmt::format("#{:06X}FF", rig().output_color(1))},
                              std::tuple{2000, 700, fmt::format("#{:06X}FF", rig().output_color(2))},
                              std::tuple{2000, 1000, std::string("#00000000")}}) {
        auto px =
            rig().run({"convert", path, "-crop", fmt::format("1x1+{}+{}", x, y), "-depth", "8", "txt:-"}, ns);
        ASSERT_TRUE(px.ok()) << px.describe();
        EXPECT_NE(px.out.find(want), std::string::npos) << fmt::format("at {},{}: {}", x, y, px.out);
    }
    auto size = rig().run({"identify", "-format", "%wx%h", path}, ns);
    EXPECT_EQ(size.out, "3200x1080");

    // The file is in the rig's private /tmp, not in the one the test process sees.
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
    rig().run({"rm", "-f", path}, ns);
}

// A sway binding that touches a file in the rig's runtime folder, undone afterwards.
struct Binding {
    Binding(const Rig& rig, const std::string& flags, const std::string& combo)
        : file(fmt::format("{}/zolt-binding-{}-{}", rig.get("XDG_RUNTIME_DIR"), ::getpid(), counter++)),
          scope(rig, {"--", "bindsym", flags, combo, "exec", "touch", file},
                {"--", "unbindsym", flags, combo}) {
        ::unlink(file.c_str());
    }
    ~Binding() { ::unlink(file.c_str()); }
    // sway runs the exec asynchronously: give it a bounded moment.
    [[nodiscard]] bool fired() const {
        for (int i = 0; i < 200; ++i) {
            if (::access(file.c_str(), F_OK) == 0) return true;
            ::usleep(10000);
        }
        return false;
    }
    [[nodiscard]] bool fired_now() const { return ::access(file.c_str(), F_OK) == 0; }
    static inline int counter = 0;
    std::string file;
    ScopedSway scope;
};

TEST_F(RigSmoke, VInputGivesTheSeatAPointerAndAKeyboard) {
    VInput input(rig());
    ASSERT_TRUE(input.command("mods").has_value());
    auto r = rig().swaymsg({"-t", "get_seats", "-r"});
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_NE(r.out.find("\"capabilities\": 3"), std::string::npos) << r.out;
}

TEST_F(RigSmoke, VInputMovesThePointerToLayoutPositions) {
    {
        // Before the devices exist: sway keeps a pointer hidden that was hidden when they came.
        auto visible = scoped_visible_cursor(rig());
        ASSERT_TRUE(visible.ok()) << visible.result().describe();
        VInput input(rig());
        // One point on each output; the drawn pointer's top left lies at its hot spot, give or take
        // the few pixels of the default pointer image's outline.
        for (auto [x, y, n] : {std::tuple{600, 400, 1}, std::tuple{2500, 300, 2}}) {
            // The pointer image is drawn with the next frame; on a loaded machine a capture now
            // and then comes before it, so look again after a fresh motion.
            // Compare with the same region while the pointer is on the other output, so a
            // background left behind by another test cannot pass for the pointer image.
            (void)n;
            const int away_x = x < 1920 ? 2500 : 600;
            ASSERT_TRUE(input.move_abs(away_x, 400).has_value());
            ::usleep(50000);
            auto before = rig().grim_region(x - 10, y - 10, 40, 40);
            ASSERT_TRUE(before.has_value()) << before.error().message;
            int min_x = 1000, min_y = 1000;
            for (int attempt = 0; attempt < 5 && min_x == 1000; ++attempt) {
                ASSERT_TRUE(input.move_abs(x + 50, y + 50).has_value());
                ASSERT_TRUE(input.move_abs(x, y).has_value());
                auto img = rig().grim_region(x - 10, y - 10, 40, 40);
                ASSERT_TRUE(img.has_value()) << img.error().message;
                for (int py = 0; py < img->height; ++py)
                    for (int px = 0; px < img->width; ++px)
                        if (img->at(px, py) != before->at(px, py)) {
                            min_x = std::min(min_x, px);
                            min_y = std::min(min_y, py);
                        }
            }
            EXPECT_GE(min_x, 10 - 4) << fmt::format("pointer at {},{}", x, y);
            EXPECT_LE(min_x, 10) << fmt::format("pointer at {},{}", x, y);
            EXPECT_GE(min_y, 10 - 4) << fmt::format("pointer at {},{}", x, y);
            EXPECT_LE(min_y, 10) << fmt::format("pointer at {},{}", x, y);
        }
    }
    // Hiding is back: after one more motion and the 100 ms timeout the screen is clean
    // again for the tests that follow.
    VInput input(rig());
    ASSERT_TRUE(input.move_abs(2500, 301).has_value());
    ::usleep(400000);
    auto img = rig().grim_region(2490, 291, 40, 40);
    ASSERT_TRUE(img.has_value()) << img.error().message;
    for (auto px : img->pixels) ASSERT_EQ(px, rig().output_color(2));

    auto outside = input.move_abs(3200, 10);
    ASSERT_FALSE(outside.has_value());
    EXPECT_NE(outside.error().message.find("outside the layout"), std::string::npos)
        << outside.error().message;
}

TEST_F(RigSmoke, VInputButtonsAndWheelReachTheCompositor) {
    VInput input(rig());
    Binding right(rig(), "--whole-window", "button3");
    Binding down(rig(), "--whole-window", "button5");
    Binding left(rig(), "--whole-window", "button6");
    for (const Binding* b : {&right, &down, &left})
        ASSERT_TRUE(b->scope.ok()) << b->scope.result().describe();
    ASSERT_TRUE(input.move_abs(700, 500).has_value());

    ASSERT_TRUE(input.click("right").has_value());
    EXPECT_TRUE(right.fired());
    EXPECT_FALSE(down.fired_now());
    ASSERT_TRUE(input.command("scroll 0 1").has_value());
    EXPECT_TRUE(down.fired());
    EXPECT_FALSE(left.fired_now());
    ASSERT_TRUE(input.command("scroll -1 0").has_value());
    EXPECT_TRUE(left.fired());

    EXPECT_FALSE(input.click("nosuchbutton").has_value());
}

TEST_F(RigSmoke, VInputKeysCarryModifiersAndShiftedSymbols) {
    VInput input(rig());
    Binding ctrl_shift_k(rig(), "", "ctrl+shift+k");
    Binding ctrl_exclam(rig(), "", "ctrl+exclam");
    for (const Binding* b : {&ctrl_shift_k, &ctrl_exclam})
        ASSERT_TRUE(b->scope.ok()) << b->scope.result().describe();

    // Without its modifiers the key is only a key.
    ASSERT_TRUE(input.key("k").has_value());
    ::usleep(100000);
    EXPECT_FALSE(ctrl_shift_k.fired_now());
    ASSERT_TRUE(input.command("mods ctrl shift").has_value());
    ASSERT_TRUE(input.key("k").has_value());
    ASSERT_TRUE(input.command("mods").has_value());
    EXPECT_TRUE(ctrl_shift_k.fired());

    // "exclam" lies on Shift+1 in the uploaded us keymap: the tool adds Shift itself.
    ASSERT_TRUE(input.command("mods ctrl").has_value());
    ASSERT_TRUE(input.key("exclam").has_value());
    ASSERT_TRUE(input.command("mods").has_value());
    EXPECT_TRUE(ctrl_exclam.fired());

    auto bad = input.key("NoSuchKeysym");
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().message.find("unknown key"), std::string::npos) << bad.error().message;
    EXPECT_TRUE(input.running());
}

}  // namespace
}  // namespace zolt::test
