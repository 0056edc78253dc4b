// Writing the configuration back into the user's config.toml: only values
// change; comments, blank lines, key order, spacing and unknown keys stay.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/config/config.hpp"
#include "core/config/config_detail.hpp"
#include "core/terminal.hpp"
#include "core/toml/toml.hpp"

namespace zolt::core::config {
namespace fs = std::filesystem;
using terminal::log_error;
using terminal::log_step;
using terminal::log_warn;
using toml::Value;

namespace detail {
namespace {

struct Builder {
    std::string overflow;  // the first unsigned value too large for TOML

    Value u64(uint64_t v, std::string_view key) {
        if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) && overflow.empty()) {
            overflow = fmt::format("{} = {} is out of range for TOML", key, v);
        }
        return Value::of_integer(static_cast<int64_t>(std::min<uint64_t>(v, INT64_MAX)));
    }
    static Value i64(int64_t v) { return Value::of_integer(v); }
    static Value b(bool v) { return Value::of_bool(v); }
    static Value s(std::string v) { return Value::of_string(std::move(v)); }
    // The sign of a NaN carries no meaning and is dropped. A 32-bit float is
    // written in the shortest form that reads back to it.
    static Value f(double v) { return Value::of_float(std::isnan(v) ? std::fabs(v) : v); }
    static Value f32(float v) { return Value::of_float32(std::isnan(v) ? std::fabs(v) : v); }
    static Value color(uint32_t v) { return s(fmt::format("#{:06X}", v & 0xFFFFFFU)); }
    static Value strings(const std::vector<std::string>& list) {
        std::vector<Value> items;
        items.reserve(list.size());
        for (const auto& e : list) items.push_back(s(e));
        return Value::of_array(std::move(items));
    }
};

}  // namespace

std::expected<Value, std::string> to_toml(const Config& c) {
    Builder k;
    Value root = Value::of_inline_table();

    Value magnifier = Value::of_inline_table();
    magnifier.set("aperture", k.u64(c.magnifier.aperture, "magnifier.aperture"))
        .set("aim_size", k.u64(c.magnifier.aim_size, "magnifier.aim_size"))
        .set("size", k.u64(c.magnifier.size, "magnifier.size"))
        .set("offset_x", Builder::i64(c.magnifier.offset_x))
        .set("offset_y", Builder::i64(c.magnifier.offset_y))
        .set("jump_threshold", Builder::i64(c.magnifier.jump_threshold))
        .set("show_aim", Builder::b(c.magnifier.show_aim));
    root.set("magnifier", std::move(magnifier));

    Value colors = Value::of_inline_table();
    colors.set("frame", Builder::color(c.colors.frame))
        .set("aim", Builder::color(c.colors.aim))
        .set("background", Builder::color(c.colors.background))
        .set("foreground", Builder::color(c.colors.foreground))
        .set("grid", Builder::color(c.colors.grid));
    root.set("colors", std::move(colors));

    Value hud = Value::of_inline_table();
    hud.set("show", Builder::b(c.hud.show))
        .set("heavy_glitch_chance", k.u64(c.hud.heavy_glitch_chance, "hud.heavy_glitch_chance"))
        .set("light_glitch_chance", k.u64(c.hud.light_glitch_chance, "hud.light_glitch_chance"))
        .set("chromatic_chance", k.u64(c.hud.chromatic_chance, "hud.chromatic_chance"))
        .set("scanlines_intensity", Builder::f32(c.hud.scanlines_intensity))
        .set("opacity", Builder::f32(c.hud.opacity));
    root.set("hud", std::move(hud));

    Value font = Value::of_inline_table();
    font.set("family", Builder::s(c.font.family))
        .set("size", Builder::f32(c.font.size))
        .set("dim_zeros", Builder::f32(c.font.dim_zeros))
        .set("padding_left", Builder::s(c.font.padding_left))
        .set("padding_right", Builder::s(c.font.padding_right));
    root.set("font", std::move(font));

    Value physics = Value::of_inline_table();
    physics.set("blur_radius", Builder::i64(c.physics.blur_radius))
        .set("glass_opacity", Builder::f32(c.physics.glass_opacity))
        .set("stiffness", Builder::f(c.physics.stiffness))
        .set("damping", Builder::f(c.physics.damping))
        .set("pop_effect", Builder::f(c.physics.pop_effect))
        .set("blink_effect", Builder::s(c.physics.blink_effect));
    root.set("physics", std::move(physics));

    const TemplatesConfig& t = c.templates;
    Value copy = Value::of_inline_table();
    for (const auto& [key, text] : t.copy.entries) copy.set(key, Builder::s(text));
    Value show = Value::of_inline_table();
    show.set("line_spacing", Builder::f32(t.show.line_spacing));
    for (const auto& [key, text] : t.show.entries) show.set(key, Builder::s(text));
    Value meta = Value::of_inline_table();
    for (const auto& [key, m] : t.meta) {
        Value entry = Value::of_inline_table();
        if (m.label) entry.set("label", Builder::s(*m.label));
        if (m.precision) entry.set("precision", k.u64(*m.precision, "templates.meta.precision"));
        meta.set(key, std::move(entry));
    }
    Value templates = Value::of_inline_table();
    templates.set("selected", Builder::s(t.selected))
        .set("float_precision", k.u64(t.float_precision, "templates.float_precision"))
        .set("deck_separator", Builder::s(t.deck_separator))
        .set("keys", Builder::strings(t.keys))
        .set("copy", std::move(copy))
        .set("show", std::move(show))
        .set("meta", std::move(meta));
    root.set("templates", std::move(templates));

    Value history = Value::of_inline_table();
    history.set("size", k.u64(c.history.size, "history.size"))
        .set("show", k.u64(c.history.show, "history.show"))
        .set("reverse_order", Builder::b(c.history.reverse_order));
    root.set("history", std::move(history));

    Value pick = Value::of_inline_table();
    pick.set("enabled", Builder::b(c.pick.enabled))
        .set("clipboard", Builder::b(c.pick.clipboard))
        .set("write_history", Builder::b(c.pick.write_history));
    root.set("pick", std::move(pick));

    Value system = Value::of_inline_table();
    system.set("tray_icon", Builder::s(std::string(to_string(c.system.tray_icon))))
        .set("cursor", Builder::s(std::string(to_string(c.system.cursor))))
        .set("auto_cancel", k.u64(c.system.auto_cancel, "system.auto_cancel"))
        .set("hotkey", Builder::s(c.system.hotkey))
        .set("poll_interval_ms", k.u64(c.system.poll_interval_ms, "system.poll_interval_ms"));
    if (c.system.menu_command) system.set("menu_command", Builder::strings(*c.system.menu_command));
    root.set("system", std::move(system));

    if (!k.overflow.empty()) return std::unexpected(k.overflow);
    return root;
}

