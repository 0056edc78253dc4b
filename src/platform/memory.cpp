/*
 * Tunes the allocator and faults mapped memory in ahead of its use. PageWarmer::start() splits
 * both range lists into one share per thread; thread i populates its part of the first list, then
 * populates and reads its part of the second. The threads work on references into State, so join()
 * frees it only after they have ended. Cancelling, destroying or assigning over a warmer sets the
 * shared stop flag and then goes through join().
 */
#include "platform/memory.hpp"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <thread>

namespace zolt::platform {

void release_free_memory() noexcept { (void)::malloc_trim(0); }

// mallopt takes an int, hence the cap. Setting the threshold also turns off glibc's own adjustment
// of it.
void map_blocks_from(size_t bytes) noexcept {
    (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(std::min<size_t>(bytes, INT_MAX)));
}

namespace {

// 256 KiB: the length of one madvise call, and the most work done between two looks at the stop
// flag.
constexpr size_t kStep = size_t{256} << 10;
using Ranges = std::vector<std::span<const std::byte>>;

// Falls back to 4096 when sysconf fails, as callers divide by the result.
size_t page_size() noexcept {
    const long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<size_t>(p) : 4096;
}

// `ranges` cut into `threads` shares of about equal size, at step boundaries.
std::vector<Ranges> split(const Ranges& ranges, unsigned threads) {
    std::vector<Ranges> shares(threads);
    size_t total = 0;
    for (const auto& r : ranges) total += r.size();
    if (total == 0) return shares;
    // Rounded up to whole steps, at least one. 1 MiB over 3 threads gives 512 KiB each, so the
    // third share stays empty and start() makes no thread for it.
    const size_t per = std::max(kStep, (total / threads + kStep - 1) / kStep * kStep);
    size_t index = 0, filled = 0;
    for (auto r : ranges) {
        while (!r.empty()) {
            // Moves on only while bytes remain to be placed. A range larger than the room left is
            // cut and continues in the next share.
            if (filled == per && index + 1 < shares.size()) {
                ++index;
                filled = 0;
            }
            // The last share takes what is left.
            const size_t room = index + 1 < shares.size() ? per - filled : r.size();
            const size_t take = std::min(r.size(), room);
            shares[index].push_back(r.first(take));
            filled += take;
            r = r.subspan(take);
        }
    }
    return shares;
}

// Goes through the parts in populate's steps, so that a stop is seen between
// steps. `touch` also reads each page.
void warm(const Ranges& parts, bool touch, const std::atomic<bool>& stop) noexcept {
    const size_t page = page_size();
    for (const auto& part : parts) {
        for (size_t at = 0; at < part.size(); at += kStep) {
            // Relaxed order is enough: the flag publishes no other data, and joining the threads
            // does the synchronizing.
            if (stop.load(std::memory_order_relaxed)) return;
            const auto step = part.subspan(at, std::min(kStep, part.size() - at));
            populate_shared(step);
            if (!touch) continue;
            // The first byte of each page that lies inside the step.
            const auto begin = reinterpret_cast<uintptr_t>(step.data());
            // Starts at the step's own first byte, then goes from page boundary to page boundary:
            // from 5000 with 4096-byte pages, 5000, 8192, 12288. The volatile access keeps the
            // compiler from dropping the read.
            for (uintptr_t p = begin; p < begin + step.size(); p = (p / page + 1) * page)
                (void)*reinterpret_cast<const volatile std::byte*>(p);
        }
    }
}

}  // namespace

void populate_shared(std::span<const std::byte> bytes) noexcept {
    if (bytes.empty()) return;
    const size_t page = page_size();
    const auto begin = reinterpret_cast<uintptr_t>(bytes.data());
    const uintptr_t end = begin + bytes.size();
    // madvise needs a page-aligned start, so the first page is taken whole even if the range
    // begins inside it.
    for (uintptr_t at = begin / page * page; at < end; at += kStep)
        (void)::madvise(reinterpret_cast<void*>(at), std::min<uintptr_t>(kStep, end - at), MADV_POPULATE_WRITE);
}

// Lives on the heap so that moving a PageWarmer moves only the pointer and the threads' references
// stay valid. The share vectors must not change once threads run.
struct PageWarmer::State {
    std::atomic<bool> stop{false};
    std::vector<Ranges> first;
    std::vector<Ranges> then;
    std::vector<std::thread> threads;
};

PageWarmer PageWarmer::start(std::vector<std::span<const std::byte>> populate_first,
                             std::vector<std::span<const std::byte>> ranges, unsigned threads) {
    PageWarmer out;
    // split() divides by this count.
    threads = std::max(1u, threads);
    auto state = std::make_unique<State>();
    state->first = split(populate_first, threads);
    state->then = split(ranges, threads);
    // The threads take no signal: the process's handlers and signal
    // descriptors expect them on the threads that set them up.
    sigset_t all, old;
    sigfillset(&all);
    // A new thread inherits its creator's mask, so signals are blocked before the first one
    // starts. The caller's mask is restored after the loop, also when it breaks early.
    pthread_sigmask(SIG_SETMASK, &all, &old);
    for (unsigned i = 0; i < threads; ++i) {
        if (state->first[i].empty() && state->then[i].empty()) continue;
        try {
            state->threads.emplace_back([&first = state->first[i], &then = state->then[i],
                                         &stop = state->stop]() noexcept {
                warm(first, false, stop);
                warm(then, true, stop);
            });
        } catch (...) {
            break;  // fewer threads, or none: the memory faults in as it is used
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    out.state_ = std::move(state);
    return out;
}

PageWarmer::PageWarmer() noexcept = default;
PageWarmer::PageWarmer(PageWarmer&&) noexcept = default;

PageWarmer& PageWarmer::operator=(PageWarmer&& other) noexcept {
    if (this != &other) {
        // The old threads must end first: they use the old State, and destroying a joinable
        // std::thread terminates the process.
        cancel();
        state_ = std::move(other.state_);
    }
    return *this;
}

PageWarmer::~PageWarmer() { cancel(); }

// Dropping the state makes a second call, or one on a default-made or moved-from warmer, do
// nothing.
void PageWarmer::join() noexcept {
    if (!state_) return;
    for (auto& t : state_->threads)
        if (t.joinable()) t.join();
    state_.reset();
}

void PageWarmer::cancel() noexcept {
    if (!state_) return;
    state_->stop.store(true, std::memory_order_relaxed);
    join();
}

// hardware_concurrency() may return 0, which the clamp lifts to 1; 6 cores give 3 and 16 give 4.
unsigned warm_threads() noexcept {
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(cores / 2, 1u, 4u);
}

}  // namespace zolt::platform
