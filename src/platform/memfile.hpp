#pragma once
// An anonymous in-memory file for a peer to write into (its descriptor travels
// over D-Bus), read back in place through a read-only mapping.

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace zolt::platform {

// The file's pages, mapped read-only; unmapped when this goes.
class ReadMapping {
  public:
    ReadMapping() = default;
    ReadMapping(ReadMapping&& o) noexcept;
    ReadMapping& operator=(ReadMapping&& o) noexcept;
    ReadMapping(const ReadMapping&) = delete;
    ReadMapping& operator=(const ReadMapping&) = delete;
    ~ReadMapping();

    [[nodiscard]] std::span<const uint8_t> bytes() const { return {data_, size_}; }

  private:
    friend class MemFile;
    ReadMapping(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// A memfd sealed against shrinking: whoever holds a copy of the descriptor
// may write and grow it, but none can cut it short under a mapping (which
// would fault on the pages that went).
class MemFile {
  public:
    [[nodiscard]] static Result<MemFile> create(const char* name);

    [[nodiscard]] int fd() const { return fd_.get(); }
    // Current size; 0 when it cannot be told.
    [[nodiscard]] uint64_t size() const;
    // Up to `out.size()` bytes from offset `at`; fewer at the end of the file.
    [[nodiscard]] Result<size_t> read_at(uint64_t at, std::span<uint8_t> out) const;
    // The first `size` bytes (the file must hold them), mapped with their pages
    // populated at once.
    [[nodiscard]] Result<ReadMapping> map(size_t size) const;

  private:
    UniqueFd fd_;
};

// Backs `bytes` (a large heap buffer about to be filled) with memory now, in
// as few steps as the system allows (huge pages where it lends them, all pages
// at once), instead of one fault for each page at first touch. The bytes keep
// their values. Best effort.
void populate_for_writing(std::span<uint8_t> bytes) noexcept;

}  // namespace zolt::platform
