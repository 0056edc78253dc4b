// Reading a configuration text into a Config, the built-in defaults, and the
// operations on the [templates] section.

#include "core/config/config.hpp"

#include <fmt/format.h>

#include <array>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "core/config/config_detail.hpp"
#include "core/terminal.hpp"
#include "core/toml/toml.hpp"
#include "platform/unicode.hpp"

namespace zolt::core::config {
namespace {

using toml::Value;

// The failure that the section readers pass upwards. `at` is a borrowed pointer into the parsed
// value tree, so a ReadFail may be used only while the document it came from lives; read_config
// turns it into a text report before its document goes away.
struct ReadFail {
    const Value* at = nullptr;  // the offending value (its position and extent)
    std::string message;
};
template <class T = void>
using R = std::expected<T, ReadFail>;

// `v` must be a node of the parsed tree and never a temporary, because its address is kept in the
// failure.
std::unexpected<ReadFail> fail(const Value& v, std::string message) {
    return std::unexpected(ReadFail{&v, std::move(message)});
}
std::unexpected<ReadFail> invalid_type(const Value& v, std::string_view expected) {
    return fail(v, fmt::format("invalid type: {}, expected {}", v.describe(), expected));
}
// Ties an error of the toml readers, taken here for its message alone, to the value it concerns,
// so that the report can point at it.
std::unexpected<ReadFail> lift(const Value& v, toml::ReadError e) { return fail(v, std::move(e.message)); }

// Width of the "^" marks under a value: its written form on its first line.
std::size_t mark_width(const Value& v) {
    std::string_view raw = v.raw;
    // Without a newline find gives npos, and substr then keeps the whole text.
    raw = raw.substr(0, raw.find('\n'));
    const std::size_t chars = platform::count_chars(raw);
    // An empty written form still gets one mark, so the report always points at something.
    return chars == 0 ? 1 : chars;
}

// ---- scalar field readers

R<bool> get_bool(const Value& v) {
    auto r = toml::read_bool(v);
    if (!r) return lift(v, r.error());
    return *r;
}

template <class T>
R<T> read_int(const Value& v, std::string_view expected) {
    auto r = toml::read_integer(v, expected);
    if (!r) return lift(v, r.error());
    // std::cmp_less and std::cmp_greater compare the mathematical values whatever the signedness.
    // A plain `<` could turn -1 into a huge unsigned number and let it through as a uint32_t; here
    // -1 is below 0 and 4294967296 is above 4294967295, so both are refused.
    if (std::cmp_less(*r, std::numeric_limits<T>::min()) ||
        std::cmp_greater(*r, std::numeric_limits<T>::max())) {
        return fail(v, fmt::format("invalid value: {}, expected {}", v.describe(), expected));
    }
    // The range check above makes this cast lossless.
    return static_cast<T>(*r);
}

// A precision: any non-negative integer, kept as written so that a save
// gives it back; rendering limits the places it writes.
R<std::size_t> read_precision(const Value& v) { return read_int<std::size_t>(v, "usize"); }

R<float> read_f32(const Value& v) {
    auto r = toml::read_float(v, "f32");
    if (!r) return lift(v, r.error());
    double d = *r;
    // Out of the float range the nearest value is an infinity; converting
    // directly would be undefined.
    if (std::isfinite(d) && std::fabs(d) > static_cast<double>(FLT_MAX)) {
        return std::copysign(std::numeric_limits<float>::infinity(), static_cast<float>(d > 0 ? 1 : -1));
    }
    // NaN and infinities skip the branch above and keep their kind through the cast; finite values
    // are rounded to float precision.
    return static_cast<float>(d);
}

R<double> read_f64(const Value& v) {
    auto r = toml::read_float(v, "f64");
    if (!r) return lift(v, r.error());
    return *r;
}

R<std::string> get_string(const Value& v) {
    auto r = toml::read_string(v);
    if (!r) return lift(v, r.error());
    return std::move(*r);
}

R<std::vector<std::string>> read_strings(const Value& v) {
    auto r = toml::read_string_array(v);
    if (!r) {
        // The engine names the element at fault by position only; find it so
        // the report marks that element.
        if (v.is_array()) {
            for (const auto& e : v.array) {
                // Stops at the first element that is not a string, so with several wrong elements
                // only the first is reported.
                if (e.type != toml::Type::String) return invalid_type(e, "a string");
            }
        }
        // Reached when the value is not an array at all, or when no single element could be
        // blamed; the mark then covers the whole value.
        return fail(v, std::move(r.error().message));
    }
    return std::move(*r);
}

R<uint32_t> read_color(const Value& v) {
    auto text = get_string(v);
    if (!text) return std::unexpected(text.error());
    auto c = hex_color::parse(*text);
    // A bad digit or an oversized number is blamed on the whole string value, as parse gives no
    // position inside the text.
    if (!c) return fail(v, c.error());
    return *c;
}

// Named choices: the exact text, or a table holding one key (the choice) whose
// value is an empty table or an empty array.
template <class E, std::size_t N>
R<E> read_choice(const Value& v, const std::array<std::pair<std::string_view, E>, N>& choices) {
    // A view of the string or key held by the tree, which outlives this call; nothing is copied
    // for the lookup.
    std::string_view name;
    if (v.type == toml::Type::String) {
        name = v.string;
    } else if (v.is_table()) {
        if (v.table.size() != 1) {
            return fail(v, fmt::format("wanted exactly 1 element, found {} elements", v.table.size()));
        }
        const Value& unit = v.table.front().value;
        // The key alone carries the choice, so `{ mono = {} }` and `{ mono = [] }` both mean
        // "mono", while `{ mono = 1 }` is refused with the mark on the 1.
        if (!((unit.is_table() && unit.table.empty()) || (unit.is_array() && unit.array.empty()))) {
            return fail(unit, fmt::format("invalid type: {}, expected unit variant", unit.describe()));
        }
        name = v.table.front().key;
    } else {
        return fail(v, "wanted string or table");
    }
    // The comparison is exact, so case matters: "Mono" is not "mono" and ends in the error below.
    for (const auto& [text, value] : choices) {
        if (text == name) return value;
    }
    // Builds the list in table order; for the cursor choices it reads: one of `crosshair`,
    // `default`, `none`.
    std::string expected = "one of ";
    for (std::size_t i = 0; i < N; ++i) {
        expected += fmt::format("{}`{}`", i == 0 ? "" : ", ", choices[i].first);
    }
    return fail(v, fmt::format("unknown variant `{}`, expected {}", name, expected));
}

// Used in both directions: read_choice goes from text to value and to_string from value to text. A
// new enumerator needs a row here, or it cannot be read and to_string gives its fallback text.
constexpr std::array<std::pair<std::string_view, TrayIcon>, 5> TRAY_ICONS{{
    {"color", TrayIcon::FullColor},
    {"mono", TrayIcon::Mono},
    {"mono-white", TrayIcon::MonoWhite},
    {"mono-black", TrayIcon::MonoBlack},
    {"none", TrayIcon::None},
}};
constexpr std::array<std::pair<std::string_view, CursorStyle>, 3> CURSORS{{
    {"crosshair", CursorStyle::Crosshair},
    {"default", CursorStyle::Default},
    {"none", CursorStyle::None},
}};

// ---- sections

// One field of a section: its key, how to read it, and how to fill it when the
// key is missing. `fill` gets the built-in section, or nullptr while the
// built-in configuration itself is being read; it returns false when the
// default it needs is not available then.
template <class S>
struct FieldSpec {
    std::string_view name;
    R<> (*read)(S&, const Value&);
    bool (*fill)(S&, const S*);
};

// Builds the FieldSpec for a plain member. The key is the member's own name turned into text, so
// renaming a member also renames its key in the file. The lambdas must capture nothing, since
// FieldSpec stores them as bare function pointers. A field built this way has no default of its
// own: with a null built-in section its fill returns false, and read_section reports the key as
// missing.
#define ZOLT_FIELD(S, field, reader)                           \
    FieldSpec<S> {                                             \
#field,                                                      \
            [](S& s, const Value& v) -> R<> {                        \
                auto r = reader(v);                                  \
                if (!r) return std::unexpected(std::move(r.error())); \
                s.field = std::move(*r);                             \
                return {};                                           \
            },                                                       \
            [](S& s, const S* d) {                                   \
                if (d == nullptr) return false;                      \
                s.field = d->field;                                  \
                return true;                                         \
            } \
    }

// These wrappers fix the type and the expected text, because ZOLT_FIELD calls its reader with the
// value as sole argument.
R<uint32_t> read_u32(const Value& v) { return read_int<uint32_t>(v, "u32"); }
R<int32_t> read_i32(const Value& v) { return read_int<int32_t>(v, "i32"); }
R<uint64_t> read_u64(const Value& v) { return read_int<uint64_t>(v, "u64"); }
R<std::size_t> read_usize(const Value& v) { return read_int<std::size_t>(v, "usize"); }

// The order of rows in this and the other field tables is part of the file format: a section
// written as an array is read by position, so `magnifier = [15, 1]` sets aperture to 15 and
// aim_size to 1. Reordering rows, or inserting one before the end, changes what such arrays mean.
const std::array MAGNIFIER_FIELDS{
    ZOLT_FIELD(MagnifierConfig, aperture, read_u32), ZOLT_FIELD(MagnifierConfig, aim_size, read_u32),
    ZOLT_FIELD(MagnifierConfig, size, read_u32),     ZOLT_FIELD(MagnifierConfig, offset_x, read_i32),
    ZOLT_FIELD(MagnifierConfig, offset_y, read_i32), ZOLT_FIELD(MagnifierConfig, jump_threshold, read_i32),
    ZOLT_FIELD(MagnifierConfig, show_aim, get_bool),
};
const std::array COLORS_FIELDS{
    ZOLT_FIELD(ColorsConfig, frame, read_color),      ZOLT_FIELD(ColorsConfig, aim, read_color),
    ZOLT_FIELD(ColorsConfig, background, read_color), ZOLT_FIELD(ColorsConfig, foreground, read_color),
    ZOLT_FIELD(ColorsConfig, grid, read_color),
};
const std::array HUD_FIELDS{
    ZOLT_FIELD(HudConfig, show, get_bool),
    ZOLT_FIELD(HudConfig, heavy_glitch_chance, read_u32),
    ZOLT_FIELD(HudConfig, light_glitch_chance, read_u32),
    ZOLT_FIELD(HudConfig, chromatic_chance, read_u32),
    ZOLT_FIELD(HudConfig, scanlines_intensity, read_f32),
    ZOLT_FIELD(HudConfig, opacity, read_f32),
};
const std::array FONT_FIELDS{
    ZOLT_FIELD(FontConfig, family, get_string),        ZOLT_FIELD(FontConfig, size, read_f32),
    ZOLT_FIELD(FontConfig, dim_zeros, read_f32),       ZOLT_FIELD(FontConfig, padding_left, get_string),
    ZOLT_FIELD(FontConfig, padding_right, get_string),
};
const std::array PHYSICS_FIELDS{
    ZOLT_FIELD(PhysicsConfig, blur_radius, read_i32), ZOLT_FIELD(PhysicsConfig, glass_opacity, read_f32),
    ZOLT_FIELD(PhysicsConfig, stiffness, read_f64),   ZOLT_FIELD(PhysicsConfig, damping, read_f64),
    ZOLT_FIELD(PhysicsConfig, pop_effect, read_f64),  ZOLT_FIELD(PhysicsConfig, blink_effect, get_string),
};
const std::array PICK_FIELDS{
    ZOLT_FIELD(PickConfig, enabled, get_bool),
    ZOLT_FIELD(PickConfig, clipboard, get_bool),
    ZOLT_FIELD(PickConfig, write_history, get_bool),
};

R<TrayIcon> read_tray_icon(const Value& v) { return read_choice(v, TRAY_ICONS); }
R<CursorStyle> read_cursor(const Value& v) { return read_choice(v, CURSORS); }
// Wraps the list so that a written but empty list stays distinct from an absent key: the first
// gives a present optional holding no elements, the second an empty optional.
R<std::optional<std::vector<std::string>>> read_menu_command(const Value& v) {
    auto r = read_strings(v);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<std::vector<std::string>>(std::move(*r));
}

// tray_icon, cursor and menu_command are spelled out because their fill ignores the built-in
// section and always succeeds. They may therefore be missing even from the built-in template,
// while the ZOLT_FIELD rows must be present there.
const std::array SYSTEM_FIELDS{
    FieldSpec<SystemConfig>{"tray_icon",
                            [](SystemConfig& s, const Value& v) -> R<> {
                                auto r = read_tray_icon(v);
                                if (!r) return std::unexpected(std::move(r.error()));
                                s.tray_icon = *r;
                                return {};
                            },
                            // The first choice, which is also the template's value.
                            [](SystemConfig& s, const SystemConfig*) {
                                s.tray_icon = TrayIcon::FullColor;
                                return true;
                            }},
    FieldSpec<SystemConfig>{"cursor",
                            [](SystemConfig& s, const Value& v) -> R<> {
                                auto r = read_cursor(v);
                                if (!r) return std::unexpected(std::move(r.error()));
                                s.cursor = *r;
                                return {};
                            },
                            [](SystemConfig& s, const SystemConfig*) {
                                s.cursor = CursorStyle::Crosshair;
                                return true;
                            }},
    ZOLT_FIELD(SystemConfig, auto_cancel, read_u64),
    ZOLT_FIELD(SystemConfig, hotkey, get_string),
    ZOLT_FIELD(SystemConfig, poll_interval_ms, read_u64),
    FieldSpec<SystemConfig>{"menu_command",
                            [](SystemConfig& s, const Value& v) -> R<> {
                                auto r = read_menu_command(v);
                                if (!r) return std::unexpected(std::move(r.error()));
                                s.menu_command = std::move(*r);
                                return {};
                            },
                            // Absent unless written: the template has it only as a comment.
                            [](SystemConfig& s, const SystemConfig*) {
                                s.menu_command.reset();
                                return true;
                            }},
};

// `pushed` has no row, so a key of that name is skipped like any unknown one and the list is empty
// after a read. `colors` is filled from a list in code, which works while the built-in
// configuration is still being read.
const std::array HISTORY_FIELDS{
    ZOLT_FIELD(HistoryConfig, size, read_usize),
    ZOLT_FIELD(HistoryConfig, show, read_usize),
    ZOLT_FIELD(HistoryConfig, reverse_order, get_bool),
    FieldSpec<HistoryConfig>{"colors",
                             [](HistoryConfig& s, const Value& v) -> R<> {
                                 auto r = read_strings(v);
                                 if (!r) return std::unexpected(std::move(r.error()));
                                 s.colors = std::move(*r);
                                 return {};
                             },
                             [](HistoryConfig& s, const HistoryConfig*) {
                                 s.colors = default_history_colors();
                                 return true;
                             }},
};

// [templates.copy]: every key is a format; every value a string.
R<CopyTemplatesConfig> read_copy(const Value& v) {
    // The result starts empty, so a written table replaces the built-in formats as a whole at this
    // stage; TemplatesConfig::merge_defaults is what brings the built-in ones back.
    if (!v.is_table()) return invalid_type(v, "struct CopyTemplatesConfig");
    CopyTemplatesConfig out;
    for (const auto& e : v.table) {
        auto s = get_string(e.value);
        if (!s) return std::unexpected(std::move(s.error()));
        out.entries.insert_or_assign(e.key, std::move(*s));
    }
    return out;
}

// [templates.show]: line_spacing, then display templates.
R<ShowTemplatesConfig> read_show(const Value& v) {
    if (!v.is_table()) return invalid_type(v, "struct ShowTemplatesConfig");
    ShowTemplatesConfig out;
    for (const auto& e : v.table) {
        // This key is reserved for the number and can never name a display template. When it is
        // not written, the member's initial 1.5 stays.
        if (e.key == "line_spacing") {
            auto f = read_f32(e.value);
            if (!f) return std::unexpected(std::move(f.error()));
            out.line_spacing = *f;
            continue;
        }
        auto s = get_string(e.value);
        if (!s) return std::unexpected(std::move(s.error()));
        out.entries.insert_or_assign(e.key, std::move(*s));
    }
    return out;
}

// Reads one format's label and precision, both optional, from a table by key or from an array by
// position: `["Hex", 2]` gives label "Hex" and precision 2, and `["Hex"]` leaves the precision
// absent. A bare string is refused.
R<FormatMeta> read_format_meta(const Value& v) {
    FormatMeta out;
    auto set_label = [&](const Value& x) -> R<> {
        auto s = get_string(x);
        if (!s) return std::unexpected(std::move(s.error()));
        out.label = std::move(*s);
        return {};
    };
    auto set_precision = [&](const Value& x) -> R<> {
        auto p = read_precision(x);
        if (!p) return std::unexpected(std::move(p.error()));
        out.precision = *p;
        return {};
    };
    if (v.is_table()) {
        for (const auto& e : v.table) {
            // Starts out as success, so a key that matches neither name is skipped without an
            // error.
            R<> r;
            if (e.key == "label") r = set_label(e.value);
            if (e.key == "precision") r = set_precision(e.value);
            if (!r) return std::unexpected(std::move(r.error()));
        }
        return out;
    }
    if (v.is_array()) {
        if (!v.array.empty()) {
            if (auto r = set_label(v.array[0]); !r) return std::unexpected(std::move(r.error()));
        }
        // Elements after the second are ignored.
        if (v.array.size() > 1) {
            if (auto r = set_precision(v.array[1]); !r) return std::unexpected(std::move(r.error()));
        }
        return out;
    }
    return invalid_type(v, "struct FormatMeta");
}

// Any key is accepted, whether or not a format of that name exists; the keys are not checked
// against `copy`.
R<OrderedMap<FormatMeta>> read_meta(const Value& v) {
    if (!v.is_table()) return invalid_type(v, "a map");
    OrderedMap<FormatMeta> out;
    for (const auto& e : v.table) {
        auto m = read_format_meta(e.value);
        if (!m) return std::unexpected(std::move(m.error()));
        out.insert_or_assign(e.key, std::move(*m));
    }
    return out;
}

const std::array TEMPLATES_FIELDS{
    ZOLT_FIELD(TemplatesConfig, selected, get_string),
    ZOLT_FIELD(TemplatesConfig, float_precision, read_precision),
    ZOLT_FIELD(TemplatesConfig, deck_separator, get_string),
    ZOLT_FIELD(TemplatesConfig, keys, read_strings),
    ZOLT_FIELD(TemplatesConfig, copy, read_copy),
    FieldSpec<TemplatesConfig>{"show",
                               [](TemplatesConfig& s, const Value& v) -> R<> {
                                   auto r = read_show(v);
                                   if (!r) return std::unexpected(std::move(r.error()));
                                   s.show = std::move(*r);
                                   return {};
                               },
                               [](TemplatesConfig& s, const TemplatesConfig* d) {
                                   if (d == nullptr) return false;
                                   s.show = d->show;
                                   return true;
                               }},
    FieldSpec<TemplatesConfig>{"meta",
                               [](TemplatesConfig& s, const Value& v) -> R<> {
                                   auto r = read_meta(v);
                                   if (!r) return std::unexpected(std::move(r.error()));
                                   s.meta = std::move(*r);
                                   return {};
                               },
                               // Empty; merge_defaults fills in the built-in labels.
                               [](TemplatesConfig& s, const TemplatesConfig*) {
                                   s.meta.clear();
                                   return true;
                               }},
};

#undef ZOLT_FIELD

// Reads one section given as a table (by key) or an array (by position).
// `defaults` is the built-in section, or nullptr while that is being built.
template <class S, std::size_t N>
R<S> read_section(const Value& v, std::string_view expected, const std::array<FieldSpec<S>, N>& fields,
                  const S* defaults) {
    // Value-initialised, then completed field by field: each one is either read from the text or
    // filled below, so a successful result does not depend on these starting values.
    S out{};
    // Marks the fields the text supplied. It serves both to refuse a second value for the same
    // field and to pick the fields that need a default.
    std::array<bool, N> given{};
    if (v.is_table()) {
        for (const auto& e : v.table) {
            for (std::size_t i = 0; i < N; ++i) {
                // A key that matches no row runs through the loop without effect, which is how
                // unknown keys are tolerated.
                if (fields[i].name != e.key) continue;
                if (given[i]) {
                    return fail(e.value, fmt::format("duplicate field `{}`", e.key));
                }
                if (auto r = fields[i].read(out, e.value); !r) return std::unexpected(std::move(r.error()));
                given[i] = true;
                break;
            }
        }
    } else if (v.is_array()) {
        // A shorter array leaves its trailing fields to the defaults, and elements beyond N are
        // ignored. An empty array therefore gives a section made wholly of defaults.
        for (std::size_t i = 0; i < N && i < v.array.size(); ++i) {
            if (auto r = fields[i].read(out, v.array[i]); !r) return std::unexpected(std::move(r.error()));
            given[i] = true;
        }
    } else {
        return invalid_type(v, expected);
    }
    for (std::size_t i = 0; i < N; ++i) {
        if (given[i]) continue;
        // Only a null `defaults` can make this fail, that is, while the built-in configuration is
        // being read. The mark then goes on the section as a whole, since there is no value to
        // point at.
        if (!fields[i].fill(out, defaults)) {
            return fail(v, fmt::format("missing field `{}`", fields[i].name));
        }
    }
    return out;
}

// Reads a whole text. `building` is true only while the built-in configuration
// itself is read: no default may then come from it.
Result<Config> read_config(std::string_view text, bool building) {
    // `doc` owns the values that a ReadFail points to, so it has to stay in scope until the last
    // report has been built.
    auto doc = toml::parse_located(text);
    if (!doc) return std::unexpected(Error(doc.error().report));

    const Config* d = nullptr;
    auto defaults = [&]() -> const Config* {
        // Asking DEFAULT_INSTANCE here would re-enter the initialisation of its own static, which
        // is undefined behaviour in C++.
        if (building) return nullptr;
        if (d == nullptr) d = &DEFAULT_INSTANCE();
        return d;
    };
    // Turns a pointer to a Config member into the address of that section in the built-in
    // configuration, or nullptr while that is being built. Passing `&Config::hud`, for example,
    // gives the built-in HudConfig.
    auto section = [&](auto member) {
        const Config* base = defaults();
        return base == nullptr ? nullptr : &(base->*member);
    };

    Config cfg;
    // The indices used by `take` below, the NAMES list and the switch at the end must agree: index
    // 2 is "hud" in all three. A new section needs an entry in each, and larger arrays.
    std::array<bool, 9> given{};
    R<> status;
    for (const auto& e : doc->root().table) {
        const Value& v = e.value;
        // Reads one section and stores it in `cfg` only on success. `given` is set at the same
        // point, so a section marked as given has been read completely.
        auto take = [&](std::size_t index, auto member, std::string_view expected, const auto& fields) {
            auto r = read_section(v, expected, fields, section(member));
            if (!r) return R<>(std::unexpected(std::move(r.error())));
            cfg.*member = std::move(*r);
            given[index] = true;
            return R<>();
        };
        if (e.key == "magnifier") {
            status = take(0, &Config::magnifier, "struct MagnifierConfig", MAGNIFIER_FIELDS);
        } else if (e.key == "colors") {
            status = take(1, &Config::colors, "struct ColorsConfig", COLORS_FIELDS);
        } else if (e.key == "hud") {
            status = take(2, &Config::hud, "struct HudConfig", HUD_FIELDS);
        } else if (e.key == "font") {
            status = take(3, &Config::font, "struct FontConfig", FONT_FIELDS);
        } else if (e.key == "physics") {
            status = take(4, &Config::physics, "struct PhysicsConfig", PHYSICS_FIELDS);
        } else if (e.key == "templates") {
            status = take(5, &Config::templates, "struct TemplatesConfig", TEMPLATES_FIELDS);
        } else if (e.key == "history") {
            status = take(6, &Config::history, "struct HistoryConfig", HISTORY_FIELDS);
        } else if (e.key == "pick") {
            status = take(7, &Config::pick, "struct PickConfig", PICK_FIELDS);
        } else if (e.key == "system") {
            status = take(8, &Config::system, "struct SystemConfig", SYSTEM_FIELDS);
        }
        // Checked after each entry, so the first failure in table order ends the read and no
        // partly filled Config is returned. An unknown top-level key leaves `status` at success
        // and is passed over.
        if (!status) {
            // `f` refers into `status`, and `f.at` into `doc`; both are alive while the report is
            // put together from the original text.
            const ReadFail& f = status.error();
            return std::unexpected(Error(toml::error_report(text, f.at->pos, f.message, mark_width(*f.at))));
        }
    }

    static constexpr std::array<std::string_view, 9> NAMES{"magnifier", "colors",  "hud",  "font",  "physics",
                                                           "templates", "history", "pick", "system"};
    // Fills whole sections that the text does not mention. Sections that are present but
    // incomplete were already completed by read_section.
    const Config* base = defaults();
    for (std::size_t i = 0; i < given.size(); ++i) {
        if (given[i]) continue;
        // There is no value to mark for an absent section, so this message carries no position or
        // quoted line.
        if (base == nullptr) {
            return std::unexpected(Error(fmt::format("missing field `{}`", NAMES[i])));
        }
        switch (i) {
            case 0:
                cfg.magnifier = base->magnifier;
                break;
            case 1:
                cfg.colors = base->colors;
                break;
            case 2:
                cfg.hud = base->hud;
                break;
            case 3:
                cfg.font = base->font;
                break;
            case 4:
                cfg.physics = base->physics;
                break;
            case 5:
                cfg.templates = base->templates.clone();
                break;
            case 6:
                // HistoryConfig::defaults and SystemConfig::defaults both call DEFAULT_INSTANCE.
                // That is allowed here because the check above has already returned when `base` is
                // null, so the built-in configuration is complete by now.
                cfg.history = HistoryConfig::defaults();
                break;
            case 7:
                cfg.pick = base->pick;
                break;
            case 8:
                cfg.system = SystemConfig::defaults();
                break;
            default:
                break;
        }
    }
    return cfg;
}

}  // namespace

// ---- public operations

namespace hex_color {
std::expected<uint32_t, std::string> parse(std::string_view text) {
    while (!text.empty() && text.front() == '#') text.remove_prefix(1);
    // A text of nothing but '#' ends up here as well, with the same message as an empty one.
    if (text.empty()) return std::unexpected("cannot parse integer from empty string");
    // One sign is accepted, and a second '+' fails as a digit. A minus sign is refused in the same
    // way.
    if (text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty()) return std::unexpected("invalid digit found in string");
    }
    // Held in 64 bits so that the limit can be tested after the multiplication: before each step
    // the value is at most 0xFFFFFFFF, so times 16 plus 15 still fits.
    uint64_t value = 0;
    for (char ch : text) {
        int digit = -1;
        if (ch >= '0' && ch <= '9') digit = ch - '0';
        if (ch >= 'a' && ch <= 'f') digit = ch - 'a' + 10;
        if (ch >= 'A' && ch <= 'F') digit = ch - 'A' + 10;
        if (digit < 0) return std::unexpected("invalid digit found in string");
        // Plain base 16 with no short form: "#FFF" goes 15, 255, 4095 and is not widened to
        // 0xFFFFFF.
        value = value * 16 + static_cast<uint64_t>(digit);
        // The limit is on the value and not on the digit count: "#0000000010" has ten digits and
        // gives 16, while "#100000000" is refused.
        if (value > 0xFFFFFFFFULL) return std::unexpected("number too large to fit in target type");
    }
    return static_cast<uint32_t>(value);
}
}  // namespace hex_color

