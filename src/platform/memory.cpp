#include "platform/memory.hpp"

#include <malloc.h>

#include <algorithm>
#include <climits>

namespace zolt::platform {

void release_free_memory() noexcept { (void)::malloc_trim(0); }

void map_blocks_from(size_t bytes) noexcept {
    (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(std::min<size_t>(bytes, INT_MAX)));
}

}  // namespace zolt::platform
