#pragma once
// The command line: options, modes and the coordinate syntax of the sampling modes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.hpp"

namespace zolt::cli {

// One screen point of the sampling modes.
struct PixelCoord {
    struct Logical {
        int32_t x = 0, y = 0;
        bool operator==(const Logical&) const = default;
    };
    struct Physical {
        size_t monitor = 0;
        int32_t x = 0, y = 0;
        bool operator==(const Physical&) const = default;
    };
    struct UnindexedPhysical {
        int32_t x = 0, y = 0;
        bool operator==(const UnindexedPhysical&) const = default;
    };
    std::variant<Logical, Physical, UnindexedPhysical> value;

    bool operator==(const PixelCoord&) const = default;
    // The coordinate in the syntax it is read in ("?:X,Y" for an unindexed point).
    std::string as_input_string() const;
};

Result<PixelCoord> parse_pixel_coords(std::string_view text, bool physical);
Result<std::pair<int32_t, int32_t>> parse_xy_pair(std::string_view text);

// Unicode white space, as used for trimming and splitting coordinate texts.
std::string_view trim_unicode_ws(std::string_view text);

struct RelayFlags {
    bool stdout_ = true;  // "stdout" is a macro in <cstdio>
    bool clipboard = false;
    bool write_history = false;
    bool swatch = false;
    bool operator==(const RelayFlags&) const = default;
};

struct PickRequest {
    std::optional<size_t> float_precision;
    std::optional<std::string> format;
    std::optional<uint32_t> average;
    RelayFlags relays;
    bool with_coords = false;
    bool physical = false;
};

namespace command {
struct Daemon {};
struct Help {};
struct Version {};
struct Pixels {
    std::optional<size_t> float_precision;
    std::optional<std::string> format;
    std::optional<uint32_t> average;
    RelayFlags relays;
    std::vector<PixelCoord> coords;
    // The probe passes it on to render the printed coordinates.
    bool physical = false;
};
struct Stdin {
    std::optional<size_t> float_precision;
    std::optional<std::string> format;
    std::optional<uint32_t> average;
    RelayFlags relays;
    bool realtime = false;
    bool with_coords = false;
    bool physical = false;
};
struct Pick {
    PickRequest request;
};
struct History {
    std::optional<std::string> format;
    std::optional<size_t> float_precision;
    std::optional<size_t> count;
    RelayFlags relays;  // write_history always false
};
struct Monitors {
    RelayFlags relays;
};
}  // namespace command

using CliCommand = std::variant<command::Daemon, command::Help, command::Version, command::Pixels,
                                command::Stdin, command::Pick, command::History, command::Monitors>;

enum class VerbosityChoice { None, Verbose, Quiet };

struct ParsedArgs {
    CliCommand command;
    std::optional<std::string> config_path;
    VerbosityChoice verbosity = VerbosityChoice::None;
};

// Reads the arguments after the program name.
Result<ParsedArgs> parse_args(std::vector<std::string> args);

}  // namespace zolt::cli

namespace zolt::core::capture {
struct MonitorTile;
}

namespace zolt::cli {
// The coordinate to print, converted into the space the user asked for. Writes a
// warning to standard error and returns the input when it cannot convert.
PixelCoord render_coord(const std::vector<core::capture::MonitorTile>& tiles, const PixelCoord& coord,
                        bool physical);
}  // namespace zolt::cli

namespace zolt::cli {
// The help screen, always styled with ANSI sequences.
std::string help_text();
void print_help();
}  // namespace zolt::cli
