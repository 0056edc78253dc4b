#pragma once
// One shared-memory pool for every surface of the connector. Buffers are slots
// of the pool; a slot is handed out again only when no surface keeps it and
// the compositor has released it, so a surface's frames cycle through a few
// memory regions and the picker recognises a region by its address.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/capture/capture.hpp"
#include "platform/error.hpp"
#include "platform/wayland/proxy.hpp"
#include "platform/wayland/shm.hpp"

struct wl_buffer;
struct wl_shm;
struct wl_shm_pool;

namespace zolt::connectors::wayland {

class ShmPool;

// One buffer of the pool. Surfaces keep slots by shared pointer; the pool
// looks at the count to know whether a surface still holds one.
struct ShmSlot {
    size_t offset = 0;
    size_t capacity = 0;  // bytes reserved at offset
    uint32_t width = 0;
    uint32_t height = 0;
    platform::wayland::Proxy<wl_buffer> buffer;
    bool busy = false;  // attached and not yet released by the compositor
    uint32_t* pixels = nullptr;

    [[nodiscard]] std::span<uint32_t> words() const noexcept {
        return {pixels, static_cast<size_t>(width) * height};
    }
};
using SlotRef = std::shared_ptr<ShmSlot>;

// Bytes of the first pool: four bytes for every pixel of the largest tile,
// counted in 64 bits (a huge tile saturates instead of wrapping); 3840 x 2160
// when there is no tile.
[[nodiscard]] size_t initial_pool_size(const std::vector<core::capture::MonitorTile>& tiles) noexcept;

class ShmPool {
  public:
    [[nodiscard]] static Result<std::unique_ptr<ShmPool>> create(wl_shm* shm, size_t size);
    ~ShmPool();
    ShmPool(const ShmPool&) = delete;
    ShmPool& operator=(const ShmPool&) = delete;

    // A buffer of width x height xrgb8888 pixels (stride 4 x width). `moved` is
    // set when the pool had to grow and every slot's address changed.
    [[nodiscard]] Result<SlotRef> take(uint32_t width, uint32_t height, bool* moved = nullptr);

    // Makes room for one buffer of each size, laid out as take() lays out a
    // fresh pool's first buffers, and backs that memory with pages now: the
    // first frame then writes without a page fault. Sizes are width x height;
    // a free slot large enough counts as one of them.
    [[nodiscard]] Result<void> prepare(const std::vector<std::pair<uint32_t, uint32_t>>& sizes);

    // Marks every slot free: the surfaces that showed them are gone.
    void release_all() noexcept;

    [[nodiscard]] size_t size() const noexcept { return mapping_.size(); }
    // The size the pool was created with.
    [[nodiscard]] size_t initial_size() const noexcept { return initial_size_; }
    [[nodiscard]] size_t slot_count() const noexcept { return slots_.size(); }

  private:
    ShmPool() = default;
    Result<void> grow(size_t at_least);
    Result<void> make_buffer(ShmSlot& slot, uint32_t width, uint32_t height);

    platform::wayland::ShmMapping mapping_;
    platform::wayland::Proxy<wl_shm_pool> pool_;
    std::vector<SlotRef> slots_;
    size_t used_ = 0;
    size_t initial_size_ = 0;
    bool moved_ = false;  // the last grow changed the base address
};

}  // namespace zolt::connectors::wayland
