/*
 * Checks how the Wayland state picks protocol versions, describes outputs and tells whether an
 * output's geometry changed, all without a compositor. The output tests fill plain records by
 * hand, put them into a state made without a connection and read back the derived positions and
 * sizes. Values that have not arrived yet matter throughout: they give zero sizes in the collected
 * list, yet do not count as a change when two records are compared. The remaining tests look at
 * what a newly created state holds, including a flag taken from the environment at creation.
 */
#include "connectors/wayland/state.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace zolt::connectors::wayland;
using zolt::core::capture::Transform;

// The result is the minimum of the three numbers, and each of them is the limiting one in some
// row: 7, 6, 5 gives 5 through the library, 9, 7, 9 gives 7 through the wanted maximum, and 0, 4,
// 4 gives 0 through the advertised version.
TEST(BindVersion, SmallestOfAdvertisedProtocolAndLibrary) {
    struct Case {
        uint32_t advertised, max, known, want;
    };
    for (auto [adv, max, known, want] : {
             Case{7, 6, 5, 5},                     // xdg_wm_base 7 advertised, 6 wanted, the library knows 5
             Case{7, 6, 6, 6}, Case{9, 10, 8, 8},  // wl_seat
             Case{9, 7, 9, 7},                     // a seat announced later
             Case{4, 4, 4, 4},                     // wl_output
             Case{0, 4, 4, 0},                     // version 0 is never bound
             Case{3, 2, 3, 2},                     // screencopy manager
         }) {
        EXPECT_EQ(bind_version(adv, max, known), want) << adv << " " << max << " " << known;
    }
}

// A state with no connection: only its output list is filled, by hand.
std::unique_ptr<ZoltWaylandState> bare_state() {
    return ZoltWaylandState::create(nullptr, RegistryState{}, nullptr);
}

// An empty info still adds an entry, so positions in the collected list follow the order of these
// calls.
void add(ZoltWaylandState& s, std::optional<OutputInfo> info) {
    auto e = std::make_unique<OutputEntry>();
    e->info = std::move(info);
    s.output_state.outputs.push_back(std::move(e));
}

TEST(CollectOutputMeta, GeometryFromXdgOutputElseLocationAndScaledMode) {
    auto s = bare_state();
    // The location and the scaled mode disagree with the xdg-output values on purpose. Falling
    // back by mistake would show at once, as x 5 instead of -1920 or a size derived from 2560 x
    // 1440 at scale 2 instead of 1707 x 960.
    OutputInfo with_xdg;
    with_xdg.name = "DP-1";
    with_xdg.location_x = 5;
    with_xdg.logical_position = std::pair{-1920, 40};
    with_xdg.logical_size = std::pair{1707, 960};
    with_xdg.modes = {{2560, 1440, 60000, true}};
    with_xdg.scale_factor = 2;
    with_xdg.transform = 3;
    add(*s, with_xdg);

    struct Mode {
        int32_t w, h, factor, want_w, want_h;
    };
    // Division drops the remainder: 2560 / 3 is 853.33 and becomes 853. A factor of 0 counts as 1,
    // so the mode keeps its size and nothing is divided by zero.
    for (auto [w, h, factor, want_w, want_h] :
         {Mode{3840, 2160, 2, 1920, 1080}, Mode{2560, 1440, 3, 853, 480}, Mode{1920, 1080, 0, 1920, 1080},
          Mode{1920, 1080, 1, 1920, 1080}}) {
        OutputInfo legacy;
        legacy.location_x = 100;
        legacy.location_y = 7;
        // The mode that is not current comes first, so taking the first entry instead of the
        // flagged one would yield sizes from 800 x 600.
        legacy.modes = {{800, 600, 60000, false}, {w, h, 60000, true}};
        legacy.scale_factor = factor;
        add(*s, legacy);
    }
    OutputInfo no_mode;
    no_mode.name = "X";
    add(*s, no_mode);
    add(*s, std::nullopt);  // not described yet

    const auto metas = s->collect_output_meta();
    // One output with xdg data, four from the loop, one without a mode and one undescribed make
    // seven. The test must stop here on another count, because the fixed indexes below would run
    // past the end.
    ASSERT_EQ(metas.size(), 7u);
    EXPECT_EQ(metas[0].name, "DP-1");
    EXPECT_EQ(metas[0].x, -1920);
    EXPECT_EQ(metas[0].y, 40);
    EXPECT_EQ(metas[0].width, 1707);
    EXPECT_EQ(metas[0].height, 960);
    EXPECT_EQ(metas[0].transform, Transform::Rot270);
    const std::pair<int32_t, int32_t> sizes[] = {{1920, 1080}, {853, 480}, {1920, 1080}, {1920, 1080}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(metas[1 + i].x, 100);
        EXPECT_EQ(metas[1 + i].y, 7);
        EXPECT_EQ(metas[1 + i].width, sizes[i].first) << i;
        EXPECT_EQ(metas[1 + i].height, sizes[i].second) << i;
    }
    EXPECT_EQ(metas[5].name, "X");
    EXPECT_EQ(metas[5].width, 0);
    EXPECT_EQ(metas[6].name, "");
    EXPECT_EQ(metas[6].x, 0);
    EXPECT_EQ(metas[6].width, 0);
    EXPECT_EQ(metas[6].transform, Transform::Normal);
    EXPECT_FALSE(s->outputs_described());
}

