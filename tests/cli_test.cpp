/*
 * Checks the command-line parser from the outside: argument lists go through parse_args,
 * coordinate texts through parse_pixel_coords, and finished coordinates through as_input_string
 * and render_coord. Success and failure are tested apart. Good argument lists pass through the
 * ok() helper, which unwraps the result so a test can look at the chosen command variant, while
 * bad input is listed in tables beside the exact message expected. The tests share no state, so
 * they can run in any order. Since the messages are compared character by character, a change of
 * wording in the parser has to be made here too.
 */
#include "cli.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/capture/capture.hpp"

namespace {
using namespace zolt::cli;
using Args = std::vector<std::string>;

// Unwraps a parse that should succeed. EXPECT rather than ASSERT is used because an ASSERT macro
// can only return from a void function; the error is read only when there is one.
ParsedArgs ok(Args a) {
    auto r = parse_args(std::move(a));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    // After a failed parse the Daemon command keeps the caller running. A later std::get for
    // another command then throws, which ends that test in addition to the failure already
    // recorded.
    return r ? std::move(*r) : ParsedArgs{command::Daemon{}};
}

// Rows with several arguments also fix which error wins. An unknown option before --help is still
// an error, and a bad value is reported before clashing modes are: "--pixel 1,x --stdin" complains
// about the Y coordinate, not about exclusivity.
TEST(ParseArgs, EveryErrorMessage) {
    const std::string excl =
        "--pick, --stdin, --history, --monitors and --pixel/--pixels are mutually exclusive";
    // The average has two distinct failures. 4294967296 is 2^32, one more than 32 unsigned bits
    // hold, so it is not accepted as a number and the text is quoted back. "+0" and "00" do parse,
    // and the range message then prints the parsed value 0 without quotes instead of the text
    // typed.
    const std::vector<std::pair<Args, std::string>> cases = {
        {{"-x"}, "invalid option '-x'"},
        {{"--bogus"}, "invalid option '--bogus'"},
        {{"--bogus=3"}, "invalid option '--bogus'"},
        {{"--bogus", "--help"}, "invalid option '--bogus'"},
        {{"foo"}, "unexpected argument \"foo\""},
        {{"--", "--pick"}, "unexpected argument \"--pick\""},
        {{"-"}, "unexpected argument \"-\""},
        {{"a\"b\\c\td\x01"}, "unexpected argument \"a\\\"b\\\\c\\td\\u{1}\""},
        {{"--format"}, "missing argument for option '--format'"},
        {{"-f"}, "missing argument for option '-f'"},
        {{"--pick=1"}, "unexpected argument for option '--pick': \"1\""},
        {{"-f", "a\xff"}, "argument is invalid unicode: \"a\\xFF\""},
        {{"-p", "-3"}, "--float-precision expects a non-negative integer (got '-3')"},
        {{"-p", ""}, "--float-precision expects a non-negative integer (got '')"},
        {{"-p", "3.5"}, "--float-precision expects a non-negative integer (got '3.5')"},
        {{"-p", "+"}, "--float-precision expects a non-negative integer (got '+')"},
        {{"-p", "99999999999999999999"},
         "--float-precision expects a non-negative integer (got '99999999999999999999')"},
        {{"--avg", "x"}, "--average expects a positive integer ≥ 1 (got 'x')"},
        {{"--average", "4294967296"}, "--average expects a positive integer ≥ 1 (got '4294967296')"},
        {{"--avg", "0", "--history"}, "--average must be ≥ 1 (got 0)"},
        {{"--avg", "+0"}, "--average must be ≥ 1 (got 0)"},
        {{"--avg", "00"}, "--average must be ≥ 1 (got 0)"},
        {{"-n", "-1"}, "-n expects a non-negative integer (got '-1')"},
        {{"--pick", "--monitors"}, excl},
        {{"--pixel", "1,1", "--stdin"}, excl},
        {{"--history", "--stdin"}, excl},
        {{"--pixel", "1,x", "--stdin"}, "invalid Y coordinate: 'x'"},
        {{"--pixel", "-1:1,1"}, "expected non-negative monitor index before ':' (got '-1')"},
    };
    for (const auto& [args, msg] : cases) {
        auto r = parse_args(args);
        // Must be an ASSERT: reading error() from a result that holds a value is undefined. The
        // first argument names the failing row, so a row needs at least one.
        ASSERT_FALSE(r.has_value()) << args[0];
        EXPECT_EQ(r.error().message, msg) << args[0];
    }
}

TEST(ParseArgs, ModesAndDefaults) {
    auto d = ok({});
    ASSERT_TRUE(std::holds_alternative<command::Daemon>(d.command));
    EXPECT_EQ(d.verbosity, VerbosityChoice::None);

    // Help ends parsing before the mode count and before later arguments are read.
    EXPECT_TRUE(std::holds_alternative<command::Help>(ok({"--pick", "--help", "--monitors"}).command));
    EXPECT_TRUE(std::holds_alternative<command::Help>(ok({"--help", "--bogus"}).command));
    EXPECT_TRUE(std::holds_alternative<command::Version>(ok({"-V", "foo"}).command));
    // The --config before -h is kept and the one after it is never read, hence "x" and not "y".
    auto h = ok({"--config", "x", "-h", "--config", "y"});
    EXPECT_EQ(h.config_path, "x");

    // Empty --pixels texts give no coordinates: a usage error, never the daemon.
    for (const char* empty : {" ; ;", "", ";"}) {
        auto r = parse_args({"--pixels", empty});
        ASSERT_FALSE(r.has_value()) << empty;
        EXPECT_EQ(r.error().message, "expected X,Y coordinates (e.g. 100,200)");
    }
    // Empty pieces beside real ones are only separators.
    EXPECT_EQ(std::get<command::Pixels>(ok({"--pixels", ";1,2;;"}).command).coords.size(), 1u);

    // Both options add to one list in the order given: one coordinate from --pixel and two from
    // --pixels make three. --physical comes after the texts yet changes how they are read, so the
    // outcome must not depend on its position. For the format, the later -f replaces the earlier
    // one.
    auto p = ok({"--pixel", "1,1", "--pixels", "2,2 ; 3 3;", "--physical", "-fhex", "-f", "rgb"});
    auto& px = std::get<command::Pixels>(p.command);
    ASSERT_EQ(px.coords.size(), 3u);
    EXPECT_EQ(px.coords[0], (PixelCoord{PixelCoord::UnindexedPhysical{1, 1}}));
    EXPECT_EQ(px.coords[2], (PixelCoord{PixelCoord::UnindexedPhysical{3, 3}}));
    EXPECT_EQ(px.format, "rgb");
    EXPECT_TRUE(px.physical);
}

TEST(ParseArgs, RelaysVerbosityAndValues) {
    struct Case {
        Args args;
        // The trailing underscore is needed because stdout is a macro in the C standard library.
        bool stdout_;
        VerbosityChoice v;
    };
    // Verbosity and output follow different rules. -v beats -q in either order, but the output
    // that -q switched off stays off. Between -q and --stdout the later one decides the output,
    // while the verbosity remains Quiet.
    const std::vector<Case> cases = {
        {{"-q", "-v"}, false, VerbosityChoice::Verbose},
        {{"-v", "-q"}, false, VerbosityChoice::Verbose},
        {{"-q", "--stdout"}, true, VerbosityChoice::Quiet},
        {{"--stdout", "-q"}, false, VerbosityChoice::Quiet},
        {{"--no-stdout"}, false, VerbosityChoice::None},
    };
    for (const auto& c : cases) {
        auto args = c.args;
        // Adds a mode whose command carries relays; without it the result would be Daemon and the
        // std::get below would throw.
        args.push_back("--monitors");
        auto r = ok(args);
        EXPECT_EQ(std::get<command::Monitors>(r.command).relays.stdout_, c.stdout_);
        EXPECT_EQ(r.verbosity, c.v);
    }

    // The request is taken by value because the ParsedArgs it comes from is gone at the end of the
    // statement. "-qs" is a cluster of two flags: q turns output off and s turns the swatch on.
    auto pick = std::get<command::Pick>(ok({"--pick", "-qs", "-p", "+3", "--avg", "5", "--coords", "-c",
                                            "--write-history", "--format=hex"})
                                            .command)
                    .request;
    EXPECT_EQ(pick.float_precision, 3u);
    EXPECT_EQ(pick.average, 5u);
    EXPECT_EQ(pick.format, "hex");
    EXPECT_TRUE(pick.relays.swatch && pick.relays.clipboard && pick.relays.write_history);
    EXPECT_FALSE(pick.relays.stdout_);
    EXPECT_TRUE(pick.with_coords);

    // -f=hex: the "=" only separates, as for long options.
    auto eq = std::get<command::History>(ok({"--history", "-f=hex", "-n", "5", "--write-history"}).command);
    EXPECT_EQ(eq.format, "hex");
    EXPECT_EQ(eq.count, 5u);
    // The flag is accepted with --history but has no effect, so it must read false even though it
    // was given.
    EXPECT_FALSE(eq.relays.write_history);

    // A value option takes the next argument even when it starts with a dash.
    EXPECT_EQ(std::get<command::History>(ok({"--history", "-f", "-q"}).command).format, "-q");
    // Options without meaning for a mode are accepted silently.
    EXPECT_TRUE(std::holds_alternative<command::Stdin>(ok({"--stdin", "-n", "5", "--rt"}).command));
}

TEST(PixelCoords, ParseTable) {
    using L = PixelCoord::Logical;
    using P = PixelCoord::Physical;
    using U = PixelCoord::UnindexedPhysical;
    // The middle column is the physical flag. It matters only without a monitor index: "100,200"
    // becomes Logical or UnindexedPhysical by the flag, whereas "2:10,20" is Physical either way.
    // White space includes Unicode spaces such as U+00A0 and U+3000, and the last row holds both
    // ends of the int32 range.
    const std::vector<std::tuple<std::string, bool, PixelCoord>> good = {
        {"100,200", false, {L{100, 200}}},
        {"100 200", false, {L{100, 200}}},
        {" 100 , 200 ", false, {L{100, 200}}},
        {"+100,-200", false, {L{100, -200}}},
        {"\u00a0100\u3000200", false, {L{100, 200}}},
        {"100,200", true, {U{100, 200}}},
        {"2:10,20", false, {P{2, 10, 20}}},
        {"+2:10 20", true, {P{2, 10, 20}}},
        {" 2 : 10 , 20 ", false, {P{2, 10, 20}}},
        {"-2147483648,2147483647", false, {L{INT32_MIN, INT32_MAX}}},
    };
    for (const auto& [text, phys, want] : good) {
        auto r = parse_pixel_coords(text, phys);
        // The message after << is evaluated only when the assertion fails, so error() is not
        // touched on a good result.
        ASSERT_TRUE(r.has_value()) << text << ": " << r.error().message;
        EXPECT_EQ(*r, want) << text;
    }
    const std::string xy = "expected X,Y coordinates (e.g. 100,200)";
    // The first colon ends the index, so "1:2:3,4" leaves "2:3" as X. The number of pieces is
    // checked before their content: "1,2," has three and gets the general message, but "1," has
    // two and fails on its empty Y. X is checked before Y, as "," shows. The \x85 literal is split
    // in two because a hex escape would otherwise swallow the digits after it.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"-1:10,20", "expected non-negative monitor index before ':' (got '-1')"},
        {":1,2", "expected non-negative monitor index before ':' (got '')"},
        {"a:1,2", "expected non-negative monitor index before ':' (got 'a')"},
        {"?:1,2", "expected non-negative monitor index before ':' (got '?')"},
        {" x :1,2", "expected non-negative monitor index before ':' (got ' x ')"},
        {"1:2:3,4", "invalid X coordinate: '2:3'"},
        {"1,2,3", xy},
        {"1,2,", xy},
        {"1", xy},
        {"", xy},
        {"1,", "invalid Y coordinate: ''"},
        {",", "invalid X coordinate: ''"},
        {"1.5,2", "invalid X coordinate: '1.5'"},
        {"2147483648,0", "invalid X coordinate: '2147483648'"},
        {"1,--2", "invalid Y coordinate: '--2'"},
        // Bytes that are not UTF-8 are no white space, even where Latin-1 would
        // read them as NEL or a no-break space.
        {"\x85"
         "100,200",
         "invalid X coordinate: '\\x85100'"},
        {"100\xC2 200", "invalid X coordinate: '100\\xC2'"},
        {"1,2\xC2", "invalid Y coordinate: '2\\xC2'"},
    };
    for (const auto& [text, msg] : bad) {
        auto r = parse_pixel_coords(text, false);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error().message, msg) << text;
    }
}

