/*
 * Turns sampled colors into text, sends it to the chosen relays and settles the exit code.
 * emit_pixel handles one color, while finish_pick goes through a whole pick with a format resolved
 * beforehand or on the spot. Both add history entries to the config in memory, and end_of_run
 * writes them to disk. A failed write to standard output is remembered in one variable shared by
 * the process, which flush_std tests and exit_process turns into a message and a nonzero code.
 */
#include "probe_output.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/clipboard/clipboard.hpp"
#include "core/formats.hpp"
#include "core/terminal.hpp"
#include "platform/unicode.hpp"

namespace zolt::probe {
namespace cfg = core::config;
using core::terminal::write_stderr;

namespace {

// Set when a write to standard output failed; reported once at the end.
int g_stdout_errno = 0;

// Saves only history.toml: a history relay must never rewrite the user's settings.
// Returns false (after printing why) when the save failed.
bool save_history_only(cfg::Config& config) {
    auto saved = config.save_history();
    if (!saved) {
        write_stderr(
            fmt::format("error: cannot save history: {}\n", platform::escape_controls(saved.error())));
        return false;
    }
    return true;
}

// No newline follows the last value: "a" and "b" give "a\nb", and a single value stays as it is.
std::string join_lines(const std::vector<std::string>& values) {
    std::string text;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) text += '\n';
        text += values[i];
    }
    return text;
}

}  // namespace

std::string swatch(uint8_t r, uint8_t g, uint8_t b) {
    return fmt::format("\x1b[38;2;{};{};{}m\u2588\u2588\x1b[0m", r, g, b);
}

std::string hex_text(uint8_t r, uint8_t g, uint8_t b) { return fmt::format("#{:02X}{:02X}{:02X}", r, g, b); }

void write_stdout(std::string_view text) {
    if (text.empty()) return;
    // The first failure is kept, so a later one cannot hide its cause. EIO stands in when errno is
    // 0, because 0 here means no failure.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() && g_stdout_errno == 0)
        g_stdout_errno = errno ? errno : EIO;
}

bool flush_std() {
    // Text that fwrite accepted may still fail here. The error is never cleared, so after one
    // failure each later call returns false too.
    if (std::fflush(stdout) != 0 && g_stdout_errno == 0) g_stdout_errno = errno ? errno : EIO;
    std::fflush(stderr);
    return g_stdout_errno == 0;
}

void exit_process(int code) {
    // _exit does not write out stdio buffers, so they are flushed before it.
    if (!flush_std()) {
        write_stderr(
            fmt::format("error: cannot write to standard output: {}\n", std::strerror(g_stdout_errno)));
        // A code that already reports something, such as 130 for a cancelled pick, is kept.
        if (code == 0) code = 1;
    }
    ::_exit(code);
}

Result<ResolvedFormat> resolve_format(const cfg::Config& config, std::string_view name) {
    const auto& t = config.templates;
    const std::string* text = t.copy.entries.find(name);
    if (!text) {
        std::string keys;
        for (const auto& [k, v] : t.copy.entries) {
            if (!keys.empty()) keys += ", ";
            keys += k;
        }
        return fail("unknown format '{}'. Available: {}", platform::escape_controls(name),
                    platform::escape_controls(keys));
    }
    ResolvedFormat r;
    r.template_ = core::formats::Template::compile(*text);
    if (const cfg::FormatMeta* meta = t.meta.find(name); meta && meta->precision)
        r.precision = *meta->precision;
    // The format's own precision wins: with 2 in its meta and 4 in the templates, both fields
    // become 2. Without one, precision stays empty and float_precision is 4.
    r.float_precision = r.precision ? *r.precision : t.float_precision;
    return r;
}

Result<ResolvedFormat> resolve_pick_format(const cfg::Config& config, const cli::PickRequest& request) {
    // A configured format that does not exist falls back as the start-up warning
    // said it would; only a name given on the command line is an error.
    const std::string_view name =
        request.format ? std::string_view(*request.format) : config.templates.resolved_selected_key();
    // The request replaces float_precision alone; a precision from the format's meta still reaches
    // render beside it.
    auto format = resolve_format(config, name);
    if (format && request.float_precision) format->float_precision = *request.float_precision;
    return format;
}