const Config& DEFAULT_INSTANCE() {
    // A function-local static is built once, with other threads waiting; the
    // build reads the template with `building` set, so it never comes back
    // here for a default.
    static const Config instance = [] {
        auto r = read_config(default_config_toml(), /*building=*/true);
        if (!r) {
            terminal::write_stderr(fmt::format(
                "Failed to parse baked-in default_config.toml! Check syntax.\n{}\n", r.error().message));
            // Every other configuration takes its defaults from this one, so there is nothing to
            // fall back on. The report is written first, because abort does not return to a caller
            // that could show it.
            std::abort();
        }
        return std::move(*r);
    }();
    return instance;
}

Result<Config> Config::from_toml_str(std::string_view text) { return read_config(text, false); }

// The views returned refer to string literals and stay valid for the whole run.
std::string_view to_string(TrayIcon v) {
    for (const auto& [text, value] : TRAY_ICONS) {
        if (value == v) return text;
    }
    // Reached only by a value with no row in the table; the result is still a text that the reader
    // accepts.
    return "color";
}

std::string_view to_string(CursorStyle v) {
    for (const auto& [text, value] : CURSORS) {
        if (value == v) return text;
    }
    return "crosshair";
}

std::vector<std::string> default_keys() { return DEFAULT_INSTANCE().templates.keys; }

