// libFuzzer target: parse, apply one edit chosen from the input, print. The
// printed text must parse again and hold the edit, and every byte outside the
// edited place must be kept.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/toml/toml.hpp"

namespace toml = zolt::core::toml;

namespace {

struct Found {
    toml::Path path;
    toml::TableStyle parent_style;
    bool written;
    bool is_table;
};

void walk(const toml::Value& t, toml::Path& path, std::vector<Found>& keys, std::vector<toml::Path>& tables) {
    if (t.type == toml::Type::Array && t.array_of_tables) {
        walk(t.array.back(), path, keys, tables);
        return;
    }
    if (t.type != toml::Type::Table) return;
    tables.push_back(path);
    for (const auto& e : t.table) {
        path.push_back(e.key);
        keys.push_back({path, t.style, e.written, e.value.type == toml::Type::Table});
        walk(e.value, path, keys, tables);
        path.pop_back();
    }
}

[[noreturn]] void bug() { std::abort(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = toml::parse(text);
    if (!parsed) return 0;
    toml::Document doc = std::move(*parsed);
    std::vector<Found> keys;
    std::vector<toml::Path> tables;
    toml::Path path;
    walk(doc.root(), path, keys, tables);

    std::uint32_t h = 2166136261u;
    for (std::size_t k = 0; k < size; ++k) h = (h ^ data[k]) * 16777619u;
    int op = static_cast<int>(h % 4);
    std::uint32_t pick = h >> 8;
    // A string from the input's first bytes, kept valid UTF-8 (control characters
    // and quotes stay, to exercise the escapes).
    std::string s;
    for (char c : text.substr(0, std::min<std::size_t>(size, 12))) s += (c & 0x80) ? '?' : c;
    s += "\xC3\xA9";
    toml::Value fresh =
        (h & 0x40)   ? toml::Value::of_string(s)
        : (h & 0x20) ? toml::Value::of_float(static_cast<double>(pick % 1000) / 7.0)
                     : toml::Value::of_array({toml::Value::of_integer(pick), toml::Value::of_bool(true)},
                                             (h & 0x10) != 0);

    if (op == 0 && !keys.empty()) {
        const Found& f = keys[pick % keys.size()];
        if (!f.written || (f.is_table && f.parent_style != toml::TableStyle::Inline)) return 0;
        const toml::Value* old = doc.find(f.path);
        if (!old || (old->type == toml::Type::Table && old->style != toml::TableStyle::Inline)) return 0;
        std::size_t b = old->begin, e = old->end;
        if (!doc.set_value(f.path, fresh)) bug();
        // Only the value's own bytes changed.
        std::string expect(text.substr(0, b));
        expect += toml::print_value(fresh);
        expect += text.substr(e);
        if (doc.print() != expect) bug();
        auto again = toml::parse(doc.print());
        if (!again) bug();
        const toml::Value* now = again->find(f.path);
        if (!now || now->type != fresh.type || toml::print_value(*now) != toml::print_value(fresh)) bug();
    } else if (op == 1 && !tables.empty()) {
        const toml::Path& t = tables[pick % tables.size()];
        const toml::Value* tv = doc.find(t);
        if (tv && tv->type == toml::Type::Array && tv->array_of_tables) tv = &tv->array.back();
        if (!tv || tv->find("fuzz_inserted")) return 0;
        // The edit re-reads the document: take what is needed of the old tree first.
        bool must = tv->style == toml::TableStyle::Root || tv->style == toml::TableStyle::Header ||
                    tv->style == toml::TableStyle::Inline;
        std::size_t head = 0, tail = text.size();
        if (tv->style == toml::TableStyle::Inline) {
            head = tv->begin;
            tail = tv->end;
        } else if (tv->style != toml::TableStyle::Implicit) {
            head = tail = tv->insert_at;
        } else {
            head = tail;
        }
        auto r = doc.insert(t, "fuzz_inserted", fresh);
        if (!r) {
            if (must) bug();
            return 0;
        }
        auto again = toml::parse(doc.print());
        if (!again) bug();
        toml::Path p = t;
        p.push_back("fuzz_inserted");
        const toml::Value* now = again->find(p);
        if (!now || toml::print_value(*now) != toml::print_value(fresh)) bug();
        // Everything around the insertion point is unchanged.
        if (!doc.print().starts_with(text.substr(0, head)) || !doc.print().ends_with(text.substr(tail)))
            bug();
    } else if (op == 2 && !keys.empty()) {
        const Found& f = keys[pick % keys.size()];
        if (!f.written && f.parent_style == toml::TableStyle::Inline) return 0;
        auto r = doc.remove(f.path);
        if (!r) return 0;  // e.g. removing the only key of a table named by a deeper one
        auto again = toml::parse(doc.print());
        if (!again) bug();
        if (f.written && again->find(f.path)) bug();
    } else {
        if (doc.print() != text) bug();
    }
    return 0;
}