namespace {

// A table written with a header, made by dotted keys, implied by a deeper
// header, or the root: new keys go on lines of their own.
bool is_block_table(const Value& v) { return v.is_table() && v.style != toml::TableStyle::Inline; }
bool is_inline_table(const Value& v) { return v.is_table() && v.style == toml::TableStyle::Inline; }
// A value that sits after "key =" on one line: anything but a block table or
// an array of tables.
bool is_plain_value(const Value& v) { return !v.is_table() && !(v.is_array() && v.array_of_tables); }
bool is_value(const Value& v) { return is_plain_value(v) || is_inline_table(v); }

toml::Path child(const toml::Path& path, const std::string& key) {
    toml::Path p = path;
    p.push_back(key);
    return p;
}

// The built-in template's tree: the order of its sections and keys, and which
// tables it writes under a header of their own. What a save adds to a user's
// file is laid out the same way.
const Value& template_tree() {
    static const Value tree = [] {
        auto doc = toml::parse(default_config_toml());
        return doc ? doc->root() : Value{};
    }();
    return tree;
}

std::size_t template_rank(const Value* t, std::string_view key) {
    if (t == nullptr || !t->is_table()) return 0;
    std::size_t k = 0;
    while (k < t->table.size() && t->table[k].key != key) ++k;
    return k;
}

void order_like(Value& n, const Value* t) {
    if (!n.is_table()) return;
    std::stable_sort(n.table.begin(), n.table.end(), [t](const toml::Entry& a, const toml::Entry& b) {
        return template_rank(t, a.key) < template_rank(t, b.key);
    });
    for (auto& e : n.table) {
        order_like(e.value, t != nullptr && t->is_table() ? t->find(e.key) : nullptr);
    }
}

// A section of the file, or a table the template writes under a header, is
// added as "[a.b]" with key lines, never as one long inline table.
bool takes_header(const toml::Path& path, const Value& n) {
    if (!n.is_table()) return false;
    if (path.size() == 1) return true;
    const Value* t = template_tree().find_path(path);
    return t != nullptr && t->is_table() && t->style != toml::TableStyle::Inline;
}

// Appends the table `n` at the end of the file as "[path]" with its values,
// then its header sub-tables the same way, each after the one before.
bool append_section(toml::Document& doc, const toml::Path& path, const Value& n) {
    Value own = Value::of_inline_table();
    std::vector<const toml::Entry*> subs;
    for (const auto& e : n.table) {
        if (takes_header(child(path, e.key), e.value)) {
            subs.push_back(&e);
        } else {
            own.set(e.key, e.value);
        }
    }
    if ((!own.table.empty() || subs.empty()) && !doc.append_table(path, own)) return false;
    for (const toml::Entry* e : subs) {
        if (!append_section(doc, child(path, e->key), e->value)) (void)doc.insert(path, e->key, e->value);
    }
    return true;
}

// Adds an item the user's file lacks to the user's table at `parent`: a key
// line after the table's last key, or a section of its own after everything
// the user wrote. An inline table of the user's gets it inside its braces.
void add_missing(toml::Document& doc, const toml::Path& parent, const std::string& key, const Value& n) {
    const Value* table = doc.find(parent);
    if (table != nullptr && is_block_table(*table) && takes_header(child(parent, key), n) &&
        append_section(doc, child(parent, key), n)) {
        return;
    }
    (void)doc.insert(parent, key, n);
}

}  // namespace

