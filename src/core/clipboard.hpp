/*
 * Declares the one-shot clipboard write, which reports failure through its Result.
 */
#pragma once
#include <string_view>
#include "platform/error.hpp"
namespace zolt::core::clipboard {
Result<void> set_text(std::string_view text);
}
