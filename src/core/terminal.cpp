/*
 * Builds labelled lines and hands each to write_stderr as one finished string. Warnings and errors
 * print at any verbosity, while the other levels and the logo first ask verbose(). One builder
 * serves the colored levels and another the plain ones, both taking their label from make_label.
 * After install_platform_log_sink has run, messages from the platform layer join the same path.
 */
#include "core/terminal.hpp"

#include <string>

#include "platform/unicode.hpp"

namespace zolt::core::terminal {
namespace {

// color is a whole escape sequence and applies to the label only; the style is reset before the
// message is added.
void colored(std::string_view tag, std::string_view color, std::string_view message) {
    std::string line;
    // For a ten-column ASCII tag and a five-byte color, the 32 covers everything but the message:
    // 9 bytes of opening sequences, 12 of label, 10 of reset and space, 1 of newline.
    line.reserve(32 + message.size());
    line += "\x1b[1m";
    line += color;
    line += make_label(tag);
    line += "\x1b[0m\x1b[22m ";
    line += message;
    line += '\n';
    write_stderr(line);
}

void plain(std::string_view tag, std::string_view message) {
    std::string line;
    line.reserve(24 + message.size());
    line += "\x1b[1m";
    line += make_label(tag);
    line += "\x1b[22m ";
    line += message;
    line += '\n';
    write_stderr(line);
}

// The product name in outline letters: four lines, then five (the last holds descenders).
constexpr std::string_view LOGO_TOP =
    "_____ _       _                       \n"
    "|_   _(_)_ __ | |_ __ ___   ____ _  ___\n"
    " | | | | '_ \\| __/ _` \\ \\ / / _` |/ _ \\\n"
    " |_| |_|_| |_|\\__\\__,_|\\_/ \\__,_|\\___/";
constexpr std::string_view LOGO_BOTTOM =
    "  ___ ___ | | ___  _ __   _ __ (_) ___| | _____ _ __  \n"
    " / __/ _ \\| |/ _ \\| '__| | '_ \\| |/ __| |/ / _ \\ '__| \n"
    "| (_| (_) | | (_) | |    | |_) | | (__|   <  __/ |    \n"
    " \\___\\___/|_|\\___/|_|    | .__/|_|\\___|_|\\_\\___|_|    \n"
    "                         |_|                          ";

}  // namespace

std::string make_label(std::string_view tag) {
    std::string label = "[";
    // The ten-column field is measured in characters, not bytes.
    const size_t n = platform::count_chars(tag);
    // n is unsigned, so without this test a long tag would make 10 - n wrap to a huge count.
    // "Info" gets six spaces; a tag over ten characters stays whole and widens the label.
    if (n < 10) label.append(10 - n, ' ');
    label += tag;
    label += ']';
    return label;
}

void log_info(std::string_view message) {
    if (verbose()) colored("Info", "\x1b[36m", message);
}
void log_success(std::string_view message) {
    if (verbose()) colored("Saved", "\x1b[32m", message);
}
void log_warn(std::string_view message) { colored("Warning", "\x1b[33m", message); }
void log_error(std::string_view message) { colored("Error", "\x1b[31m", message); }
void log_step(std::string_view tag, std::string_view message) {
    if (verbose()) plain(tag, message);
}
void log_plain(std::string_view message) {
    if (verbose()) plain("Color", message);
}

void install_platform_log_sink() {
    // Levels other than error are logged as warnings. The message goes to the string_view
    // overloads, not the formatting ones, so braces in it print as they stand.
    platform::set_log_sink([](platform::LogLevel level, std::string_view message) {
        if (level == platform::LogLevel::error)
            log_error(message);
        else
            log_warn(message);
    });
}

void log_reason(std::string_view reason, std::string_view indent) {
    if (!verbose()) return;
    // Only the first ": " splits: "open: read: denied" gives "open:" and then "read: denied". A
    // reason that starts with the separator loses those two characters.
    const auto cut = reason.find(": ");
    if (cut == std::string_view::npos || cut == 0) {
        log_info("{}{}", indent, cut == 0 ? reason.substr(2) : reason);
        return;
    }
    log_info("{}{}:", indent, reason.substr(0, cut));
    log_info("{}{}", indent, reason.substr(cut + 2));
}

void print_logo() {
    if (!verbose()) return;
    // Each block sets and resets its own style and goes out in a write of its own.
    auto block = [](std::string_view b) {
        std::string s = "\x1b[1m\x1b[36m";
        s += b;
        s += "\x1b[0m\x1b[22m\n";
        write_stderr(s);
    };
    block(LOGO_TOP);
    block(LOGO_BOTTOM);
    std::string last = "\n\x1b[1m" + make_label("Hello") +
                       "\x1b[22m \x1b[1m\x1b[32mTintavo\x1b[0m\x1b[22m \x1b[90m0.1.3\x1b[0m\n";
    write_stderr(last);
}

}  // namespace zolt::core::terminal