void in_template_order(Value& tree) { order_like(tree, &template_tree()); }

namespace {

// Puts a copy of `n` where the user's item stands, in whatever form that was.
void replace_item(toml::Document& doc, const toml::Path& path, const Value& n) {
    if (doc.set_value(path, n)) return;
    toml::Path parent(path.begin(), path.end() - 1);
    (void)doc.remove(path);
    (void)doc.insert(parent, path.back(), n);
}

// The value of `n` as the merge writes it over a user's value: arrays one
// element per line with a trailing comma; floats in their shortest form.
Value rewritten(const Value& n) {
    if (n.is_array() && !n.array_of_tables) {
        Value v = Value::of_array(n.array, /*multiline=*/true);
        return v;
    }
    Value v = n;
    return v;
}

bool same_float(const Value& user, const Value& n) {
    double u = 0;
    if (user.type == toml::Type::Float) {
        u = user.floating;
    } else if (user.type == toml::Type::Integer) {
        u = static_cast<double>(user.integer);
    } else {
        return false;
    }
    if (std::isnan(u) || std::isnan(n.floating)) return std::isnan(u) && std::isnan(n.floating);
    // A 32-bit setting did not change when the user's text reads to the same
    // 32-bit value (0.7 in the file is 0.7F in memory).
    if (n.single) return static_cast<float>(u) == static_cast<float>(n.floating);
    return u == n.floating;
}

// True when the user's value already says what `n` says, so that its text,
// with its layout and comments, can stay.
bool same_value(const Value& user, const Value& n) {
    if (n.type == toml::Type::Float) return same_float(user, n);
    if (user.type != n.type) return false;
    switch (n.type) {
        case toml::Type::String:
            return user.string == n.string;
        case toml::Type::Integer:
            return user.integer == n.integer;
        case toml::Type::Boolean:
            return user.boolean == n.boolean;
        case toml::Type::Array:
            if (user.array_of_tables != n.array_of_tables || user.array.size() != n.array.size())
                return false;
            for (std::size_t i = 0; i < n.array.size(); ++i) {
                if (!same_value(user.array[i], n.array[i])) return false;
            }
            return true;
        case toml::Type::Table:
            if (user.table.size() != n.table.size()) return false;
            for (const auto& e : n.table) {
                const Value* u = user.find(e.key);
                if (u == nullptr || !same_value(*u, e.value)) return false;
            }
            return true;
        default:
            return false;  // date-times are never written by the configuration
    }
}

// The value rule: the user's text before and after the value (spacing and a
// trailing comment) stays; only the value itself changes, and a value that
// did not change keeps its text too.
void apply_value(toml::Document& doc, const toml::Path& path, const Value& user, const Value& n) {
    if (same_value(user, n)) return;
    (void)doc.set_value(path, rewritten(n));
}

}  // namespace

