#include "core/overlay/glow.hpp"

#include <algorithm>
#include <cmath>

#include "platform/num.hpp"

namespace zolt::core::overlay::glow {

namespace {

uint16_t weight(float w) { return num::sat_cast<uint16_t>(std::roundf(w * 255.0f)); }

Table build() {
    Table t{};
    for (std::size_t i = 0; i < t.size(); ++i) {
        const float d = std::sqrt(static_cast<float>(i) * 0.00390625f);
        t[i].color_weight = weight(1.0f - smoothstep((d - 0.37f) / 0.63f));
        t[i].white_weight = weight(1.0f - smoothstep((d - 0.05f) / 0.09f));
    }
    return t;
}

}  // namespace

const Table& Profile::table() const {
    // A function-local static is initialised once even when threads race to it.
    static const Table table = build();
    return table;
}

}  // namespace zolt::core::overlay::glow
