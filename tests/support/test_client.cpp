/*
 * Gives Wayland test clients their common groundwork: binding the compositor and shared memory
 * globals from the registry, and turning a color function into a buffer ready to attach. The
 * shared memory object bound by the first is what the second needs.
 */
#include "support/test_client.hpp"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstddef>

namespace zolt::test {

namespace {

void buffer_handle_release(void*, wl_buffer*) {}
const wl_buffer_listener buffer_listener = {buffer_handle_release};

}  // namespace

// Returns true when the global was one of these two, so a registry handler can try its own
// interfaces on false.
bool bind_basics(wl_registry* registry, uint32_t name, std::string_view iface, wl_compositor*& compositor,
                 wl_shm*& shm) {
    if (iface == wl_compositor_interface.name) {
        compositor =
            static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 1));
        return true;
    }
    if (iface == wl_shm_interface.name) {
        shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
        return true;
    }
    return false;
}

wl_buffer* picture_buffer(wl_shm* shm, uint32_t width, uint32_t height,
                          const std::function<uint32_t(uint32_t x, uint32_t y)>& color) {
    // Widened before multiplying to avoid 32-bit overflow; 100 by 50 pixels gives a stride of 400
    // and a size of 20000. A zero size makes mmap fail and yields null.
    const size_t stride = size_t{width} * 4;
    const size_t size = stride * height;
    const int fd = memfd_create("test-picture", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        close(fd);
        return nullptr;
    }
    void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        close(fd);
        return nullptr;
    }
    auto* px = static_cast<uint32_t*>(map);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) px[size_t{y} * width + x] = color(x, y);
    // The pixels stay in the memory file after unmapping.
    munmap(map, size);
    wl_shm_pool* pool = wl_shm_create_pool(shm, fd, static_cast<int32_t>(size));
    wl_buffer* buffer =
        wl_shm_pool_create_buffer(pool, 0, static_cast<int32_t>(width), static_cast<int32_t>(height),
                                  static_cast<int32_t>(stride), WL_SHM_FORMAT_XRGB8888);
    // The buffer keeps the pool's memory alive, and libwayland duplicated the descriptor when
    // queuing the request, so both can go now.
    wl_shm_pool_destroy(pool);
    close(fd);
    if (buffer) wl_buffer_add_listener(buffer, &buffer_listener, nullptr);
    return buffer;
}

}  // namespace zolt::test