void update_toml_item(toml::Document& doc, const toml::Path& path, const Value& n) {
    const Value* u = doc.find(path);
    if (u == nullptr) {
        if (!path.empty()) add_missing(doc, toml::Path(path.begin(), path.end() - 1), path.back(), n);
        return;
    }

    if (is_block_table(*u)) {
        if (!n.is_table()) {
            replace_item(doc, path, n);
            return;
        }
        for (const auto& e : n.table) {
            const toml::Path p = child(path, e.key);
            if (doc.find(p) != nullptr) {
                update_toml_item(doc, p, e.value);
            } else {
                add_missing(doc, path, e.key, e.value);
            }
        }
        return;
    }

    if (is_inline_table(*u)) {
        if (n.is_table()) {
            // A key the inline table holds gets the new value whole, in place;
            // a new key is appended; the user's other keys stay.
            for (const auto& e : n.table) {
                if (!is_inline_table(n) && !is_value(e.value)) continue;
                const toml::Path p = child(path, e.key);
                if (const Value* existing = doc.find(p)) {
                    // A value that did not change keeps the user's text.
                    if (!same_value(*existing, e.value)) (void)doc.set_value(p, e.value);
                } else {
                    (void)doc.insert(path, e.key, e.value);
                }
            }
            return;
        }
        if (is_plain_value(n)) {
            apply_value(doc, path, *u, n);
            return;
        }
        replace_item(doc, path, n);
        return;
    }

    if (is_plain_value(*u) && is_value(n)) {
        apply_value(doc, path, *u, n);
        return;
    }
    replace_item(doc, path, n);
}

}  // namespace detail

void Config::save() {
    const detail::Location loc = detail::config_location();
    const fs::path& path = loc.path;
    (void)detail::ensure_folder(loc);
    // Read, merge and write as one step against other saving processes.
    const detail::SaveLock lock;
    if (!lock) {
        // Neither file is written unlocked: another save could be halfway through either.
        if (auto history_saved = save_history(); !history_saved) log_error(history_saved.error());
        log_error("Error writing {}: {}; the file is left as it is", detail::quote_path(path),
                  lock.refusal());
        return;
    }

    auto save_history_logged = [&]() {
        auto r = save_history();
        if (!r) log_error(r.error());
        return r.has_value();
    };

    std::string text;
    if (auto read = detail::read_text(loc)) {
        text = std::move(*read);
    } else if (!read.error().not_found) {
        log_error("Error reading {}: {}", detail::quote_path(path), read.error().message);
        save_history_logged();
        return;
    }

    // A file named with --config that does not read as a configuration was
    // loaded as the defaults; merging those into it would overwrite the
    // user's settings, so it is left as it is.
    if (loc.user_named) {
        if (auto readable = from_toml_str(text); !readable) {
            log_error("Error parsing {}: {}", detail::quote_path(path), readable.error().message);
            save_history_logged();
            return;
        }
    }

    auto parsed = toml::parse(text);
    toml::Document doc;
    if (parsed) {
        doc = std::move(*parsed);
    } else {
        if (!backup_broken_file(path, "config")) {
            save_history_logged();
            return;
        }
        log_warn("Repairing corrupted config using template foundation...");
        if (auto base = toml::parse(default_config_toml())) doc = std::move(*base);
    }

    // The launcher command on disk wins over the one loaded earlier, so an
    // edit made while the daemon runs survives its saves.
    Config working = clone();
    if (auto on_disk = parse_menu_command_from_str(text)) working.system.menu_command = std::move(*on_disk);

    auto fresh = detail::to_toml(working);
    if (!fresh) return;
    detail::in_template_order(*fresh);
    detail::update_toml_item(doc, {}, *fresh);

    // Once history.toml holds the list, the older copy in the configuration
    // goes; if the history could not be written it stays as the fallback.
    const bool history_saved = save_history_logged();
    if (history_saved) {
        const Value* h = doc.root().find("history");
        if (h != nullptr && h->is_table() && h->style != toml::TableStyle::Inline &&
            h->find("colors") != nullptr) {
            (void)doc.remove({"history", "colors"});
        }
    }

    const std::string& out = doc.print();
    if (!from_toml_str(out)) {
        log_error("save() produced unparseable TOML — skipping write to prevent corruption");
        log_error("--- broken output ---\n{}\n--- end ---", out);
        return;
    }
    if (auto written = detail::write_text(loc, out); written) {
        log_step("Config", "Saved changes: {}", detail::quote_path(path));
    } else {
        log_error("Error writing {}: {}", detail::quote_path(path), written.error());
    }
}

}  // namespace zolt::core::config
