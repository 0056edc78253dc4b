// Reads TOML on standard input. Default: writes the tagged JSON form used by the
// conformance suite ({"type":"integer","value":"42"} for every scalar) and exits
// with 1 on invalid input, the error report on standard error.
// --roundtrip: writes the document back as printed (byte identity checks).
#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "core/toml/toml.hpp"

namespace toml = zolt::core::toml;

namespace {

std::string json_string(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass for control
        // characters; as unsigned they are copied unchanged.
        auto u = static_cast<unsigned char>(c);
        if (c == '"')
            out += "\\\"";
        else if (c == '\\')
            out += "\\\\";
        else if (u < 0x20 || u == 0x7F)
            out += fmt::format("\\u{:04x}", u);
        else
            out += c;
    }
    return out + "\"";
}

// The value is a JSON string even for numbers and booleans. The doubled braces are how fmt writes
// literal ones.
std::string tagged(std::string_view type, std::string_view value) {
    return fmt::format("{{\"type\":{},\"value\":{}}}", json_string(type), json_string(value));
}

// Recurses through tables and arrays, which become plain JSON containers; only scalars get the
// type tag. Empty containers give {} and [].
std::string to_json(const toml::Value& v) {
    switch (v.type) {
        case toml::Type::Table: {
            std::string out = "{";
            bool first = true;
            for (const auto& e : v.table) {
                if (!first) out += ",";
                first = false;
                out += json_string(e.key) + ":" + to_json(e.value);
            }
            return out + "}";
        }
        case toml::Type::Array: {
            std::string out = "[";
            for (std::size_t k = 0; k < v.array.size(); ++k) {
                if (k) out += ",";
                out += to_json(v.array[k]);
            }
            return out + "]";
        }
        case toml::Type::String:
            return tagged("string", v.string);
        case toml::Type::Integer:
            return tagged("integer", fmt::format("{}", v.integer));
        case toml::Type::Boolean:
            return tagged("bool", v.boolean ? "true" : "false");
        case toml::Type::Float: {
            // NaN and the infinities are spelled out by hand, so a NaN's sign bit never shows in
            // the output.
            if (std::isnan(v.floating)) return tagged("float", "nan");
            if (std::isinf(v.floating)) return tagged("float", v.floating < 0 ? "-inf" : "inf");
            return tagged("float", fmt::format("{}", v.floating));
        }
        default: {
            // v is const, so raw is emptied on a copy before print_value makes the text.
            toml::Value fresh = v;
            fresh.raw.clear();
            std::string text = toml::print_value(fresh);
            // Whatever is not matched by a case above or a test here is tagged time-local, so a
            // new value type needs its own case.
            const char* kind = v.type == toml::Type::OffsetDateTime  ? "datetime"
                               : v.type == toml::Type::LocalDateTime ? "datetime-local"
                               : v.type == toml::Type::LocalDate     ? "date-local"
                                                                     : "time-local";
            return tagged(kind, text);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool roundtrip = argc > 1 && std::string_view(argv[1]) == "--roundtrip";
    // Stream buffer iterators skip no whitespace, so the parser gets the input's exact spaces and
    // line ends, which the round trip depends on.
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    auto doc = toml::parse(input);
    // Both modes parse first, so invalid input fails with --roundtrip too and leaves stdout empty.
    if (!doc) {
        std::fputs(doc.error().message.c_str(), stderr);
        return 1;
    }
    // Only the JSON gets a final newline; an added one would break the byte comparison of a round
    // trip.
    std::string out = roundtrip ? doc->print() : to_json(doc->root()) + "\n";
    // Written by length, so a NUL byte would not cut the output short.
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
