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

void map_blocks_from(size_t bytes) noexcept {
    (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(std::min<size_t>(bytes, INT_MAX)));
}

namespace {

constexpr size_t kStep = size_t{256} << 10;

size_t page_size() noexcept {
    const long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<size_t>(p) : 4096;
}

// One thread's share: whole steps of the ranges, so that a stop is seen
// between steps and the address-space lock a populate takes is held briefly
// (other threads mapping files meanwhile would wait on it).
void warm(std::span<const std::span<const std::byte>> parts, const std::atomic<bool>& stop) noexcept {
    const size_t page = page_size();
    for (const auto& part : parts) {
        const auto begin = reinterpret_cast<uintptr_t>(part.data());
        const uintptr_t aligned = begin / page * page;
        const uintptr_t end = begin + part.size();
        for (uintptr_t at = aligned; at < end; at += kStep) {
            if (stop.load(std::memory_order_relaxed)) return;
            const uintptr_t to = std::min<uintptr_t>(end, at + kStep);
            (void)::madvise(reinterpret_cast<void*>(at), to - at, MADV_POPULATE_WRITE);
            // The first byte of each page that lies inside the range.
            for (uintptr_t p = std::max(at, begin); p < to; p = (p / page + 1) * page)
                (void)*reinterpret_cast<const volatile std::byte*>(p);
        }
    }
}

}  // namespace

struct PageWarmer::State {
    std::atomic<bool> stop{false};
    std::vector<std::vector<std::span<const std::byte>>> shares;
    std::vector<std::thread> threads;
};

PageWarmer PageWarmer::start(std::vector<std::span<const std::byte>> ranges, unsigned threads) {
    PageWarmer out;
    size_t total = 0;
    for (const auto& r : ranges) total += r.size();
    if (total == 0) return out;
    threads = std::max(1u, threads);
    // Shares of about equal size, cut at step boundaries.
    const size_t per = std::max(kStep, (total / threads + kStep - 1) / kStep * kStep);
    auto state = std::make_unique<State>();
    state->shares.emplace_back();
    size_t filled = 0;
    for (auto r : ranges) {
        while (!r.empty()) {
            if (filled == per) {
                state->shares.emplace_back();
                filled = 0;
            }
            const size_t take = std::min(r.size(), per - filled);
            state->shares.back().push_back(r.first(take));
            filled += take;
            r = r.subspan(take);
        }
    }
    // The threads take no signal: the process's handlers and signal
    // descriptors expect them on the threads that set them up.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    for (const auto& share : state->shares) {
        try {
            state->threads.emplace_back(
                [&share, &stop = state->stop]() noexcept { warm(share, stop); });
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
        cancel();
        state_ = std::move(other.state_);
    }
    return *this;
}

PageWarmer::~PageWarmer() { cancel(); }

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

unsigned warm_threads() noexcept {
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(cores / 2, 1u, 4u);
}

}  // namespace zolt::platform
