/*
 * Turns the program's arguments into one command with its options, and converts screen points
 * between text, logical and per-monitor physical form. parse_args first collects all options in
 * local variables, then parses the coordinate texts, checks that at most one mode was chosen and
 * builds the command. Each coordinate text goes through parse_pixel_coords, which splits off a
 * monitor index, and parse_xy_pair, which reads the two numbers. Bad input comes back as an error
 * Result and nothing is printed. render_coord works in the other direction, for output, and falls
 * back to the input with a warning on standard error.
 */
#include "cli.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "core/capture/capture.hpp"
#include "core/terminal.hpp"
#include "platform/arg_lexer.hpp"
#include "platform/num.hpp"
#include "platform/unicode.hpp"

namespace zolt::cli {
namespace {

// A byte that is not UTF-8 is no white space, whatever it would mean in Latin-1.
bool is_unicode_ws(platform::Utf8Char ch) {
    if (!ch.valid) return false;
    switch (ch.code_point) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            // The range ends at U+200A, so the zero width space U+200B counts as ordinary text.
            return ch.code_point >= 0x2000 && ch.code_point <= 0x200A;
    }
}

// Splits into maximal runs of characters that are not white space.
std::vector<std::string_view> split_ws(std::string_view s) {
    std::vector<std::string_view> out;
    // npos means that no run is open; otherwise this is the offset where the current run began.
    // The returned views point into s, so its text must outlive them.
    size_t start = std::string_view::npos;
    for (size_t i = 0; i < s.size();) {
        const platform::Utf8Char ch = platform::decode_utf8(s, i);
        if (is_unicode_ws(ch)) {
            if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = i;
        }
        // Steps by whole characters, so a multi-byte space is never cut. The loop relies on
        // decode_utf8 reporting a length of at least 1, for invalid bytes too.
        i += ch.length;
    }
    if (start != std::string_view::npos) out.push_back(s.substr(start));
    return out;
}

// An optional "+" (and "-" when is_signed) followed by one or more ASCII digits, nothing else.
template <class T>
std::optional<T> parse_int(std::string_view s, bool allow_minus) {
    std::string_view digits = s;
    bool negative = false;
    // Takes off one sign at most. A second sign, or a minus where none is allowed, stays in digits
    // and fails the digit check below.
    if (!digits.empty() && (digits[0] == '+' || (allow_minus && digits[0] == '-'))) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    // Catches the empty text and a lone sign.
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // Parse with the sign so the most negative value still fits.
    std::string text = negative ? "-" + std::string(digits) : std::string(digits);
    // std::from_chars accepts no leading plus, which is why it was stripped. It also reports
    // overflow: for int32_t, "-2147483648" is read but "2147483648" gives nullopt.
    T v{};
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return v;
}

}  // namespace

std::string_view trim_unicode_ws(std::string_view s) {
    // The result is a view into s. If s is all white space, the first loop moves begin up to end,
    // the second does not run and the view is empty.
    size_t begin = 0, end = s.size();
    while (begin < end) {
        const platform::Utf8Char ch = platform::decode_utf8(s, begin);
        if (!is_unicode_ws(ch)) break;
        begin += ch.length;
    }
    while (end > begin) {
        // Step back to the start of the last character.
        size_t k = end - 1;
        while (k > begin && platform::is_continuation_byte(static_cast<unsigned char>(s[k]))) --k;
        const platform::Utf8Char ch = platform::decode_utf8(s, k);
        // The length check stops at malformed text. In "x", space, stray byte 0x80, the step back
        // lands on the space, whose length of 1 does not reach end, so both bytes are kept.
        if (!is_unicode_ws(ch) || k + ch.length != end) break;
        end = k;
    }
    return s.substr(begin, end - begin);
}

std::string PixelCoord::as_input_string() const {
    struct V {
        std::string operator()(const Logical& c) const { return fmt::format("{},{}", c.x, c.y); }
        std::string operator()(const Physical& c) const {
            return fmt::format("{}:{},{}", c.monitor, c.x, c.y);
        }
        // For display only: parse_pixel_coords accepts nothing but a number before the colon.
        std::string operator()(const UnindexedPhysical& c) const { return fmt::format("?:{},{}", c.x, c.y); }
    };
    return std::visit(V{}, value);
}

