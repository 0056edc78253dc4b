#pragma once
// A process-wide value that can be written once and is read-only afterwards.
// Start-up writes it before other threads exist; later writes are ignored.

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace zolt {

template <class T>
class SetOnce {
  public:
    // Stores the value when none is set yet; returns whether this call stored it.
    bool set(T value) {
        bool stored = false;
        std::call_once(once_, [&] {
            value_.emplace(std::move(value));
            ready_.store(true, std::memory_order_release);
            stored = true;
        });
        return stored;
    }

    // The stored value, or nullptr while unset.
    [[nodiscard]] const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

  private:
    std::once_flag once_;
    std::atomic<bool> ready_{false};
    std::optional<T> value_;
};

}  // namespace zolt
