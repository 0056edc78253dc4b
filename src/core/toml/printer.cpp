// The TOML printer: the canonical written form of values, keys and strings,
// for values made in code and for messages that name a value.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "core/toml/detail.hpp"
#include "core/toml/toml.hpp"

namespace zolt::core::toml {

namespace {

using detail::npos;

template <class F>
std::string fmt_float(F d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    std::string s = fmt::format("{}", d);
    // A whole number would otherwise read back as an integer: 2 becomes 2.0, while 1e+20 already
    // shows that it is a float.
    if (s.find_first_of(".eEn") == npos) s += ".0";
    return s;
}

std::string fmt_datetime(const Value& v) {
    const Datetime& d = v.datetime;
    std::string out;
    if (v.type != Type::LocalTime) out += fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
    if (v.type == Type::LocalDate) return out;
    if (v.type != Type::LocalTime) out += 'T';
    out += fmt::format("{:02}:{:02}:{:02}", d.hour, d.minute, d.second);
    if (d.fraction_digits > 0) {
        // Nine digits with leading zeros, cut to the number written: 50000000 ns with 2 digits
        // gives 050000000 and then `.05`.
        std::string frac = fmt::format("{:09}", d.nanosecond);
        out += '.';
        out += frac.substr(0, static_cast<std::size_t>(std::min<int>(d.fraction_digits, 9)));
    }
    if (v.type == Type::OffsetDateTime) {
        int off = d.offset_minutes.value_or(0);
        if (d.offset_z && off == 0) {
            out += 'Z';
        } else {
            out += off < 0 ? '-' : '+';
            // The sign is written apart because -30 / 60 is 0 and would lose it: -30 gives
            // `-00:30` and -90 gives `-01:30`.
            int a = off < 0 ? -off : off;
            out += fmt::format("{:02}:{:02}", a / 60, a % 60);
        }
    }
    return out;
}

}  // namespace

std::string Value::describe() const {
    // Feeds the "invalid type" messages of the typed readers, so a string is quoted and escaped;
    // the date and time types share the default branch.
    switch (type) {
        case Type::String:
            return "string " + quote_string(string);
        case Type::Integer:
            return fmt::format("integer `{}`", integer);
        case Type::Float:
            return fmt::format("floating point `{}`", fmt_float(floating));
        case Type::Boolean:
            return fmt::format("boolean `{}`", boolean);
        case Type::Array:
            return "sequence";
        case Type::Table:
            return "map";
        default:
            return fmt::format("datetime `{}`", fmt_datetime(*this));
    }
}

std::string quote_string(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (u < 0x20 || u == 0x7F)
                    out += fmt::format("\\u{:04X}", u);
                else
                    out += c;
        }
    }
    out += '"';
    return out;
}

std::string print_key(std::string_view key) {
    // all_of is true for an empty range, so the empty key is tested apart and gets its quotes.
    if (!key.empty() && std::all_of(key.begin(), key.end(), detail::is_bare_key_char))
        return std::string(key);
    return quote_string(key);
}

std::string print_value(const Value& v) {
    // A value read from text keeps its written spelling, such as 0xFF or 1_000; code that changes
    // a value in place has to clear raw first.
    if (!v.raw.empty()) return v.raw;
    switch (v.type) {
        case Type::String:
            return quote_string(v.string);
        case Type::Integer:
            return fmt::format("{}", v.integer);
        case Type::Float:
            // Narrowing back to float gives the shortest text for that precision.
            return v.single ? fmt_float(static_cast<float>(v.floating)) : fmt_float(v.floating);
        case Type::Boolean:
            return v.boolean ? "true" : "false";
        case Type::Array: {
            if (v.multiline) {
                std::string out = "[";
                // Each element ends in a comma, the last too, which the reader accepts in arrays.
                for (const auto& a : v.array) out += "\n    " + print_value(a) + ",";
                out += "\n]";
                return out;
            }
            std::string out = "[";
            for (std::size_t k = 0; k < v.array.size(); ++k) {
                if (k) out += ", ";
                out += print_value(v.array[k]);
            }
            return out + "]";
        }
        case Type::Table: {
            if (v.table.empty()) return "{}";
            std::string out = "{ ";
            bool first = true;
            // Entries are printed inline whatever the table's style, and without a trailing comma,
            // which the reader refuses in inline tables.
            for (const auto& e : v.table) {
                if (!first) out += ", ";
                first = false;
                out += print_key(e.key) + " = " + print_value(e.value);
            }
            return out + " }";
        }
        default:
            return fmt_datetime(v);
    }
}

}  // namespace zolt::core::toml
