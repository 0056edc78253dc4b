#pragma once
// What the TOML reader, printer and document model share and nothing else
// needs.

#include <array>
#include <cstddef>
#include <string>

namespace zolt::core::toml::detail {

constexpr std::size_t npos = std::string::npos;

// The characters of a bare key: A-Z, a-z, 0-9, '_' and '-'. A table, as the
// reader asks this of every byte of every key.
inline constexpr auto kBareKeyChars = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c)
        table[static_cast<std::size_t>(c)] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                             (c >= '0' && c <= '9') || c == '_' || c == '-';
    return table;
}();
constexpr bool is_bare_key_char(char c) { return kBareKeyChars[static_cast<unsigned char>(c)]; }

}  // namespace zolt::core::toml::detail