Result<std::pair<int32_t, int32_t>> parse_xy_pair(std::string_view text) {
    std::vector<std::string_view> pieces;
    // One comma makes commas the only separators, so "1 2,3" fails on the piece "1 2". Empty
    // pieces are kept, so "1,,2" has three and is rejected. Without a comma, "100 200" is split at
    // the white space.
    if (text.find(',') != std::string_view::npos) {
        size_t start = 0;
        for (;;) {
            size_t comma = text.find(',', start);
            // For the last piece comma is npos; the count is then larger than what is left, and
            // substr cuts it to the end of the text.
            pieces.push_back(trim_unicode_ws(text.substr(start, comma - start)));
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
    } else {
        pieces = split_ws(text);
    }
    if (pieces.size() != 2) return fail("expected X,Y coordinates (e.g. 100,200)");
    auto x = parse_int<int32_t>(pieces[0], true);
    if (!x) return fail("invalid X coordinate: '{}'", platform::escape_controls(pieces[0]));
    auto y = parse_int<int32_t>(pieces[1], true);
    if (!y) return fail("invalid Y coordinate: '{}'", platform::escape_controls(pieces[1]));
    return std::pair{*x, *y};
}

Result<PixelCoord> parse_pixel_coords(std::string_view text, bool physical) {
    // An index before the first colon settles the form, so "1:10,20" is physical whatever the flag
    // says. The physical flag matters only for texts without a colon.
    if (auto colon = text.find(':'); colon != std::string_view::npos) {
        std::string_view head = text.substr(0, colon);
        auto monitor = parse_int<size_t>(trim_unicode_ws(head), false);
        if (!monitor)
            return fail("expected non-negative monitor index before ':' (got '{}')",
                        platform::escape_controls(head));
        auto xy = parse_xy_pair(text.substr(colon + 1));
        if (!xy) return std::unexpected(xy.error());
        return PixelCoord{PixelCoord::Physical{*monitor, xy->first, xy->second}};
    }
    auto xy = parse_xy_pair(text);
    if (!xy) return std::unexpected(xy.error());
    // No monitor is known at this point, so the point keeps that gap in its type instead of
    // assuming monitor 0.
    if (physical) return PixelCoord{PixelCoord::UnindexedPhysical{xy->first, xy->second}};
    return PixelCoord{PixelCoord::Logical{xy->first, xy->second}};
}

Result<ParsedArgs> parse_args(std::vector<std::string> args) {
    using platform::ArgLexer;
    ArgLexer lex(std::move(args));

    bool pick = false, stdin_mode = false, history = false, monitors = false;
    bool realtime = false, with_coords = false, physical = false;
    RelayFlags relays;
    std::optional<std::string> format;
    std::optional<size_t> float_precision, count;
    std::optional<uint32_t> average;
    std::vector<std::string> coord_texts;
    bool pixels_given = false;
    // Daemon stays the command unless a mode is found below.
    ParsedArgs out{command::Daemon{}};

    for (;;) {
        auto item = lex.next();
        // Two layers: the outer Result carries a lexer error, while an empty optional inside it
        // means the arguments are used up.
        if (!item) return std::unexpected(item.error());
        if (!*item) break;
        const ArgLexer::Arg& arg = **item;
        if (arg.kind == ArgLexer::Kind::Positional)
            return fail("unexpected argument {}", platform::debug_quote(arg.text));
        const bool s = arg.kind == ArgLexer::Kind::Short;
        const std::string& n = arg.text;
        // Matches the current argument against one option's names. A shortname of 0 means there is
        // no short form, and an empty list means there is no long one, as for -n.
        auto is = [&](char shortname, std::initializer_list<std::string_view> longs) {
            if (s) return shortname != 0 && n.size() == 1 && n[0] == shortname;
            for (auto l : longs)
                if (n == l) return true;
            return false;
        };
        // Called only after an option has matched, since it takes the value from the lexer.
        auto take = [&]() { return lex.value(); };

        // Returns at once, so later arguments are not checked: "-h --bogus" shows the help, while
        // "--bogus -h" is an error.
        if (is('h', {"help"})) {
            out.command = command::Help{};
            return out;
        }
        if (is('V', {"version"})) {
            out.command = command::Version{};
            return out;
        }
        if (is(0, {"pick"}))
            pick = true;
        else if (is(0, {"pixel"})) {
            auto v = take();
            if (!v) return std::unexpected(v.error());
            coord_texts.push_back(std::move(*v));
        } else if (is(0, {"pixels"})) {
            auto v = take();
            if (!v) return std::unexpected(v.error());
            pixels_given = true;
            // Views the string in v, which lives until the branch ends; the pieces are copied into
            // coord_texts. Empty pieces are skipped, so "10,20;;30,40;" gives two points.
            std::string_view rest = *v;
            for (;;) {
                size_t semi = rest.find(';');
                auto piece = trim_unicode_ws(rest.substr(0, semi));
                if (!piece.empty()) coord_texts.emplace_back(piece);
                if (semi == std::string_view::npos) break;
                rest.remove_prefix(semi + 1);
            }
        } else if (is(0, {"stdin"}))
            stdin_mode = true;
        else if (is(0, {"history"}))
            history = true;
        else if (is(0, {"monitors"}))
            monitors = true;
        else if (is('f', {"format"})) {
            auto v = take();
            if (!v) return std::unexpected(v.error());
            format = std::move(*v);
        } else if (is('p', {"float-precision"})) {
            auto v = take();
            if (!v) return std::unexpected(v.error());
            auto p = parse_int<uint64_t>(*v, false);
            if (!p)
                return fail("--float-precision expects a non-negative integer (got '{}')",
                            platform::escape_controls(*v));
            float_precision = static_cast<size_t>(*p);
        } else if (is(0, {"avg", "average"})) {
            auto v = take();
            if (!v) return std::unexpected(v.error());
            auto a = parse_int<uint32_t>(*v, false);
            if (!a)
                return fail("--average expects a positive integer ≥ 1 (got '{}')",
                            platform::escape_controls(*v));
            // Zero parses as a valid number, so it needs its own check.
            if (*a == 0) return fail("--average must be ≥ 1 (got 0)");
            average = *a;
        } else if (is('n', {})) {
            auto v = take();
            if (!v) return std::unexpected(v.error());
            auto c = parse_int<uint64_t>(*v, false);
            if (!c)
                return fail("-n expects a non-negative integer (got '{}')", platform::escape_controls(*v));
            count = static_cast<size_t>(*c);
        } else if (is('c', {"clipboard"}))
            relays.clipboard = true;
        else if (is(0, {"write-history"}))
            relays.write_history = true;
        else if (is('s', {"swatch"}))
            relays.swatch = true;
        else if (is(0, {"no-stdout"}))
            relays.stdout_ = false;
        else if (is(0, {"stdout"}))
            relays.stdout_ = true;
        else if (is('q', {"quiet"})) {
            // Verbose wins over quiet in either order: "-v -q" stays verbose and "-q -v" becomes
            // verbose. Standard output is turned off in both cases, until a later --stdout turns
            // it on again.
            relays.stdout_ = false;
            if (out.verbosity != VerbosityChoice::Verbose) out.verbosity = VerbosityChoice::Quiet;
        } else if (is('v', {"verbose"}))
            out.verbosity = VerbosityChoice::Verbose;
        else if (is(0, {"rt", "realtime"}))
            realtime = true;
        else if (is(0, {"with-coords", "coords"}))
            with_coords = true;
        else if (is(0, {"ph", "phys", "physical"}))
            physical = true;
        else if (is(0, {"config"})) {
            auto v = take();
            if (!v) return std::unexpected(v.error());
            out.config_path = std::move(*v);
        } else {
            return fail("invalid option '{}'", arg.display());
        }
    }

    // "--pixels" with nothing but separators (an empty shell variable) asked
    // for a probe all the same; it must not fall through to the daemon.
    if (pixels_given && coord_texts.empty()) return fail("expected X,Y coordinates (e.g. 100,200)");

    std::vector<PixelCoord> coords;
    coords.reserve(coord_texts.size());
    // Parsed only now, after the whole command line was read, so --physical also applies to points
    // given before it.
    for (const auto& t : coord_texts) {
        auto c = parse_pixel_coords(t, physical);
        if (!c) return std::unexpected(c.error());
        coords.push_back(*c);
    }

    // Counts modes, not options: several --pixel and --pixels together are one mode.
    int modes = int(monitors) + int(history) + int(pick) + int(stdin_mode) + int(!coords.empty());
    if (modes > 1)
        return fail("--pick, --stdin, --history, --monitors and --pixel/--pixels are mutually exclusive");

    if (monitors) {
        out.command = command::Monitors{relays};
    } else if (history) {
        // --write-history is accepted with --history but dropped, so that listing the history does
        // not add to it.
        RelayFlags r = relays;
        r.write_history = false;
        out.command = command::History{format, float_precision, count, r};
    } else if (pick) {
        out.command =
            command::Pick{PickRequest{float_precision, format, average, relays, with_coords, physical}};
    } else if (stdin_mode) {
        out.command =
            command::Stdin{float_precision, format, average, relays, realtime, with_coords, physical};
    } else if (!coords.empty()) {
        out.command = command::Pixels{float_precision, format, average, relays, std::move(coords), physical};
    }
    // Without a mode this is the Daemon command. Only the config path and the verbosity go with
    // it; the other options were checked but have no place in it.
    return out;
}

PixelCoord render_coord(const std::vector<core::capture::MonitorTile>& tiles, const PixelCoord& coord,
                        bool physical) {
    if (physical) {
        // Points that are already physical, with or without a monitor index, skip the conversion
        // and are returned as they came.
        if (const auto* l = std::get_if<PixelCoord::Logical>(&coord.value)) {
            for (size_t i = 0; i < tiles.size(); ++i) {
                const auto& t = tiles[i];
                if (!t.contains_logical(l->x, l->y)) continue;
                // With a tile at x = 1920 and scale 1.5, logical 2020 becomes (2020 - 1920) * 1.5
                // = 150 on that monitor. Converting to double before subtracting avoids int32_t
                // overflow.
                double dx = (double(l->x) - double(t.x)) * t.scale;
                double dy = (double(l->y) - double(t.y)) * t.scale;
                return PixelCoord{
                    PixelCoord::Physical{i, num::round_sat<int32_t>(dx), num::round_sat<int32_t>(dy)}};
            }
            core::terminal::write_stderr(fmt::format(
                "warning: cannot convert logical {},{} to physical (off-canvas?); emitting input form\n",
                l->x, l->y));
        }
        return coord;
    }
    // An unindexed physical point does not match here: without a monitor there is no origin or
    // scale to convert with, so it is returned unchanged and without a warning.
    if (const auto* p = std::get_if<PixelCoord::Physical>(&coord.value)) {
        if (p->monitor < tiles.size()) {
            const auto& t = tiles[p->monitor];
            // The reverse of the case above: 150 / 1.5 = 100, plus the origin 1920, gives 2020.
            // Only the offset inside the monitor is scaled, and it is rounded before the origin is
            // added.
            double lx = double(t.x) + std::round(double(p->x) / t.scale);
            double ly = double(t.y) + std::round(double(p->y) / t.scale);
            return PixelCoord{PixelCoord::Logical{num::sat_cast<int32_t>(lx), num::sat_cast<int32_t>(ly)}};
        }
        core::terminal::write_stderr(
            fmt::format("warning: cannot convert physical {}:{},{} to logical (bad monitor index?); emitting "
                        "input form\n",
                        p->monitor, p->x, p->y));
    }
    return coord;
}

}  // namespace zolt::cli
