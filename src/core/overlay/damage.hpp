#pragma once
// The queue of damage records the picker and the connectors exchange.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/overlay/types.hpp"

namespace zolt::core::overlay {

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

    void push(DamageRect r) {
        items_.push_back(r);
        ++pushed_;
    }
    void cut_push(DamageRect r) {
        if (items_.size() >= kCutAt) items_.erase(items_.begin(), items_.end() - kCut);
        items_.push_back(r);
        ++pushed_;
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
    // Records pushed through this queue so far, whatever storage it held:
    // the difference across a frame is how many of the newest records that
    // frame drew.
    [[nodiscard]] uint64_t pushed() const { return pushed_; }

  private:
    std::vector<DamageRect> items_;
    uint64_t pushed_ = 0;
};

}  // namespace zolt::core::overlay
