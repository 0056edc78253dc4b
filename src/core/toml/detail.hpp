#pragma once
// What the TOML reader, printer and document model share and nothing else
// needs.

#include <cstddef>
#include <string>

namespace zolt::core::toml::detail {

constexpr std::size_t npos = std::string::npos;

// The characters of a bare key: A-Z, a-z, 0-9, '_' and '-'.
constexpr bool is_bare_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace zolt::core::toml::detail
