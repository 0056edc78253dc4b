#pragma once
// The generated layer-shell header names a parameter `namespace`, a C++
// keyword; include it through this header from C++ code.

#define namespace namespace_
#include <wlr-layer-shell-unstable-v1-client-protocol.h>
#undef namespace