// Must not use DEFAULT_INSTANCE: the fill of the `colors` field calls this while the built-in
// configuration is still being read.
std::vector<std::string> default_history_colors() {
    return {"#E2B167", "#F9778F", "#BD9BF9", "#6E8CD3", "#7DCFFF", "#00F3FF", "#00FF88"};
}

HistoryConfig HistoryConfig::defaults() {
    HistoryConfig h = DEFAULT_INSTANCE().history;
    // Replaces whatever colors the template itself lists, so the result carries the list from
    // code.
    h.colors = default_history_colors();
    return h;
}

SystemConfig SystemConfig::defaults() { return DEFAULT_INSTANCE().system; }

// Only `copy` and `meta` are merged; `show`, `keys` and the other fields stay as they were read.
// This reaches DEFAULT_INSTANCE, so it must not be called while that is being built.
void TemplatesConfig::merge_defaults() {
    const TemplatesConfig& base = DEFAULT_INSTANCE().templates;

    // Starting from the built-in map is what sets the order. With built-in keys html, rgb and user
    // keys mine, rgb, the result is html, rgb with the user's text, mine.
    OrderedMap<std::string> merged_copy = base.copy.entries;
    // The texts are moved out, so `copy.entries` is left with moved-from strings until the next
    // line replaces it.
    for (auto& [key, text] : copy.entries) merged_copy.insert_or_assign(key, std::move(text));
    copy.entries = std::move(merged_copy);

    OrderedMap<FormatMeta> merged_meta = base.meta;
    // An entry is replaced as a whole and its fields are not combined: a user entry that gives
    // just a precision drops the built-in label, and label() then derives the name from the key.
    for (auto& [key, m] : meta) merged_meta.insert_or_assign(key, std::move(m));
    meta = std::move(merged_meta);
}

