// libFuzzer target: any input either fails with a located error or parses into
// a document that prints back byte for byte, whose values sit where they say.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/toml/toml.hpp"

namespace toml = zolt::core::toml;

namespace {

toml::Position naive_position(std::string_view text, std::size_t at) {
    toml::Position p{1, 1};
    for (std::size_t k = 0; k < at; ++k) {
        if (text[k] == '\n') {
            ++p.line;
            p.column = 1;
        } else if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) {
            ++p.column;
        }
    }
    return p;
}

// Every written value sits at its offsets and its position names the same place.
void check(std::string_view text, const toml::Value& v) {
    if (!v.raw.empty()) {
        if (v.end > text.size() || text.substr(v.begin, v.end - v.begin) != v.raw) std::abort();
        if (naive_position(text, v.begin) != v.pos) std::abort();
    }
    for (const auto& a : v.array) check(text, a);
    for (const auto& e : v.table) check(text, e.value);
}

}  // namespace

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
    check(text, doc->root());
    for (const auto& e : doc->root().table) (void)toml::print_value(e.value);
    return 0;
}
