// The TOML document model: fresh values made in code, lookups, the edits that
// splice text into a document and read it again, and typed reading.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "core/toml/detail.hpp"
#include "core/toml/toml.hpp"

namespace zolt::core::toml {

using detail::npos;

// ---------------------------------------------------------------- Value

Value Value::of_string(std::string s) {
    Value v;
    v.type = Type::String;
    v.string = std::move(s);
    return v;
}
Value Value::of_integer(std::int64_t i) {
    Value v;
    v.type = Type::Integer;
    v.integer = i;
    return v;
}
Value Value::of_float(double d) {
    Value v;
    v.type = Type::Float;
    v.floating = d;
    return v;
}
Value Value::of_float32(float f) {
    // Printing then goes through float again: 0.1f held as a double would print as
    // 0.10000000149011612, while the single mark gives 0.1.
    Value v = of_float(f);
    v.single = true;
    return v;
}
Value Value::of_bool(bool b) {
    Value v;
    v.type = Type::Boolean;
    v.boolean = b;
    return v;
}
Value Value::of_array(std::vector<Value> items, bool multiline) {
    Value v;
    v.type = Type::Array;
    v.array = std::move(items);
    v.multiline = multiline;
    return v;
}
Value Value::of_inline_table() {
    Value v;
    v.type = Type::Table;
    v.style = TableStyle::Inline;
    return v;
}

Value& Value::set(std::string key, Value v) {
    if (type != Type::Table) {
        type = Type::Table;
        style = TableStyle::Inline;
    }
    // print_value returns a non-empty raw as it stands, so the old text has to go or the change
    // would not show in print. Only this level is cleared; a table that holds this value keeps its
    // own raw text.
    raw.clear();
    for (auto& e : table) {
        if (e.key == key) {
            e.value = std::move(v);
            return *this;
        }
    }
    Entry e;
    e.key = std::move(key);
    e.value = std::move(v);
    e.written = true;
    table.push_back(std::move(e));
    return *this;
}

// Drops the source text at every level, as print_value would otherwise return an inner value's raw
// even after the outer one was cleared. Printing then gives the canonical form.
void Value::clear_written_form() {
    raw.clear();
    for (auto& a : array) a.clear_written_form();
    for (auto& e : table) e.value.clear_written_form();
}

const Entry* Value::find_entry(std::string_view key) const {
    if (type != Type::Table) return nullptr;
    for (const auto& e : table)
        if (e.key == key) return &e;
    return nullptr;
}
const Value* Value::find(std::string_view key) const {
    const Entry* e = find_entry(key);
    return e ? &e->value : nullptr;
}
Value* Value::find(std::string_view key) { return const_cast<Value*>(std::as_const(*this).find(key)); }

const Value* Value::find_path(const std::vector<std::string>& path) const {
    const Value* v = this;
    for (const auto& k : path) {
        // An array of tables stands for its latest element, as in a header path. This happens just
        // before the lookup of a further key, so a path that ends at such an array returns the
        // array itself, and the editing methods then step into its last element themselves. An
        // empty path returns this value.
        if (v->type == Type::Array && v->array_of_tables && !v->array.empty()) v = &v->array.back();
        v = v->find(k);
        if (!v) return nullptr;
    }
    return v;
}
const Value* Value::find_path(std::initializer_list<std::string_view> path) const {
    std::vector<std::string> p;
    for (auto k : path) p.emplace_back(k);
    return find_path(p);
}

// ---------------------------------------------------------------- editing

Document::Document() {
    root_.type = Type::Table;
    root_.style = TableStyle::Root;
}

// The edits below end here: the changed text is parsed anew, and only a text that parses replaces
// the document, so a failed edit leaves it as it was. On success the whole tree is rebuilt, which
// ends the life of pointers and references into the old one.
Result<void> Document::replace_text(std::size_t begin, std::size_t end, std::string_view with) {
    std::string next = text_.substr(0, begin);
    next += with;
    next += std::string_view(text_).substr(end);
    auto r = parse_located(next);
    if (!r)
        return std::unexpected(Error(r.error().report).context("the edit would not leave a valid TOML text"));
    *this = std::move(*r);
    return {};
}

namespace {
// Keys are printed with quotes where they need them, so the path can serve as a section header in
// insert and append_table as well as in messages.
std::string path_text(const Path& p) {
    std::string out;
    for (std::size_t k = 0; k < p.size(); ++k) {
        if (k) out += '.';
        out += print_key(p[k]);
    }
    return out;
}
}  // namespace

Result<void> Document::set_value(const Path& key_path, const Value& v) {
    if (key_path.empty()) return fail("no key given");
    Path parent(key_path.begin(), key_path.end() - 1);
    const Value* t = root_.find_path(parent);
    if (t && t->type == Type::Array && t->array_of_tables && !t->array.empty()) t = &t->array.back();
    const Entry* e = t ? t->find_entry(key_path.back()) : nullptr;
    if (!e) return fail("no key `{}`", path_text(key_path));
    // Tables made by headers or dotted keys have no single value text to replace; an inline table
    // was written as a value and passes.
    if (!e->written || (e->value.type == Type::Table && e->value.style != TableStyle::Inline))
        return fail("`{}` is a table, not a value", path_text(key_path));
    return replace_text(e->value.begin, e->value.end, print_value(v));
}

Result<void> Document::insert(const Path& table_path, std::string_view key, const Value& v) {
    const Value* t = root_.find_path(table_path);
    if (t && t->type == Type::Array && t->array_of_tables && !t->array.empty()) t = &t->array.back();
    if (!t || t->type != Type::Table) return fail("no table `{}`", path_text(table_path));
    if (t->find_entry(key)) return fail("key `{}` already exists", key);
    std::string line = print_key(key) + " = " + print_value(v);
    std::string nl(newline());
    switch (t->style) {
        case TableStyle::Root:
        case TableStyle::Header:
        case TableStyle::Dotted: {
            if (t->insert_at == npos) return fail("cannot add keys to `{}`", path_text(table_path));
            std::size_t at = t->insert_at;
            std::string add;
            // New lines go where a line starts; only a last line without its line
            // end needs one first (the spot after a byte-order mark is a line start).
            bool line_start =
                at == 0 || text_[at - 1] == '\n' || (at == 3 && text_.starts_with("\xEF\xBB\xBF"));
            if (!line_start) add += nl;
            const auto written = [this](TextSpan span) {
                return std::string_view(text_).substr(span.at, span.size);
            };
            // The new line copies the indent of the table's latest key line and, for a dotted
            // table, its prefix: after `a.b.c = 1`, adding d to a.b writes `a.b.d = ...`.
            add += written(t->indent);
            add += written(t->dotted_prefix);
            add += line;
            add += nl;
            return replace_text(at, at, add);
        }
        case TableStyle::Inline: {
            // An empty table has no last key to put a comma after, so its braces are rewritten
            // whole.
            if (t->table.empty()) return replace_text(t->begin, t->end, "{ " + line + " }");
            std::size_t last_end = 0;
            for (const auto& e : t->table) last_end = std::max(last_end, e.line_end);
            for (const auto& e : t->table) {
                // Keys of dotted sub-tables inside the braces end later.
                std::function<void(const Value&)> walk = [&](const Value& x) {
                    // In `{ a.b = 1 }` the entry a was not written itself, so the end of its text
                    // is found at b.
                    for (const auto& y : x.table) {
                        last_end = std::max(last_end, y.line_end);
                        if (y.value.type == Type::Table) walk(y.value);
                    }
                };
                if (e.value.type == Type::Table) walk(e.value);
            }
            return replace_text(last_end, last_end, ", " + line);
        }
        case TableStyle::Implicit: {
            // A new section, set off from the one before like append_table's.
            std::string add;
            if (!text_.empty() && text_.back() != '\n') add += nl;
            if (!text_.empty()) add += nl;
            add += "[" + path_text(table_path) + "]" + nl + line + nl;
            return replace_text(text_.size(), text_.size(), add);
        }
    }
    return fail("cannot add keys to `{}`", path_text(table_path));
}

namespace {
// Byte ranges that hold a table's key lines and sections.
void collect_ranges(const Value& t, std::vector<std::pair<std::size_t, std::size_t>>& out) {
    // A written entry is covered by its own lines. A header section runs from its header line up
    // to the next header, so comments and blank lines in between go with it; its sub-sections have
    // ranges of their own and are collected apart. Implicit and dotted tables have no range and
    // just pass on to their children.
    for (const auto& e : t.table) {
        const Value& v = e.value;
        if (e.written) {
            out.emplace_back(e.line_begin, e.line_end);
        } else if (v.type == Type::Table && v.style == TableStyle::Header) {
            out.emplace_back(v.begin, v.end);
            collect_ranges(v, out);
        } else if (v.type == Type::Array && v.array_of_tables) {
            for (const auto& el : v.array) {
                out.emplace_back(el.begin, el.end);
                collect_ranges(el, out);
            }
        } else if (v.type == Type::Table) {
            collect_ranges(v, out);
        }
    }
}
}  // namespace

Result<void> Document::remove(const Path& key_path) {
    if (key_path.empty()) return fail("no key given");
    Path parent(key_path.begin(), key_path.end() - 1);
    const Value* t = root_.find_path(parent);
    if (t && t->type == Type::Array && t->array_of_tables && !t->array.empty()) t = &t->array.back();
    const Entry* e = t ? t->find_entry(key_path.back()) : nullptr;
    if (!e) return fail("no key `{}`", path_text(key_path));
    if (t->style == TableStyle::Inline) {
        // Remove `key = value` with the comma after it, or the one before it for the last key.
        std::size_t b = e->line_begin, en = e->line_end;
        std::size_t j = en;
        while (j < text_.size() && (text_[j] == ' ' || text_[j] == '\t')) ++j;
        // In `{ a = 1, b = 2 }` removing a takes the comma and blank after it and leaves `{ b = 2
        // }`; removing b finds no comma after it and takes the one before, leaving `{ a = 1 }`.
        if (j < text_.size() && text_[j] == ',') {
            ++j;
            while (j < text_.size() && (text_[j] == ' ' || text_[j] == '\t')) ++j;
            return replace_text(b, j, "");
        }
        std::size_t k = b;
        while (k > t->begin && (text_[k - 1] == ' ' || text_[k - 1] == '\t')) --k;
        if (k > t->begin && text_[k - 1] == ',') return replace_text(k - 1, en, "");
        // No comma on either side: it was the only key.
        return replace_text(t->begin, t->end, "{}");
    }
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    // Wrapping the entry in a table lets collect_ranges handle a plain key line, a section or an
    // array of tables alike.
    Value holder;
    holder.type = Type::Table;
    holder.table.push_back(*e);
    collect_ranges(holder, ranges);
    std::sort(ranges.begin(), ranges.end());
    std::string next;
    std::size_t at = 0;
    for (auto [b, en] : ranges) {
        // Sorted ranges can overlap: after 0-50 is cut, a range 20-30 becomes 50-30 and is
        // skipped, and 40-70 becomes 50-70, so no byte is cut twice and none is copied back.
        if (b < at) b = at;
        if (en < b) continue;
        next += std::string_view(text_).substr(at, b - at);
        at = en;
    }
    next += std::string_view(text_).substr(at);
    // The cuts are applied as one replacement, since parsing after each cut would make the
    // remaining offsets stale.
    return replace_text(0, text_.size(), next);
}

Result<void> Document::append_table(const Path& table_path, const Value& table) {
    if (table_path.empty() || table.type != Type::Table) return fail("no table given");
    if (root_.find_path(table_path)) return fail("`{}` already exists", path_text(table_path));
    std::string nl(newline());
    std::string add;
    if (!text_.empty() && text_.back() != '\n') add += nl;
    if (!text_.empty()) add += nl;
    add += "[" + path_text(table_path) + "]" + nl;
    // Values are printed on the right of `=`, so nested tables come out inline rather than as
    // sections of their own.
    for (const auto& e : table.table) add += print_key(e.key) + " = " + print_value(e.value) + nl;
    return replace_text(text_.size(), text_.size(), add);
}

// ---------------------------------------------------------------- typed reading

namespace {
ReadError type_error(const Value& v, std::string_view expected) {
    return ReadError{v.pos, fmt::format("invalid type: {}, expected {}", v.describe(), expected)};
}
}  // namespace

std::expected<bool, ReadError> read_bool(const Value& v) {
    if (v.type != Type::Boolean) return std::unexpected(type_error(v, "a boolean"));
    return v.boolean;
}
std::expected<std::int64_t, ReadError> read_integer(const Value& v, std::string_view expected) {
    if (v.type != Type::Integer) return std::unexpected(type_error(v, expected));
    return v.integer;
}
std::expected<double, ReadError> read_float(const Value& v, std::string_view expected) {
    if (v.type == Type::Float) return v.floating;
    // Whole numbers are accepted where a float is expected, so `size = 12` reads as 12.0; integers
    // beyond 2^53 may be rounded by the conversion.
    if (v.type == Type::Integer) return static_cast<double>(v.integer);
    return std::unexpected(type_error(v, expected));
}
std::expected<std::string, ReadError> read_string(const Value& v) {
    if (v.type != Type::String) return std::unexpected(type_error(v, "a string"));
    return v.string;
}
std::expected<std::vector<std::string>, ReadError> read_string_array(const Value& v) {
    if (v.type != Type::Array) return std::unexpected(type_error(v, "a sequence"));
    std::vector<std::string> out;
    out.reserve(v.array.size());
    for (const auto& a : v.array) {
        auto s = read_string(a);
        // The first wrong element ends the reading, and the error carries that element's position,
        // not the array's.
        if (!s) return std::unexpected(s.error());
        out.push_back(std::move(*s));
    }
    return out;
}

}  // namespace zolt::core::toml
