/*
 * Carves wl_buffers out of one growable shared mapping. take() first looks for a free slot and
 * otherwise appends one at used_, calling grow() when the mapping is too short; prepare() does the
 * same arithmetic ahead of time without creating slots. A slot is free when the pool's list holds
 * the sole reference and busy is false; the release event clears busy, while the code that
 * attaches the buffer has to set it. Slots stay in the list for the pool's lifetime, so used_
 * never goes back.
 */
#include "connectors/wayland/pool.hpp"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "connectors/wayland/delegates.hpp"
#include "connectors/wayland/state.hpp"

namespace zolt::connectors::wayland {

namespace {

constexpr size_t kDefaultPool = 3840u * 2160u * 4u;

// 1920 x 1080 gives 8,294,400 bytes. A result too large for size_t becomes its maximum, which the
// range checks of the callers then reject instead of working with a wrapped, small number.
size_t bytes_for(uint64_t width, uint64_t height) noexcept {
    const uint64_t px = width * height;  // both below 2^32: no wrap in 64 bits
    if (px > std::numeric_limits<size_t>::max() / 4) return std::numeric_limits<size_t>::max();
    return static_cast<size_t>(px * 4);
}

// The listener data is the slot's raw address, which stays valid because each slot is its own heap
// object; growing the slots_ vector moves only the pointers to it.
void buffer_handle_release(void* data, wl_buffer*) { static_cast<ShmSlot*>(data)->busy = false; }
const wl_buffer_listener kBufferListener = {.release = buffer_handle_release};

}  // namespace

size_t initial_pool_size(const std::vector<core::capture::MonitorTile>& tiles) noexcept {
    if (tiles.empty()) return kDefaultPool;
    size_t best = 0;
    for (const auto& t : tiles) best = std::max(best, bytes_for(t.width, t.height));
    // Tiles with no area would give 0, which create() refuses; 4 bytes is a single pixel.
    return std::max<size_t>(best, 4);
}

Result<std::unique_ptr<ShmPool>> ShmPool::create(wl_shm* shm, size_t size) {
    if (!shm) return fail("no wl_shm");
    // wl_shm_pool sizes are signed 32-bit.
    if (size == 0 || size > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        return fail("pool size {} out of range", size);
    std::unique_ptr<ShmPool> p(new ShmPool());
    // The pool may grow to the protocol's limit without moving: the picker
    // knows its buffers by address.
    auto mapping = platform::wayland::ShmMapping::create_reserved(
        "zolt-overlay", size, static_cast<size_t>(std::numeric_limits<int32_t>::max()));
    if (!mapping) return std::unexpected(std::move(mapping.error()));
    p->mapping_ = std::move(*mapping);
    p->pool_.reset(wl_shm_create_pool(shm, p->mapping_.fd(), static_cast<int32_t>(size)));
    if (!p->pool_) return fail("wl_shm.create_pool failed");
    p->initial_size_ = size;
    return p;
}

ShmPool::~ShmPool() {
    // Slots still held by surfaces keep their wl_buffer but lose the memory.
    for (auto& s : slots_) s->pixels = nullptr;
}

Result<void> ShmPool::grow(size_t at_least) {
    const size_t limit = static_cast<size_t>(std::numeric_limits<int32_t>::max());
    if (at_least > limit) return fail("pool would exceed {} bytes", limit);
    // Doubling keeps repeated growth rare: a 32 MiB pool that needs 33 MiB goes to 64 MiB. Near
    // the limit the size is capped at 2,147,483,647 bytes.
    const size_t next = std::min(limit, std::max(at_least, mapping_.size() * 2));
    uint8_t* before = mapping_.data();
    if (auto r = mapping_.grow(next); !r) return std::unexpected(r.error());
    // The memory has to be extended before the compositor hears of the new size, since it may map
    // that much at once. Existing wl_buffers stay valid because their offsets do not change.
    wl_shm_pool_resize(pool_.get(), static_cast<int32_t>(next));
    moved_ = mapping_.data() != before;
    // Offsets survive a move of the mapping but addresses do not, so the pixel pointers are
    // derived again from the new base.
    for (auto& s : slots_) s->pixels = reinterpret_cast<uint32_t*>(mapping_.data() + s->offset);
    return {};
}

// Replaces the slot's wl_buffer and leaves offset, capacity and pixels as they are, so the slot
// must be free and width x height x 4 must fit its capacity.
Result<void> ShmPool::make_buffer(ShmSlot& slot, uint32_t width, uint32_t height) {
    slot.buffer.reset(wl_shm_pool_create_buffer(pool_.get(), static_cast<int32_t>(slot.offset),
                                                static_cast<int32_t>(width), static_cast<int32_t>(height),
                                                static_cast<int32_t>(width * 4), WL_SHM_FORMAT_XRGB8888));
    if (!slot.buffer) return fail("wl_shm_pool.create_buffer failed");
    wl_buffer_add_listener(slot.buffer.get(), &kBufferListener, &slot);
    slot.width = width;
    slot.height = height;
    slot.busy = false;
    return {};
}

Result<void> ShmPool::prepare(const std::vector<std::pair<uint32_t, uint32_t>>& sizes) {
    // Free slots of a pool used before serve again, their memory backed already.
    std::vector<const ShmSlot*> spare;
    for (const auto& s : slots_)
        if (s.use_count() == 1 && !s->busy) spare.push_back(s.get());
    size_t end = used_;
    for (const auto& [w, h] : sizes) {
        const size_t need = bytes_for(w, h);
        auto fit = std::find_if(spare.begin(), spare.end(),
                                [need](const ShmSlot* s) { return s->capacity >= need; });
        if (fit != spare.end()) {
            // A spare slot can stand in for just one requested size, so it is taken off the list
            // and end does not move.
            spare.erase(fit);
            continue;
        }
        // bytes_for() may have returned the maximum, so the sum is checked before it is formed;
        // the 63 covers the rounding below, which lifts an end of 100 to 128.
        if (need > std::numeric_limits<size_t>::max() - end - 63) return fail("buffers too large");
        end = ((end + 63) & ~size_t{63}) + need;
    }
    if (end > mapping_.size()) {
        if (auto r = grow(end); !r) return std::unexpected(r.error());
    }
    // used_ is not advanced here: later take() calls place their slots in this same range. When
    // spare slots cover all sizes the length is 0.
    mapping_.prefault(used_, end - used_);
    return {};
}

void ShmPool::release_all() noexcept {
    // Only the compositor's hold is lifted. take() still passes over a slot while a surface keeps
    // a reference to it.
    for (auto& s : slots_) s->busy = false;
}

Result<SlotRef> ShmPool::take(uint32_t width, uint32_t height, bool* moved) {
    if (moved) *moved = false;
    // At the largest accepted size, 32768 x 32768, a buffer needs 4 GiB, so passing this check is
    // not enough: grow() still refuses whatever exceeds the signed 32-bit limit.
    if (width == 0 || height == 0 || width > (1u << 15) || height > (1u << 15))
        return fail("buffer size {}x{} out of range", width, height);
    const size_t need = bytes_for(width, height);
    // A free slot of the same size keeps its wl_buffer; a larger one gets a new one.
    SlotRef fit;
    for (auto& s : slots_) {
        // Holding fit raises the count of its slot to 2, which does no harm because the loop has
        // already passed that slot.
        if (s.use_count() > 1 || s->busy || s->capacity < need) continue;
        if (s->width == width && s->height == height) {
            fit = s;
            break;
        }
        // Without an exact match the smallest sufficient capacity wins: for 4,000 bytes, a free
        // slot of 5,000 is preferred to one of 10,000.
        if (!fit || s->capacity < fit->capacity) fit = s;
    }
    if (fit) {
        if (fit->width != width || fit->height != height) {
            if (auto r = make_buffer(*fit, width, height); !r) return std::unexpected(r.error());
        }
        return fit;
    }
    // Slots start on 64-byte boundaries.
    const size_t offset = (used_ + 63) & ~size_t{63};
    if (offset + need > mapping_.size()) {
        if (auto r = grow(offset + need); !r) return std::unexpected(r.error());
        // Reported as soon as the pool has grown, because the older slots have already been given
        // their new addresses by then.
        if (moved) *moved = moved_;
    }
    auto slot = std::make_shared<ShmSlot>();
    slot->offset = offset;
    slot->capacity = need;
    slot->pixels = reinterpret_cast<uint32_t*>(mapping_.data() + offset);
    if (auto r = make_buffer(*slot, width, height); !r) return std::unexpected(r.error());
    // Advanced only once the wl_buffer exists, so a failed attempt leaves the range to the next
    // call.
    used_ = offset + need;
    slots_.push_back(slot);
    return slot;
}

std::vector<platform::wayland::ListenerTable> pool_listener_tables() {
    // Buffers take the version of the wl_shm they come from.
    return {platform::wayland::listener_table("wl_buffer", &wl_buffer_interface, kBufferListener,
                                              max_version::shm)};
}

}  // namespace zolt::connectors::wayland
