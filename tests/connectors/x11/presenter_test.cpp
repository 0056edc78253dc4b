// Damage records clipped to the X11 window before they are presented.

#include "connectors/x11/presenter.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace zolt::test {
namespace {

using connectors::x11::clip_damage;
using connectors::x11::PresentRect;
using core::overlay::DamageRect;

TEST(ClipDamage, RecordsAreCutToTheWindowAndEmptyOnesSkipped) {
    const std::vector<DamageRect> records{
        {10, 20, 30, 40},                               // inside
        {-5, -7, 20, 20},                               // reaches out to the top left
        {90, 50, 30, 100},                              // reaches out to the bottom right
        {100, 10, 5, 5},                                // starts at the right edge: nothing inside
        {150, 10, 5, 5},                                // starts past it
        {10, 80, 5, 5},                                 // starts at the bottom edge
        {-30, 0, 30, 5},                                // ends at the left edge
        {0, 0, 0, 9},                                   // no width
        {5, 5, std::numeric_limits<size_t>::max(), 3},  // a width no int holds
    };
    EXPECT_EQ(clip_damage(records, 100, 80), (std::vector<PresentRect>{
                                                 {10, 20, 30, 40},
                                                 {0, 0, 15, 13},
                                                 {90, 50, 10, 30},
                                                 {5, 5, 95, 3},
                                             }));
}

TEST(ClipDamage, EverySkippedRecordMeansTheWholeBuffer) {
    // An empty list is presented as the whole frame, never as nothing.
    const std::vector<DamageRect> outside{{100, 0, 10, 10}, {0, 80, 10, 10}};
    EXPECT_TRUE(clip_damage(outside, 100, 80).empty());
    EXPECT_TRUE(clip_damage({}, 100, 80).empty());
}

TEST(MergeOverlapping, BoxesNoLargerThanTheirPartsAreMergedOthersKept) {
    using connectors::x11::merge_overlapping;
    using R = std::vector<PresentRect>;
    struct Case {
        R in, want;
    };
    const Case cases[] = {
        {{}, {}},
        // A box that moved three pixels: one box over both.
        {{{10, 10, 100, 80}, {13, 11, 100, 80}}, {{10, 10, 103, 81}}},
        // One inside the other.
        {{{0, 0, 50, 50}, {10, 10, 5, 5}}, {{0, 0, 50, 50}}},
        // Far apart, and diagonal neighbours whose box would be twice their size: kept.
        {{{0, 0, 10, 10}, {100, 100, 10, 10}}, {{0, 0, 10, 10}, {100, 100, 10, 10}}},
        {{{0, 0, 10, 10}, {10, 10, 10, 10}}, {{0, 0, 10, 10}, {10, 10, 10, 10}}},
        // Side by side: the box is exactly both.
        {{{0, 0, 10, 10}, {10, 0, 7, 10}}, {{0, 0, 17, 10}}},
        // The third joins only once the first two grew into one.
        {{{0, 0, 20, 10}, {40, 0, 20, 10}, {0, 0, 60, 12}}, {{0, 0, 60, 12}}},
        {{{0, 0, 20, 20}, {50, 0, 20, 20}, {18, 0, 34, 20}}, {{0, 0, 70, 20}}},
    };
    for (const auto& c : cases) EXPECT_EQ(merge_overlapping(c.in), c.want) << c.in.size();
}

}  // namespace
}  // namespace zolt::test
