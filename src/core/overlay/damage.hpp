#pragma once
// The records the picker and the connectors exchange: damage rectangles with
// their bounded queue, and one picked color. Kept apart from overlay.hpp so the
// drawing helpers can use them without pulling in the whole picker.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace zolt::core::overlay {

// A rectangle in buffer pixels; it may reach outside the buffer, every user clips it.
struct DamageRect {
    int32_t x = 0;
    int32_t y = 0;
    size_t width = 0;
    size_t height = 0;

    friend bool operator==(const DamageRect&, const DamageRect&) = default;
};

// The damage records of the buffer being painted, oldest first. The painter's
// records keep it at ten (cut_push); the help panel's one record may grow it
// past that (push). Swapping with a connector's per-surface history moves the
// storage, so no frame allocates.
class DamageQueue {
  public:
    static constexpr size_t kCapacity = 12;
    // Before a painter record is pushed, a queue of this many or more is cut to the newest kCut.
    static constexpr size_t kCutAt = 10;
    static constexpr size_t kCut = 9;

    DamageQueue() { items_.reserve(kCapacity); }

    void push(DamageRect r) { items_.push_back(r); }
    void cut_push(DamageRect r) {
        if (items_.size() >= kCutAt) items_.erase(items_.begin(), items_.end() - kCut);
        items_.push_back(r);
    }
    void clear() { items_.clear(); }
    void swap(DamageQueue& other) noexcept { items_.swap(other.items_); }
    void swap(std::vector<DamageRect>& other) noexcept { items_.swap(other); }

    [[nodiscard]] bool empty() const { return items_.empty(); }
    [[nodiscard]] size_t size() const { return items_.size(); }
    [[nodiscard]] auto begin() const { return items_.begin(); }
    [[nodiscard]] auto end() const { return items_.end(); }
    [[nodiscard]] const DamageRect& operator[](size_t i) const { return items_[i]; }
    [[nodiscard]] const std::vector<DamageRect>& items() const { return items_; }

  private:
    std::vector<DamageRect> items_;
};

// One picked color. `color` holds red, green, blue, 255 in memory order
// (r | g << 8 | b << 16 | 0xFF << 24); x and y are the aim point in tile pixels.
struct Pick {
    size_t tile = 0;
    uint32_t color = 0;
    int32_t x = 0;
    int32_t y = 0;
};

}  // namespace zolt::core::overlay
