#include "platform/wayland/shm.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace {
namespace pw = zolt::platform::wayland;

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Each step that fails names itself, carries the system's cause and leaves
// no descriptor behind.
TEST(ShmMapping, FailedStepsCarryTheCauseAndCloseTheFile) {
    struct Case {
        std::size_t size;
        std::size_t reserve;
        pw::ShmMapping::Failure step;
        std::string message;
    };
    const std::size_t too_large = std::numeric_limits<std::size_t>::max();
    const std::vector<Case> cases = {
        // A length of 0 is refused by mmap, after the file exists and was sized.
        {0, 0, pw::ShmMapping::Failure::Map, "cannot map 0 bytes of shared memory: Invalid argument"},
        {0, 1 << 20, pw::ShmMapping::Failure::Map, "cannot map 0 bytes of shared memory: Invalid argument"},
        // A size beyond off_t turns negative, which ftruncate refuses.
        {too_large, 0, pw::ShmMapping::Failure::Resize,
         "cannot size shared memory to " + std::to_string(too_large) + " bytes: Invalid argument"},
    };
    for (const auto& c : cases) {
        const std::size_t before = open_descriptors();
        pw::ShmMapping::Failure step = pw::ShmMapping::Failure::Create;
        auto m = pw::ShmMapping::create_reserved("zolt-test", c.size, c.reserve, &step);
        ASSERT_FALSE(m) << c.message;
        EXPECT_EQ(step, c.step);
        EXPECT_EQ(m.error().message, c.message);
        EXPECT_EQ(m.error().code, EINVAL);
        EXPECT_EQ(open_descriptors(), before) << c.message;
    }
}

TEST(ShmMapping, CreatedMappingOwnsItsFileAndGrows) {
    const std::size_t before = open_descriptors();
    {
        auto m = pw::ShmMapping::create_reserved("zolt-test", 4096, 1 << 20);
        ASSERT_TRUE(m) << m.error().message;
        ASSERT_TRUE(m->valid());
        EXPECT_GE(m->fd(), 0);
        m->data()[4095] = 0x5a;
        uint8_t* at = m->data();
        ASSERT_TRUE(m->grow(8192));
        // Within the reservation the mapping stays where it was.
        EXPECT_EQ(m->data(), at);
        EXPECT_EQ(m->data()[4095], 0x5a);
        m->data()[8191] = 1;
        pw::ShmMapping moved = std::move(*m);
        EXPECT_FALSE(m->valid());
        EXPECT_EQ(moved.size(), 8192u);
        EXPECT_EQ(open_descriptors(), before + 1);
    }
    EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
