/*
 * Wraps a memfd that is sealed, read by offset and mapped read-only, and pre-faults buffers before
 * they are filled. MemFile::create() adds the seals before it hands the file out, and map() leans
 * on them: the size it checks cannot drop afterwards. A ReadMapping owns its address range and
 * does not need the descriptor to stay open.
 */
#include "platform/memfile.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace zolt::platform {

// The source is left null and empty, so its destructor unmaps nothing and the pages keep a single
// owner.
ReadMapping::ReadMapping(ReadMapping&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}

ReadMapping& ReadMapping::operator=(ReadMapping&& o) noexcept {
    if (this != &o) {
        this->~ReadMapping();
        data_ = std::exchange(o.data_, nullptr);
        size_ = std::exchange(o.size_, 0);
    }
    return *this;
}

ReadMapping::~ReadMapping() {
    if (data_ != nullptr && size_ > 0) ::munmap(const_cast<uint8_t*>(data_), size_);
}

Result<MemFile> MemFile::create(const char* name) {
    MemFile f;
    f.fd_.reset(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!f.fd_) return fail_errno(errno, "Cannot create an in-memory file");
    // F_SEAL_SEAL freezes the set of seals, so no holder of the descriptor can later add one that
    // blocks writing or growing.
    if (::fcntl(f.fd_.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_SEAL) != 0)
        return fail_errno(errno, "Cannot seal the in-memory file");
    return f;
}

uint64_t MemFile::size() const {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0 || st.st_size < 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

Result<size_t> MemFile::read_at(uint64_t at, std::span<uint8_t> out) const {
    size_t got = 0;
    // pread may return less than asked, so it repeats until the buffer is full or the file ends.
    // With 100 bytes in the file, 50 wanted from offset 80 give 20, then 0, and the result is 20.
    while (got < out.size()) {
        const ssize_t n =
            ::pread(fd_.get(), out.data() + got, out.size() - got, static_cast<off_t>(at + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno(errno, "Cannot read the in-memory file");
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return got;
}

Result<ReadMapping> MemFile::map(size_t size) const {
    // mmap rejects a length of zero.
    if (size == 0) return ReadMapping{};
    if (size > this->size()) return fail("The in-memory file holds fewer than {} bytes", size);
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd_.get(), 0);
    if (p == MAP_FAILED) return fail_errno(errno, "Cannot map the in-memory file");
    return ReadMapping(static_cast<const uint8_t*>(p), size);
}

void populate_for_writing(std::span<uint8_t> bytes) noexcept {
    if (bytes.empty()) return;
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    // Rounds inwards to whole pages: with 4096-byte pages, 0x3000 bytes at 0x1100 give 0x2000 to
    // 0x4000.
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(bytes.data()) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(bytes.data()) + bytes.size()) & ~(page - 1);
    bool populated = false;
    if (end > begin) {
        void* p = reinterpret_cast<void*>(begin);
        (void)::madvise(p, end - begin, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
        populated = ::madvise(p, end - begin, MADV_POPULATE_WRITE) == 0;
#endif
    }
    if (!populated) {
        // Writing each page's first byte back faults it in without changing it.
        volatile uint8_t* v = bytes.data();
        for (size_t i = 0; i < bytes.size(); i += page) v[i] = v[i];
    }
}

}  // namespace zolt::platform