std::vector<std::pair<std::string, std::string>> TemplatesConfig::menu_entries() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& key : keys) {
        // A key without a clipboard template would offer a format that is not defined, so it is
        // left out silently.
        if (copy.entries.contains(key)) out.emplace_back(key, label(key));
    }
    return out;
}

std::string TemplatesConfig::label(std::string_view key) const {
    // Tests whether a label is present, not whether it has text, so a label written as "" is shown
    // as an empty name.
    if (const FormatMeta* m = meta.find(key); m != nullptr && m->label) return *m->label;
    if (key.empty()) return {};
    return platform::upper_first(key);
}

// The caller owns this string, so it survives later changes to the section, unlike the view from
// resolved_selected_key.
std::string TemplatesConfig::resolved_selected() const { return std::string(resolved_selected_key()); }

std::string_view TemplatesConfig::resolved_selected_key() const noexcept {
    if (copy.entries.contains(selected)) return selected;
    // For example, with `selected` naming no template, keys hex, rgb and a template for rgb alone,
    // hex is passed over and "rgb" is returned.
    for (const auto& key : keys) {
        if (copy.entries.contains(key)) return key;
    }
    if (!copy.entries.empty()) return copy.entries.front().first;
    // Reached only when `copy` holds no entries at all, so this key has no clipboard template
    // behind it.
    return "html";
}

MenuCommandAnswer Config::parse_menu_command_from_str(std::string_view text) {
    auto doc = toml::parse(text);
    if (!doc) return std::nullopt;
    const Value* system = doc->root().find("system");
    // The inner type is spelled out on purpose: it yields a present outer optional around an empty
    // inner one, meaning the key is absent. Returning std::nullopt would instead mean that there
    // is no usable answer. A `system` that is not a table counts as absent too.
    if (system == nullptr || !system->is_table()) return std::optional<std::vector<std::string>>();
    const Value* cmd = system->find("menu_command");
    if (cmd == nullptr) return std::optional<std::vector<std::string>>();
    // An array written with `[[...]]` headers holds tables and not texts, so it is turned down by
    // its flag as well.
    if (!cmd->is_array() || cmd->array_of_tables) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : cmd->array) {
        // One element of another type rejects the whole list, so a command is never returned with
        // an argument missing.
        if (e.type != toml::Type::String) return std::nullopt;
        out.push_back(e.string);
    }
    // An empty array arrives here with no elements and is returned as a present, empty list, which
    // callers can tell from an absent key.
    return std::optional<std::vector<std::string>>(std::move(out));
}

}  // namespace zolt::core::config
