#pragma once
// A listener table described for checking: libwayland calls slot i of a
// listener for event i of the interface, and an empty slot aborts the
// process. Every event of every version an object is bound at needs a
// handler; newer headers add events at the end of both lists.

#include <cstddef>
#include <cstdint>

struct wl_interface;

namespace zolt::platform::wayland {

struct ListenerTable {
    const char* name = "";
    const wl_interface* interface = nullptr;
    // The C struct of function pointers, `size` bytes.
    const void* listener = nullptr;
    size_t size = 0;
    // The highest version objects with this listener are bound at.
    uint32_t bound_max = 0;
};

template <class Listener>
ListenerTable listener_table(const char* name, const wl_interface* interface, const Listener& listener,
                             uint32_t bound_max) {
    return {name, interface, &listener, sizeof(Listener), bound_max};
}

}  // namespace zolt::platform::wayland