// A missing value means "not told yet" and never counts as a change. Name and description are no
// part of the geometry.
TEST(SameGeometry, AChangeIsAToldValueThatDiffers) {
    OutputInfo told;
    told.name = "HEADLESS-2";
    told.location_x = 1920;
    told.logical_position = std::pair{1920, 0};
    told.logical_size = std::pair{1280, 720};
    // The second mode is there only to be switched to. The last case moves the current flag to it,
    // which turns 1280 x 720 into 3840 x 2160.
    told.modes = {{1280, 720, 60000, true}, {3840, 2160, 60000, false}};
    struct Case {
        const char* what;
        void (*edit)(OutputInfo&);
        bool same;
    };
    const Case cases[] = {
        {"nothing", [](OutputInfo&) {}, true},
        {"another name and description",
         [](OutputInfo& i) {
             i.name = "X";
             i.description = "Y";
         },
         true},
        {"xdg-output not told yet", [](OutputInfo& i) { i.logical_position.reset(), i.logical_size.reset(); },
         true},
        {"no current mode told yet", [](OutputInfo& i) { i.modes[0].current = false; }, true},
        {"turned", [](OutputInfo& i) { i.transform = 1; }, false},
        {"integer scale", [](OutputInfo& i) { i.scale_factor = 2; }, false},
        {"logical size (a fractional scale)",
         [](OutputInfo& i) {
             // 1280 / 1.5 is 853.33. The integer scale factor stays as it was, so a fractional
             // scale shows up through the logical size alone.
             i.logical_size = std::pair{853, 480};
         },
         false},
        {"moved",
         [](OutputInfo& i) {
             i.logical_position = std::pair{0, 1080};
         },
         false},
        {"moved, old location", [](OutputInfo& i) { i.location_y = 5; }, false},
        {"another mode", [](OutputInfo& i) { i.modes[0].current = false, i.modes[1].current = true; }, false},
    };
    for (const auto& c : cases) {
        // Each case edits a fresh copy, so changes do not pile up from one case to the next.
        OutputInfo next = told;
        c.edit(next);
        EXPECT_EQ(same_geometry(told, next), c.same) << c.what;
        // The comparison must be symmetric: a value missing on either side is passed over,
        // whichever record is the older one.
        EXPECT_EQ(same_geometry(next, told), c.same) << c.what << ", the other way";
    }
}

TEST(ZoltWaylandState, DamageTraceOnlyForExactlyOne) {
    // The first pair spells out its type because the list takes its element type from it. The null
    // pointer stands for an unset variable, which is a different case from an empty one.
    for (auto [value, want] : {std::pair<const char*, bool>{"1", true},
                               {"", false},
                               {"true", false},
                               {"11", false},
                               {nullptr, false}}) {
        if (value)
            setenv("ZOLT_DAMAGE_TRACE", value, 1);
        else
            unsetenv("ZOLT_DAMAGE_TRACE");
        // The state is created inside the loop, after the variable is set, because the flag
        // reflects the environment at creation.
        EXPECT_EQ(bare_state()->damage_trace, want) << (value ? value : "(unset)");
    }
    unsetenv("ZOLT_DAMAGE_TRACE");
}

TEST(ZoltWaylandState, FreshStateFlags) {
    // The first configure is still awaited from the start, while leaving and redrawing have to be
    // requested later.
    auto s = bare_state();
    EXPECT_TRUE(s->first_configure_pending);
    EXPECT_FALSE(s->exit_overlay);
    EXPECT_FALSE(s->needs_redraw);
    EXPECT_FALSE(s->wlr_context());
}

}  // namespace
