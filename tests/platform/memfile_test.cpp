// The in-memory file KWin writes its screenshot into: a peer holding the
// descriptor may write and grow it but never cut it short under the mapping.

#include "platform/memfile.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace zolt::platform {
namespace {

TEST(MemFile, WhatThePeerWroteIsReadInPlaceAndCannotShrink) {
    auto f = MemFile::create("memfile-test");
    ASSERT_TRUE(f) << f.error().message;
    EXPECT_EQ(f->size(), 0u);
    // The peer's copy of the descriptor: its own file position, the same file.
    const int peer = ::dup(f->fd());
    ASSERT_GE(peer, 0);
    const std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6, 7};
    ASSERT_EQ(::write(peer, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    EXPECT_EQ(f->size(), data.size());
    EXPECT_EQ(::ftruncate(peer, 3), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(::ftruncate(peer, 4096), 0);  // growing stays allowed
    ::close(peer);

    auto map = f->map(data.size());
    ASSERT_TRUE(map) << map.error().message;
    EXPECT_EQ(std::vector<uint8_t>(map->bytes().begin(), map->bytes().end()), data);
    EXPECT_FALSE(f->map(4097));

    uint8_t tail[4] = {};
    auto got = f->read_at(4094, tail);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 2u);
}

TEST(MemFile, PopulatedMemoryKeepsWhatIsWrittenAfterwards) {
    std::vector<uint8_t> buf(3 * 1024 * 1024 + 17, 0xAB);
    populate_for_writing(buf);
    EXPECT_EQ(buf.front(), 0xAB);  // existing bytes are not changed by populating
    buf.back() = 7;
    EXPECT_EQ(buf.back(), 7);
}

}  // namespace
}  // namespace zolt::platform
