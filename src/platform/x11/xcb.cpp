#include "platform/x11/xcb.hpp"

#include <fmt/format.h>

namespace zolt::platform::x11 {

std::string connection_error_text(int code) {
    switch (code) {
        case XCB_CONN_ERROR:
            return "connection broken (socket, pipe or stream error)";
        case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
            return "extension not supported";
        case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
            return "out of memory";
        case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
            return "request length exceeded";
        case XCB_CONN_CLOSED_PARSE_ERR:
            return "cannot parse the display name";
        case XCB_CONN_CLOSED_INVALID_SCREEN:
            return "no such screen on the display";
        case XCB_CONN_CLOSED_FDPASSING_FAILED:
            return "file descriptor passing failed";
        default:
            return fmt::format("connection error {}", code);
    }
}

std::string protocol_error_text(const xcb_generic_error_t& e) {
    static constexpr const char* kNames[] = {
        "Success",     "BadRequest",  "BadValue",    "BadWindow",   "BadPixmap", "BadAtom",
        "BadCursor",   "BadFont",     "BadMatch",    "BadDrawable", "BadAccess", "BadAlloc",
        "BadColormap", "BadGContext", "BadIDChoice", "BadName",     "BadLength", "BadImplementation"};
    const char* name = e.error_code < std::size(kNames) ? kNames[e.error_code] : "X error";
    return fmt::format("{} (error {}, major opcode {})", name, e.error_code, e.major_code);
}

}  // namespace zolt::platform::x11
