#pragma once
#include "core/capture/capture.hpp"
namespace zolt::connectors::x11 {
Result<core::capture::RawCapture> capture_x11_root();
}
