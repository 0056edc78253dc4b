#pragma once
// Handing memory the process no longer uses back to the system.

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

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

// Populates `bytes` for writing as write faults would, without writing: what
// a peer already put there stays. A populate holds the address-space lock
// while it works, so it goes in small steps: other threads mapping files
// meanwhile (the font configuration) would wait. Only a hint: where the
// kernel cannot do it, the pages fault in as they are used.
void populate_shared(std::span<const std::byte> bytes) noexcept;

// Brings mapped memory in ahead of its first use, on threads of its own, while
// the caller waits for something else (a compositor copying the screen).
// Each range is populated for writing (its pages allocated and mapped, their
// values kept: a peer may be writing into them) and then read once a page: on
// a virtual machine the first access of each page traps to the hypervisor even
// when the kernel has mapped it, at several microseconds a page, which would
// otherwise fall on the first frame. Only reads and populates: a peer's or the
// caller's later writes are never undone.
class PageWarmer {
  public:
    PageWarmer() noexcept;
    // Starts warming `ranges` on up to `threads` threads (at least one), after
    // populating `populate_first` (memory a peer is about to write: its own
    // faults are cheaper on pages that exist). The memory must stay mapped
    // until join() returns.
    static PageWarmer start(std::vector<std::span<const std::byte>> populate_first,
                            std::vector<std::span<const std::byte>> ranges, unsigned threads);
    PageWarmer(PageWarmer&&) noexcept;
    PageWarmer& operator=(PageWarmer&&) noexcept;
    PageWarmer(const PageWarmer&) = delete;
    PageWarmer& operator=(const PageWarmer&) = delete;
    // Stops the work left and waits for the threads.
    ~PageWarmer();

    // Waits until every range is warm.
    void join() noexcept;
    // Asks the threads to stop after their current step and waits for them.
    void cancel() noexcept;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// Threads a warmer should use on this machine: a few, never all of them.
unsigned warm_threads() noexcept;

}  // namespace zolt::platform
