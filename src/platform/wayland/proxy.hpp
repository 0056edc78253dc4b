#pragma once
// Owners for Wayland protocol objects: each destroys its proxy with the
// interface's own destructor request (or plain wl_proxy_destroy where the
// interface has none) when it goes out of scope.

#include <memory>

struct wl_proxy;

namespace zolt::platform::wayland {

// Sends the destroying request that fits T; specialised in proxy.cpp.
template <class T>
void destroy_proxy(T* p) noexcept;

template <class T>
struct ProxyDeleter {
    void operator()(T* p) const noexcept {
        if (p) destroy_proxy(p);
    }
};

template <class T>
using Proxy = std::unique_ptr<T, ProxyDeleter<T>>;

}  // namespace zolt::platform::wayland
