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

}  // namespace
}  // namespace zolt::test
