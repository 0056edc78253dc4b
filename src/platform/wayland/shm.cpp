#include "platform/wayland/shm.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <utility>

namespace zolt::platform::wayland {

ShmMapping& ShmMapping::operator=(ShmMapping&& o) noexcept {
    if (this != &o) {
        reset();
        fd_ = std::exchange(o.fd_, -1);
        data_ = std::exchange(o.data_, nullptr);
        size_ = std::exchange(o.size_, 0);
    }
    return *this;
}

ShmMapping::~ShmMapping() { reset(); }

void ShmMapping::reset() noexcept {
    if (data_ != nullptr) ::munmap(data_, size_);
    if (fd_ >= 0) ::close(fd_);
    data_ = nullptr;
    fd_ = -1;
    size_ = 0;
}

ShmMapping ShmMapping::create(const char* name, std::size_t size, Failure* failure) {
    ShmMapping m;
    m.fd_ = ::memfd_create(name, MFD_CLOEXEC);
    if (m.fd_ < 0) {
        *failure = Failure::Create;
        return {};
    }
    if (::ftruncate(m.fd_, static_cast<off_t>(size)) != 0) {
        *failure = Failure::Resize;
        return {};
    }
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, m.fd_, 0);
    if (p == MAP_FAILED) {
        *failure = Failure::Map;
        return {};
    }
    m.data_ = p;
    m.size_ = size;
    return m;
}

}  // namespace zolt::platform::wayland
