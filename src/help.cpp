/*
 * Builds the whole help page as one string and writes it to standard output in a single call. Most
 * of it is literal text. The pieces filled in at run time are the default hotkey, the build's
 * version and links, and the config and history paths with a note when a file is absent. Small
 * helpers wrap words in terminal escapes and pad columns, and a local lambda appends each finished
 * line to the shared string. The escapes are put in unconditionally, so column widths have to be
 * worked out before colour is added.
 */
#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "build_info.hpp"
#include "cli.hpp"
#include "core/config/config.hpp"
#include "platform/arg_lexer.hpp"
#include "platform/unicode.hpp"
#include "probe_output.hpp"

namespace zolt::cli {
namespace {

// Each of these only switches a foreground colour on and has no end of its own; color() adds the
// reset, so go through it rather than joining one of these to text directly.
constexpr std::string_view GREEN = "\x1b[32m", YELLOW = "\x1b[33m", BLUE = "\x1b[34m", MAGENTA = "\x1b[35m",
                           CYAN = "\x1b[36m", GREY = "\x1b[90m", LIGHT_RED = "\x1b[91m",
                           LIGHT_YELLOW = "\x1b[93m";

// Ends with 22, which turns off bold alone and leaves a surrounding colour standing, unlike the
// full reset that color() uses.
std::string bold(std::string_view s) { return fmt::format("\x1b[1m{}\x1b[22m", s); }
// The closing 0 resets every attribute, bold included. Text that follows a coloured piece inside
// bold() would therefore lose its weight, which is why headings join bold(...) and color(...) side
// by side instead of nesting them.
std::string color(std::string_view c, std::string_view s) { return fmt::format("{}{}\x1b[0m", c, s); }
// The colour goes inside the bold, so one string carries both. The inner reset already ends the
// bold as well, and the 22 after it changes nothing.
std::string bold_color(std::string_view c, std::string_view s) { return bold(color(c, s)); }

// Pads on the right to w characters, counted as characters and not bytes. "Shift+←↑↓→" is 10
// characters but 18 bytes: at width 12 it gets two spaces, where a byte count would give none and
// shift its row. Text that is already w or longer comes back whole, never cut. Call it before
// color(), since escape sequences would count towards the width.
std::string pad(std::string_view s, size_t w) {
    std::string out(s);
    if (size_t n = platform::count_chars(s); n < w) out.append(w - n, ' ');
    return out;
}

}  // namespace

std::string help_text() {
    // Read from the built-in defaults and not from the user's settings, so the hotkey line below
    // calls it the default; a changed hotkey does not show here.
    const std::string hotkey = core::config::DEFAULT_INSTANCE().system.hotkey;
    std::string o;
    // Called without an argument it adds a blank line. The view may point into a temporary string,
    // because the text is copied into o before the calling statement ends.
    auto line = [&o](std::string_view s = {}) {
        o += s;
        o += '\n';
    };
    line(bold_color(CYAN, "Tintavo") + " " + color(GREY, build_info::VERSION));
    line(color(GREY, "Click → Color → Done. <10ms."));
    line();
    line(bold("USAGE:"));
    // The gaps in these rows are typed by hand so that each description starts after 32 visible
    // characters. The --pixels row looks two columns too wide in the source only because its
    // quotes are escaped.
    line("  zolt                          " + bold_color(GREEN, "Daemon:") + " tray icon + hotkey listener");
    line("  zolt --pick                   " + bold_color(BLUE, "Interactive:") + " click a pixel → stdout");
    line("  zolt --pixel X,Y              " + bold_color(CYAN, "Probe:") + " sample one pixel → stdout");
    line("  zolt --pixels \"X,Y;X,Y;...\"   " + bold_color(CYAN, "Probe:") +
         " batch — one capture, N samples");
    line("  zolt --stdin                  " + bold_color(CYAN, "Probe:") + " stream coords from stdin");
    line("  zolt --history                " + bold_color(CYAN, "Probe:") + " dump saved color history");
    line("  zolt --monitors               " + bold_color(CYAN, "Probe:") + " list monitor layout (TSV)");
    line("  zolt --help                   Show this help");
    line("  zolt --version                Show version");
    line();
    line(bold("MODES:"));
    line("  " + bold_color(GREEN, "Daemon (default, no flags):"));
    line("    Long-lived background process. Tray icon + global hotkey listener.");
    line("    Triggers an overlay on hotkey/tray-click for an interactive pick.");
    line();
    line("  " + bold_color(BLUE, "Interactive (--pick):"));
    line("    One-shot. Raises the overlay; click → color via relays, exit 0.");
    line("    Esc/RMB cancels → exit 130. Does NOT disturb a running tray daemon.");
    line();
    line("  " + bold_color(CYAN, "Probe (--pixel / --pixels / --stdin / --history / --monitors):"));
    line("    No daemon, no overlay. Direct: source → format → relays → exit.");
    line("    Coords are absolute LOGICAL by default — compositor space, the same");
    line("    numbers grim/slurp/hyprctl speak (virtual-screen coords on Windows).");
    line("    Opt-in PHYSICAL per-tile with `N:X,Y` syntax (N = monitor index");
    line("    from --monitors).");
    line();
    line("    --pixels:   atomic — any out-of-bounds aborts (exit 2).");
    line("    --stdin:    snapshot by default (ONE capture / N lines); --realtime/");
    line("                --rt opts into fresh capture per line.");
    line("    --history:  reads disk (no capture). -n N overrides config.history.show");
    line("                (-n 0 = all up to history.size). Chronological — newest is");
    line("                the last line.");
    line("    --monitors: lists canvas layout — `index<TAB>name<TAB>WxH<TAB>X,Y<TAB>scale`");
    line("                (absolute logical dims/position — plugs straight into --pixel).");
    line("                A `# coords:` header names the space. Diagnostic primitive.");
    line();
    line(bold("OPTIONS:") + color(GREY, "  (compose across modes; default = stdout only)"));
    // Views of string literals, built on the first call and kept. Every entry needs at least one
    // description, since the loop below reads desc[0] unchecked; further ones become continuation
    // lines.
    static const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> options = {
        {"-f, --format <NAME>",
         {"any name from [templates.copy] of your config",
          "built-in: html hex rgb float hsl hsv cmyk delphi vb long"}},
        {"-p, --float-precision <N>", {"(`-f float` only) decimals per channel; overrides config"}},
        {"    --avg / --average <N>", {"(probe/pick) N×N box-filter sampling; 1=single px (default)"}},
        {"-c, --clipboard", {"Also copy to the system clipboard"}},
        {"    --write-history", {"Also append picked color(s) to saved history"}},
        {"-s, --swatch", {"Also print an ANSI swatch to stderr"}},
        {"    --no-stdout", {"Suppress stdout (e.g. clipboard-only); stderr logs untouched"}},
        {"-q, --quiet", {"--no-stdout plus silence INFO-tier stderr logs (any mode, daemon too)"}},
        {"-n <N>", {"(--history) emit N items (0 = all up to history.size)"}},
        {"    --rt / --realtime", {"(--stdin) fresh capture per line, live screen"}},
        {"    --with-coords", {"(--pick / --stdin) emit X,Y<tab>VALUE instead of bare VALUE"}},
        {"    --ph / --physical", {"physical coord-space (input + emit): N:X,Y syntax, monitor-tagged"}},
        {"    --config <PATH>", {"Use PATH as the config file (presets, magnifier mode, etc)"}},
        {"-v, --verbose", {"Show INFO-tier stderr logs (capture, overlay, hints)"}},
    };
    for (const auto& [opt, desc] : options) {
        // 25 is the length of the longest names, such as "-p, --float-precision <N>". A longer
        // name would push its description out of the column, so widen the number along with it.
        line("  " + color(LIGHT_YELLOW, pad(opt, 25)) + "  " + std::string(desc[0]));
        // Continuation lines start under the first description: 2 of indent, 25 of name and 2 of
        // gap make 29. Change this together with the padding above.
        for (size_t i = 1; i < desc.size(); ++i) line(std::string(29, ' ') + std::string(desc[i]));
    }
    line();
    // Scripts rely on these codes. run() in main.cpp returns 2 for a bad command line, --config
    // file or pick format, and 1 for an error it reports, so text and code must change together.
    line("  " + color(LIGHT_RED, "•") + "  Exit codes:  0 ok · 1 fail · 2 bad args/oob · 130 pick cancelled");
    line();
    line(bold("EXAMPLES:") + color(GREY, "  (composition recipes — how the axes stack)"));
    line();
    line("  " + bold_color(BLUE, "zolt --pick --config ~/.config/zolt/magnifier.toml"));
    line("    Point --config at any TOML file you've assembled — same schema,");
    line("    your choice of toggles. A preset with [pick] enabled=false +");
    line("    [magnifier] show_aim=false + [hud] show=false morphs the overlay");
    line("    into a read-only magnifier (Esc closes).");
    line();
    line("  " + bold_color(BLUE, "COLOR=$(zolt --pick)"));
    line("    Capture a single pick into a shell variable (stdout-only by default).");
    // Under set -e, a cancelled pick would otherwise end the calling script at the assignment.
    line("    Exit 0 on success, 130 on Esc cancel — append `|| true`");
    line("    if the script should survive cancellation.");
    line();
    line("  " + bold_color(CYAN, "zolt --pixels \"100,100;350,20\" -q -s -f rgb --write-history"));
    line("    Batch sample two coords as RGB, quiet (no stdout, no INFO logs) but");
    line("    with ANSI swatches in stderr (-s is explicit), append both to history.");
    line();
    line("  " + bold_color(CYAN, "cat coords.txt | zolt --stdin -f hex > sampled.txt"));
    line("    Pipe a list of `X,Y` lines from a file, sample each against a");
    line("    single snapshot (default), emit bare hex per line into another");
    line("    file. Add --with-coords if the input may have skipped/invalid");
    line("    lines (preserves correlation via X,Y<tab>HEX).");
    line();
    line("  " + bold_color(CYAN, "zolt --history -n 0 -f hex > palette.txt"));
    line("    Dump ALL saved history (-n 0) as plain hex into a file — backup");
    line("    or restore source. Round-trips with `cat palette.txt | zolt --stdin`.");
    line();
    line(bold("ACTIVATION:"));
    line("  ZOLT runs as a background daemon. To pick a color, use one of:");
    line();
    line("  " + color(CYAN, "•") + "  Click the tray icon");
    line("  " + color(CYAN, "•") +
         "  Press the global hotkey (X11/Windows, default: " + color(YELLOW, hotkey) + ")");
    // The -x matches the whole process name, which works because main.cpp names the process "zolt"
    // through prctl before the daemon starts. Renaming it there would break this command and the
    // compositor bindings below.
    line("  " + color(CYAN, "•") + "  Send SIGUSR1: " + color(GREEN, "pkill -SIGUSR1 -x zolt"));
    line("  " + color(CYAN, "•") +
         "  Send SIGUSR2 to open the menu: " + color(GREEN, "pkill -SIGUSR2 -x zolt"));
    line();
    line("  " + color(GREY, "Wayland compositors block X11 global hotkeys."));
    line("  " + color(GREY, "Bind SIGUSR1 to your compositor's shortcut instead:"));
    line();
    line("  " + color(YELLOW, "Hyprland:") + "  bind = SUPER SHIFT, P, exec, pkill -SIGUSR1 -x zolt");
    line("  " + color(YELLOW, "Sway:") + "      bindsym $mod+Shift+p exec pkill -SIGUSR1 -x zolt");
    line();
    line(bold("CONTROLS (while active):"));
    // Keys are padded to 12, the length of "Shift+Scroll", the longest one here.
    static const std::vector<std::pair<std::string_view, std::string_view>> controls = {
        {"LMB / Enter", "Pick color → clipboard"},
        {"RMB / Esc", "Cancel"},
        {"MMB / Space", "Pick color → stash (serial picks)"},
        {"Arrows", "Move 1px at a time"},
        {"Shift+←↑↓→", "Jump to next distinct color"},
        {"1..0", "Switch color format (1=HTML, 2=Hex, ...0=Long)"},
        {"Scroll", "Zoom in/out"},
        {"Shift+Scroll", "Change magnifier size"},
        {"Ctrl+Scroll", "Change font size"},
        {"Alt+Scroll", "Resize aim area (average color)"},
    };
    for (const auto& [key, desc] : controls)
        line("  " + color(YELLOW, pad(key, 12)) + "  " + std::string(desc));
    line();
    line(bold("CONFIG & HISTORY:"));
    for (const auto& p :
         {core::config::Config::get_config_path(), core::config::Config::get_history_path()}) {
        std::error_code ec;
        // symlink_status does not follow links, so a dangling link still counts as existing.
        // Errors go into ec instead of being thrown, so a path that cannot be examined does not
        // stop the help.
        bool exists = std::filesystem::exists(std::filesystem::symlink_status(p, ec));
        // A path may hold control characters; escaping them keeps a newline or escape sequence in
        // a folder name from disturbing the terminal.
        line("  " + color(MAGENTA, platform::escape_controls(p.native())) +
             (exists ? "" : color(GREY, "  (will be created on first pick)")));
    }
    line();
    line("  All visual settings, hotkeys, templates, and physics are configurable");
    line("  in config.toml — hot-reloaded on each pick, comments preserved on save.");
    line("  history.toml is auto-managed via the [history] section above.");
    line();
    line(bold("MORE INFO:"));
    line("  " + color(GREY, "Home:") + " " + build_info::HOMEPAGE);
    line("  " + color(GREY, "Repo:") + " " + build_info::REPOSITORY);
    return o;
}

void print_help() { probe::write_stdout(help_text()); }

}  // namespace zolt::cli