// The first two forms can be parsed again to the same coordinate. The "?:" form cannot: the table
// of bad texts above has "?:1,2" rejected.
TEST(PixelCoords, InputString) {
    EXPECT_EQ((PixelCoord{PixelCoord::Logical{-1, 2}}.as_input_string()), "-1,2");
    EXPECT_EQ((PixelCoord{PixelCoord::Physical{3, 4, -5}}.as_input_string()), "3:4,-5");
    EXPECT_EQ((PixelCoord{PixelCoord::UnindexedPhysical{6, 7}}.as_input_string()), "?:6,7");
}
TEST(RenderCoord, PhysicalToLogicalRoundsToTheNearestUnit) {
    // The sizes agree with the scale, 300 / 1.5 = 200 and 150 / 1.5 = 100. The origin is not zero,
    // so a conversion that forgets to add or subtract it fails.
    zolt::core::capture::MonitorTile tile;
    tile.width = 300;
    tile.height = 150;
    tile.scale = 1.5;
    tile.x = 10;
    tile.y = 20;
    tile.logical_width = 200;
    tile.logical_height = 100;
    const std::vector<zolt::core::capture::MonitorTile> tiles{tile};
    struct Case {
        int32_t px, py, lx, ly;
    };
    // 1 / 1.5 = 0.67 rounds up, 2 / 1.5 = 1.33 down, 3 / 1.5 = 2 exactly, 4 / 1.5 = 2.67 up.
    for (const Case c : {Case{1, 2, 11, 21}, Case{3, 4, 12, 23}, Case{0, 0, 10, 20}}) {
        // The leading 0 is the monitor index and the last argument asks for logical units. The
        // origin is added to the scaled value: for pixel 1,2 that gives 10 + 1 = 11 and 20 + 1 =
        // 21.
        auto shown = render_coord(tiles, PixelCoord{PixelCoord::Physical{0, c.px, c.py}}, false);
        EXPECT_EQ(shown, (PixelCoord{PixelCoord::Logical{c.lx, c.ly}})) << c.px << "," << c.py;
    }
    // And back: logical to physical multiplies by the scale and rounds.
    auto phys = render_coord(tiles, PixelCoord{PixelCoord::Logical{11, 21}}, true);
    // Taking off the origin leaves 1,1, and 1 * 1.5 = 1.5 becomes 2. The round trip is therefore
    // not exact: physical 1,2 turned into logical 11,21 above, which comes back as 2,2.
    EXPECT_EQ(phys, (PixelCoord{PixelCoord::Physical{0, 2, 2}}));  // 1.5 rounds away from zero
}
}  // namespace