std::string emit_pixel(const cli::PixelCoord& coord, uint32_t color, const ResolvedFormat& format,
                       const cli::RelayFlags& relays, cfg::Config& config, bool with_coords) {
    // Each cast keeps the low eight bits: for 0x00336699, the shift by 16 gives 0x33, the shift by
    // 8 gives 0x3366 and so 0x66, and no shift gives 0x99.
    const auto r = static_cast<uint8_t>(color >> 16), g = static_cast<uint8_t>(color >> 8),
               b = static_cast<uint8_t>(color);
    std::string value = format.render(r, g, b);
    std::string hex = hex_text(r, g, b);
    std::string where = coord.as_input_string();
    if (relays.swatch) write_stderr(fmt::format("{} \x1b[1m{}\x1b[22m ({})\n", swatch(r, g, b), hex, where));
    if (relays.stdout_) write_stdout(with_coords ? fmt::format("{}\t{}\n", where, value) : value + "\n");
    if (relays.write_history) config.push_history(hex);
    return value;
}

// A failed clipboard copy or save makes the code 1 without stopping the later steps. A failed
// flush is not in the returned code: exit_process finds it, as the error is kept.
int end_of_run(const std::vector<std::string>& values, const cli::RelayFlags& relays, bool save,
               cfg::Config& config) {
    int code = 0;
    if (relays.clipboard && !values.empty()) {
        auto copied = core::clipboard::set_text(join_lines(values));
        if (!copied) {
            write_stderr(fmt::format("warning: clipboard relay failed: {}\n",
                                     platform::escape_controls(copied.error().message)));
            code = 1;
        }
    }
    // The values are out before a save that may wait for another writer's lock.
    (void)flush_std();
    if (save && !save_history_only(config)) code = 1;
    return code;
}

void finish_pick(cfg::Config& config, const std::vector<std::array<uint8_t, 4>>& colors,
                 const std::vector<std::pair<int32_t, int32_t>>& positions,
                 const std::vector<std::tuple<size_t, int32_t, int32_t>>& tile_points,
                 const cli::PickRequest& request) {
    if (colors.empty()) {
        write_stderr("pick cancelled\n");
        exit_process(130);
    }
    // A format set at start-up is used as it is; otherwise the config is searched now, and a name
    // it lacks ends the process with code 2.
    auto format =
        PICK_FORMAT.get() ? Result<ResolvedFormat>(*PICK_FORMAT.get()) : resolve_pick_format(config, request);
    if (!format) {
        write_stderr(fmt::format("error: {}\n", format.error().message));
        exit_process(2);
    }
    const auto& relays = request.relays;
    std::vector<std::string> values;
    for (size_t i = 0; i < colors.size(); ++i) {
        const auto [r, g, b, a] = colors[i];
        (void)a;
        std::string value = format->render(r, g, b);
        std::string hex = hex_text(r, g, b);
        std::optional<std::string> where;
        // Physical coordinates name the tile first: tile 1 at 40, 20 gives "1:40,20", otherwise
        // "40,20". Without an entry at this index `where` stays empty and the lines leave it out.
        if (request.physical) {
            if (i < tile_points.size()) {
                auto [t, x, y] = tile_points[i];
                where = fmt::format("{}:{},{}", t, x, y);
            }
        } else if (i < positions.size()) {
            where = fmt::format("{},{}", positions[i].first, positions[i].second);
        }
        if (relays.swatch)
            write_stderr(where ? fmt::format("{} \x1b[1m{}\x1b[22m ({})\n", swatch(r, g, b), hex, *where)
                               : fmt::format("{} \x1b[1m{}\x1b[22m\n", swatch(r, g, b), hex));
        if (relays.stdout_)
            write_stdout(request.with_coords && where ? fmt::format("{}\t{}\n", *where, value)
                                                      : value + "\n");
        if (relays.write_history) config.push_history(hex);
        values.push_back(std::move(value));
    }
    // The history is saved only if the loop above added to it.
    exit_process(end_of_run(values, relays, relays.write_history, config));
}

}  // namespace zolt::probe
