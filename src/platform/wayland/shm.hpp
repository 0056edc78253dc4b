#pragma once
// An anonymous, close-on-exec shared-memory file mapped read-write: the
// backing of a wl_shm buffer.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace zolt::platform::wayland {

class ShmMapping {
  public:
    // The step of create that failed, for callers whose messages name it.
    enum class Failure { Create, Resize, Map };

    ShmMapping() = default;
    ShmMapping(ShmMapping&& o) noexcept { *this = std::move(o); }
    ShmMapping& operator=(ShmMapping&& o) noexcept;
    ShmMapping(const ShmMapping&) = delete;
    ShmMapping& operator=(const ShmMapping&) = delete;
    ~ShmMapping();

    // Creates the file (named for debugging), sizes it and maps it shared.
    // The error carries the system's cause; `failed` (when given) is set to
    // the step that failed. Nothing is left open on failure.
    [[nodiscard]] static Result<ShmMapping> create(const char* name, std::size_t size,
                                                   Failure* failed = nullptr);

    // Like create, with `reserve` bytes of address space kept free behind the
    // mapping, so that growing up to that size never moves it.
    [[nodiscard]] static Result<ShmMapping> create_reserved(const char* name, std::size_t size,
                                                            std::size_t reserve, Failure* failed = nullptr);

    // Enlarges the file and maps it anew: in place within the reservation,
    // else wherever it fits (the address may change then). The old mapping
    // stays intact when this fails.
    [[nodiscard]] Result<void> grow(std::size_t size);

    // Backs the bytes [offset, offset + length) with memory and page-table
    // entries now, so that the first touch of each page later costs nothing.
    // The content is left as it is (a peer may be writing into it). Only a
    // hint: where the kernel cannot do it, the pages fault in as they are used.
    void prefault(std::size_t offset, std::size_t length) const noexcept;

    [[nodiscard]] bool valid() const noexcept { return data_ != nullptr; }
    [[nodiscard]] int fd() const noexcept { return fd_.get(); }
    [[nodiscard]] uint8_t* data() const noexcept { return static_cast<uint8_t*>(data_); }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }

  private:
    void reset() noexcept;
    UniqueFd fd_;
    void* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t reserve_ = 0;  // address space held from data_ on (0: just size_)
};

}  // namespace zolt::platform::wayland
