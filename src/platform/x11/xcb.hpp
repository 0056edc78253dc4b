#pragma once
// Owners for xcb connections and replies, and error texts for both.

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace zolt::platform::x11 {

struct ConnectionDeleter {
    void operator()(xcb_connection_t* c) const noexcept { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionDeleter>;

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// What xcb_connection_has_error's code means.
[[nodiscard]] std::string connection_error_text(int code);

// A protocol error reply as text ("BadMatch (error 8, major opcode 73)").
[[nodiscard]] std::string protocol_error_text(const xcb_generic_error_t& e);

}  // namespace zolt::platform::x11
