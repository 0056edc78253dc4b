#pragma once
// Pieces of the small Wayland clients the tests run on the rig's compositor
// (tests/tools): the globals every one of them binds, and a wl_buffer of
// packed Xrgb8888 pixels, each the colour a function gives for its place.

#include <cstdint>
#include <functional>
#include <string_view>

struct wl_buffer;
struct wl_compositor;
struct wl_registry;
struct wl_shm;

namespace zolt::test {

// Binds wl_compositor or wl_shm when `iface` names one of them, at version 1
// (the clients use only their first requests); false for any other global.
bool bind_basics(wl_registry* registry, uint32_t name, std::string_view iface, wl_compositor*& compositor,
                 wl_shm*& shm);

// A width x height buffer in memory of its own; null when there is none to be had.
wl_buffer* picture_buffer(wl_shm* shm, uint32_t width, uint32_t height,
                          const std::function<uint32_t(uint32_t x, uint32_t y)>& color);

}  // namespace zolt::test
