#pragma once
// Handing memory the process no longer uses back to the system.

#include <cstddef>

namespace zolt::platform {

// Returns the free memory of every allocator arena to the system. Large
// blocks freed after a pick (capture tiles, frames) otherwise stay mapped:
// the allocator keeps them for reuse, and raises its threshold for mapping
// blocks of their own each time one is freed.
void release_free_memory() noexcept;

// Makes every block of `bytes` or more a mapping of its own, unmapped when it
// is freed. By default the allocator raises that threshold to the size of
// each such block freed, after which a few megabytes of capture tiles stay in
// a thread's arena for good.
void map_blocks_from(size_t bytes) noexcept;

}  // namespace zolt::platform
