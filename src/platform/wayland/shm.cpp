/*
 * Creates, grows and releases one shared mapping of a memfd, with an optional stretch of address
 * space held behind it so that growth can keep the address. data_ and size_ describe the usable
 * bytes, reserve_ the whole span held from data_ on. Creation fills a local object step by step,
 * so an early return leaves the clean-up to its destructor. A pointer taken from data() must be
 * fetched again after a grow past the reservation.
 */
#include "platform/wayland/shm.hpp"

#include "platform/memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace zolt::platform::wayland {

ShmMapping& ShmMapping::operator=(ShmMapping&& o) noexcept {
    // Without this test a self-move would release the very mapping it is about to take.
    if (this != &o) {
        reset();
        fd_ = std::move(o.fd_);
        data_ = std::exchange(o.data_, nullptr);
        size_ = std::exchange(o.size_, 0);
        reserve_ = std::exchange(o.reserve_, 0);
    }
    return *this;
}

ShmMapping::~ShmMapping() { reset(); }

void ShmMapping::reset() noexcept {
    // A single munmap covers the file pages and the inaccessible rest: with a size of 4096 and a
    // reservation of 65536, all 65536 bytes go.
    if (data_ != nullptr) ::munmap(data_, reserve_ > size_ ? reserve_ : size_);
    fd_.reset();
    data_ = nullptr;
    size_ = 0;
    reserve_ = 0;
}

Result<ShmMapping> ShmMapping::create(const char* name, std::size_t size, Failure* failed) {
    return create_reserved(name, size, 0, failed);
}

Result<ShmMapping> ShmMapping::create_reserved(const char* name, std::size_t size, std::size_t reserve,
                                               Failure* failed) {
    auto failing = [failed](Failure step) {
        if (failed) *failed = step;
    };
    ShmMapping m;
    m.fd_.reset(::memfd_create(name, MFD_CLOEXEC));
    if (!m.fd_) {
        failing(Failure::Create);
        return fail_errno(errno, "cannot create shared memory");
    }
    if (::ftruncate(m.fd_.get(), static_cast<off_t>(size)) != 0) {
        failing(Failure::Resize);
        return fail_errno(errno, "cannot size shared memory to {} bytes", size);
    }
    // Without a reservation (or when the address space refuses one) the file
    // is mapped wherever it fits.
    void* base = nullptr;
    int fixed = 0;
    if (reserve > size) {
        base = ::mmap(nullptr, reserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (base == MAP_FAILED)
            base = nullptr;
        else
            fixed = MAP_FIXED;
    }
    // MAP_FIXED puts the file over the start of the placeholder; what lies beyond `size` stays
    // inaccessible but held.
    void* p = ::mmap(base, size, PROT_READ | PROT_WRITE, MAP_SHARED | fixed, m.fd_.get(), 0);
    if (p == MAP_FAILED) {
        // munmap may overwrite errno, so the cause is kept first.
        const int err = errno;
        if (base) ::munmap(base, reserve);
        failing(Failure::Map);
        return fail_errno(err, "cannot map {} bytes of shared memory", size);
    }
    m.data_ = p;
    m.size_ = size;
    m.reserve_ = fixed ? reserve : 0;
    return m;
}

Result<void> ShmMapping::grow(std::size_t size) {
    if (size <= size_) return {};
    if (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0)
        return fail_errno(errno, "cannot enlarge shared memory");
    if (size <= reserve_) {
        // Only the tail is mapped anew: the pages already touched keep their
        // page-table entries.
        const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        // mmap needs a page-aligned offset: with 4096-byte pages and a size_ of 10000 this gives
        // 8192, and the partly used page is mapped again onto the same file bytes.
        const std::size_t from = size_ / page * page;
        void* p = ::mmap(data() + from, size - from, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd_.get(),
                         static_cast<off_t>(from));
        if (p == MAP_FAILED) return fail_errno(errno, "cannot map enlarged shared memory");
        size_ = size;
        return {};
    }
    void* p = ::mremap(data_, size_, size, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) return fail_errno(errno, "cannot map enlarged shared memory");
    data_ = p;
    size_ = size;
    reserve_ = 0;
    return {};
}

void ShmMapping::prefault(std::size_t offset, std::size_t length) const noexcept {
    if (data_ == nullptr || offset >= size_) return;
    // offset is below size_ here, so the subtraction cannot wrap, whereas offset + length could.
    length = std::min(length, size_ - offset);
    populate_shared({reinterpret_cast<const std::byte*>(data()) + offset, length});
}

}  // namespace zolt::platform::wayland
