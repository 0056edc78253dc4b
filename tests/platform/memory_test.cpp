// Warming shared memory while a peer writes into it: the warmer only reads
// and populates, so whatever the peer wrote stays, and memory it may not
// write is warmed too.

#include "platform/memory.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <thread>

namespace zolt::platform {
namespace {

struct Shared {
    int fd = -1;
    size_t size = 0;
    Shared(size_t bytes) : fd(::memfd_create("warm-test", MFD_CLOEXEC)), size(bytes) {
        if (fd >= 0 && ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~Shared() {
        if (fd >= 0) ::close(fd);
    }
    uint8_t* map(int prot) const {
        void* p = ::mmap(nullptr, size, prot, MAP_SHARED, fd, 0);
        return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    }
};

TEST(PageWarmer, KeepsWhatAPeerWritesMeanwhileAndWarmsReadOnlyMemory) {
    // 5 MiB and a few odd bytes: shares of several threads, a range that
    // ends inside a page, another that starts inside one.
    const size_t bytes = (size_t{5} << 20) + 4096 * 3 + 123;
    Shared file(bytes);
    ASSERT_GE(file.fd, 0);
    uint8_t* peer = file.map(PROT_READ | PROT_WRITE);
    uint8_t* ours = file.map(PROT_READ);  // the warmer could not write here if it tried
    ASSERT_TRUE(peer && ours);
    std::thread writer([&] {
        for (size_t i = 0; i < bytes; ++i) peer[i] = static_cast<uint8_t>(i * 7 + 3);
    });
    const auto all = std::as_bytes(std::span<const uint8_t>(ours, bytes));
    auto warmer = PageWarmer::start({all.subspan(0, bytes / 2)},
                                    {all.subspan(0, 1000), all.subspan(1000, bytes - 2000),
                                     all.subspan(bytes - 1000)},
                                    4);
    warmer.join();
    writer.join();
    for (size_t i = 0; i < bytes; ++i)
        ASSERT_EQ(ours[i], static_cast<uint8_t>(i * 7 + 3)) << "byte " << i;
    ::munmap(peer, bytes);
    ::munmap(ours, bytes);
}

TEST(PageWarmer, ACancelledOrDroppedWarmerLeavesTheMemoryAsItWas) {
    const size_t bytes = size_t{64} << 20;
    Shared file(bytes);
    ASSERT_GE(file.fd, 0);
    uint8_t* p = file.map(PROT_READ | PROT_WRITE);
    ASSERT_TRUE(p);
    std::memset(p, 0x5A, 4096);
    {
        auto warmer = PageWarmer::start({}, {std::as_bytes(std::span<const uint8_t>(p, bytes))}, 2);
        warmer.cancel();
        warmer.cancel();  // twice is harmless
        auto dropped = PageWarmer::start({std::as_bytes(std::span<const uint8_t>(p, bytes))}, {}, 3);
    }  // `dropped` stops and joins here, before the memory goes
    EXPECT_EQ(p[0], 0x5A);
    EXPECT_EQ(p[4095], 0x5A);
    EXPECT_EQ(p[bytes - 1], 0);
    ::munmap(p, bytes);
    PageWarmer none = PageWarmer::start({}, {}, 4);
    none.join();
}

}  // namespace
}  // namespace zolt::platform
