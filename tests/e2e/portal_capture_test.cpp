// The whole-screen capture through the real Screenshot portal of the rig's sway
// desktop: the image covers both outputs with their colors, and the portal's
// file is gone afterwards.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/rig.hpp"

namespace zolt::test {
namespace {

// Runs a helper tool in the rig's namespace with a list of points and compares its whole standard
// output with text built from the rig's own geometry and output colors. points() and
// expected_output() walk outputs 1 and 2 in the same order, so each color line answers one
// argument. Both tests then search standard error for the messages that tell which back end was
// used.
class PortalCaptureE2E : public RigTest {
  protected:
    RunResult capture(std::vector<std::string> args) {
        RunOptions ns;
        ns.in_namespace = true;
        ns.timeout = std::chrono::seconds(60);
        // The tool's path must come first, since the vector is run as a command line.
        args.insert(args.begin(), Rig::tool("portal_capture"));
        return rig().run(args, ns);
    }

    std::vector<std::string> points() const {
        std::vector<std::string> p;
        for (int n : {1, 2}) {
            Geometry g = rig().output_geometry(n);
            p.push_back(fmt::format("{},{}", g.x, g.y));
            // The far corner is inclusive: an output at x 1920 and 1280 wide ends at 3199.
            p.push_back(fmt::format("{},{}", g.x + g.width - 1, g.y + g.height - 1));
            p.push_back(fmt::format("{},{}", g.x + g.width / 2, g.y + g.height / 2));
        }
        return p;
    }

    std::string expected_output() const {
        int w = 0, h = 0;
        for (int n : {1, 2}) {
            Geometry g = rig().output_geometry(n);
            // The size is the box around both outputs: 1920x1080 beside 1280x720 gives 3200x1080.
            w = std::max(w, g.x + g.width);
            h = std::max(h, g.y + g.height);
        }
        std::string out = fmt::format("{}x{}\n", w, h);
        for (int n : {1, 2}) {
            // Three equal lines, one for each point that points() adds per output; change both
            // together.
            for (int i = 0; i < 3; ++i) out += fmt::format("#{:06X}\n", rig().output_color(n));
        }
        return out;
    }
};

TEST_F(PortalCaptureE2E, ImageMatchesBothOutputsAndItsFileIsRemoved) {
    auto r = capture(points());
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.out, expected_output()) << r.err;
    EXPECT_NE(r.err.find("Skipping KWin DBus capture (no connection provided)."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("XDG Portal: "), std::string::npos) << r.err;

    RunOptions ns;
    ns.in_namespace = true;
    auto left = rig().run({"/bin/sh", "-c", "ls -A /tmp/*.png 2>/dev/null || true"}, ns);
    EXPECT_EQ(left.out, "") << "the portal's file should be deleted after decoding";
}

TEST_F(PortalCaptureE2E, WithoutKwinOnTheBusFallsBackToThePortal) {
    auto r = capture([&] {
        auto p = points();
        p.insert(p.begin(), "--kwin");
        return p;
    }());
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.out, expected_output()) << r.err;
    // KWin is not asked where it is not running, and not called offline either.
    EXPECT_EQ(r.err.find("offline"), std::string::npos) << r.err;
    const std::string lines[] = {"Skipping KWin DBus capture (KWin is not running).\n", "XDG Portal: "};
    size_t at = 0;
    for (const auto& l : lines) {
        // Each search starts after the previous match, so the messages must also come in this
        // order.
        auto pos = r.err.find(l, at);
        ASSERT_NE(pos, std::string::npos) << l << "\n" << r.err;
        at = pos + l.size();
    }
}

}  // namespace
}  // namespace zolt::test
