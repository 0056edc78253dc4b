// libFuzzer target: any input either fails with a located error or parses into
// a document that prints back byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/toml/toml.hpp"

namespace toml = zolt::core::toml;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto doc = toml::parse_located(text);
    if (!doc) {
        const auto& e = doc.error();
        if (e.pos.line == 0 || e.pos.column == 0 || !e.report.starts_with("TOML parse error at line "))
            std::abort();
        return 0;
    }
    if (doc->print() != text) std::abort();
    for (const auto& e : doc->root().table) (void)toml::print_value(e.value);
    return 0;
}
