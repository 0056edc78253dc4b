/*
 * Checks how color templates are compiled and rendered, against strings written out by hand or
 * produced by printf. Most rendering tests go through render, which compiles a text and renders it
 * in one step, while the compile tests look at the segments and flags a Template holds. The dim
 * markers, \x01 before a dimmed fill and \x02 after it, are part of the exact output that padded
 * tokens must give. Rounding, filling and signs are tested again directly on fixed_padded and
 * signed_padded, so a failure can be placed in the number writer or in the token that uses it. The
 * tests share no state and can run in any order.
 */
#include "core/formats.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace zolt::core::formats {
namespace {

using namespace std::string_literals;

// The template is compiled afresh on each call, which suits one-off checks; tests that sweep many
// colors or precisions compile once and call render_with themselves. Leaving out o gives the
// default precisions.
std::string render(std::string_view text, Color c, RenderOptions o = {}) {
    return Template::compile(text).render_with(c, o);
}

// printf's %.*f, the reference for every fixed-point number a token writes.
std::string printf_fixed(int places, double v) {
    // The values and places passed here stay far below 512 characters. snprintf would cut a longer
    // text short without failing, so the 1000-place check further down brings a larger buffer of
    // its own.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", places, v);
    return buf;
}

// The text can be a view because the string literals it points at live as long as the program. The
// expected output owns its characters, since many cases join several pieces with the s suffix.
struct Case {
    Color color;
    std::string_view text;
    RenderOptions options;
    std::string expected;
};

TEST(FormatsRender, ColorsThroughTemplates) {
    // With no precision set, tokens keep their own number of places: (255, 128, 0) gives 73.2,
    // 0.186 and 53.0 for {olp}, {oc} and {ohn}. A set precision replaces them all, so p2 gives
    // 73.19, 0.19 and 52.98. f3 leaves the precision unset and shortens only the fraction tokens.
    const RenderOptions def{};
    const RenderOptions p2{.precision = 2, .float_precision = 20};
    const RenderOptions p0{.precision = 0, .float_precision = 20};
    const RenderOptions f3{.precision = std::nullopt, .float_precision = 3};
    // The packed integer has red in its low byte: (18, 52, 86) is 18 + 52 * 256 + 86 * 65536 =
    // 5649426. Expected strings are split after a marker because a hex escape takes in every hex
    // digit that follows; "\x010" would be one escape, not a marker and a zero. The pieces are
    // joined only after their escapes have been read.
    const std::vector<Case> cases = {
        // Hexadecimal, decimal and the packed integer.
        {{255, 128, 0}, "#{R}{G}{B}", def, "#FF8000"},
        {{255, 128, 0}, "0x{r}{g}{b}", def, "0xff8000"},
        {{255, 128, 0}, "{rd}, {gd}, {bd}", def, "255, 128, 0"},
        {{255, 128, 0}, "{long}", def, "33023"},
        {{18, 52, 86}, "{long}", def, "5649426"},
        {{255, 255, 255}, "{long}", def, "16777215"},
        {{171, 205, 239}, "$00{B}{G}{R}", def, "$00EFCDAB"},
        // Fractions: float precision, not the format precision, sets their places.
        {{255, 128, 0},
         "{rf}, {gf}, {bf}",
         def,
         "1.00000000000000000000, 0.50196078431372548323, 0.00000000000000000000"},
        {{255, 128, 0}, "{rf}, {gf}, {bf}", f3, "1.000, 0.502, 0.000"},
        {{255, 128, 0}, "{gf}", {.precision = 1, .float_precision = 0}, "1"},
        // Hue that rounds up to a full turn prints 360, not 0.
        {{255, 0, 2}, "{h}", def, "360"},
        // HSL, HSV, CMYK.
        {{18, 52, 86}, "hsl({h}, {s}%, {l}%)", def, "hsl(210, 65%, 20%)"},
        {{18, 52, 86}, "hsv({h}, {s}%, {v}%)", def, "hsv(210, 79%, 34%)"},
        {{18, 52, 86}, "cmyk({c}%, {m}%, {y}%, {k}%)", def, "cmyk(79%, 40%, 0%, 66%)"},
        {{255, 128, 0}, "hsl({h}, {s}%, {l}%)", def, "hsl(30, 100%, 50%)"},
        {{0, 255, 0},
         "{h} {h_pad}",
         def,
         "120 \x02"s
         "120"},
        {{0, 0, 255}, "{h}", def, "240"},
        // Green the largest, red and blue apart: the hue leans towards blue.
        {{50, 200, 100}, "hsl({h}, {s}%, {l}%)", def, "hsl(140, 60%, 49%)"},
        {{50, 200, 100}, "hsv({h}, {s}%, {v}%)", def, "hsv(140, 75%, 78%)"},
        {{100, 200, 50}, "{h}", def, "100"},
        // {s} is HSL unless {v} is present; {sv} is always HSV.
        {{18, 52, 86}, "{s} {sv}", def, "65 79"},
        {{18, 52, 86},
         "{s_pad}|{v_pad}",
         def,
         "\x01"s
         "0\x02"s
         "79|\x01"s
         "0\x02"s
         "34"},
        // Grays, white and black.
        {{128, 128, 128}, "{h} {s} {sv} {l}", def, "0 0 0 50"},
        {{255, 255, 255}, "{v} {l} {s}", def, "100 100 0"},
        {{0, 0, 0}, "{sv} {v} cmyk({c}%, {m}%, {y}%, {k}%)", def, "0 0 cmyk(0%, 0%, 0%, 100%)"},
        {{0, 0, 0}, "{ohn} {oh} {oc}", def, "none 0.0 0.000"},
        {{255, 255, 255}, "{ol} {olp} {ohn}", def, "1.000 100.0 none"},
        // OKLab and OKLCH.
        {{255, 128, 0}, "oklch({olp}% {oc} {ohn})", def, "oklch(73.2% 0.186 53.0)"},
        {{255, 128, 0}, "oklab({olp}% {oa} {ob})", def, "oklab(73.2% 0.112 0.148)"},
        {{255, 128, 0}, "{ol} {oh}", def, "0.732 53.0"},
        {{255, 128, 0}, "oklch({olp}% {oc} {ohn})", p2, "oklch(73.19% 0.19 52.98)"},
        {{255, 128, 0}, "{olp} {oa} {ohn}", p0, "73 0 53"},
        {{18, 52, 86}, "{oa} {ob} {oh}", def, "-0.023 -0.069 251.2"},
        // A small negative a keeps its minus sign in the plain token.
        {{2, 0, 40}, "{oa}", def, "-0.000"},
        // "{nl}" is no token.
        {{1, 2, 3}, "{R}{nl}{G}", def, "01{nl}02"},
    };
    for (const auto& c : cases) {
        // A bare string mismatch would not say which row of the table failed, so the trace adds
        // the color and the template.
        SCOPED_TRACE(fmt::format("({}, {}, {}) {}", c.color.r, c.color.g, c.color.b, c.text));
        EXPECT_EQ(render(c.text, c.color, c.options), c.expected);
    }
}

TEST(FormatsRender, PaddedTokensCarryDimMarkers) {
    const RenderOptions def{};
    const RenderOptions p0{.precision = 0, .float_precision = 20};
    // Integers fill to three digits, so 5 becomes \x01, two zeros, \x02, then 5, and 200 drops the
    // \x01 because nothing is dimmed. Fixed-point tokens differ: they write both markers even
    // around an empty fill, as 100.0 shows. The {ohn_pad} width is the places plus 4, so "none"
    // gets as many blanks as there are places: one by default, three at precision 3 and none at
    // precision 0.
    const std::vector<Case> cases = {
        // One, two and three digits: the three-digit value carries DIM_OFF alone.
        {{5, 50, 200},
         "{rd_pad}|{gd_pad}|{bd_pad}",
         def,
         "\x01"s
         "00\x02"s
         "5|\x01"s
         "0\x02"s
         "50|\x02"s
         "200"},
        {{0, 0, 0},
         "{h_pad} {s_pad} {l_pad} {v_pad}",
         def,
         "\x01"s
         "00\x02"s
         "0 \x01"s
         "00\x02"s
         "0 \x01"s
         "00\x02"s
         "0 \x01"s
         "00\x02"s
         "0"},
        {{0, 0, 0},
         "{c_pad}{m_pad}{y_pad}{k_pad}",
         def,
         "\x01"s
         "00\x02"s
         "0\x01"s
         "00\x02"s
         "0\x01"s
         "00\x02"s
         "0\x02"s
         "100"},
        // The packed integer fills to eight digits.
        {{0, 0, 0},
         "{long_pad}",
         def,
         "\x01"s
         "0000000\x02"s
         "0"},
        {{18, 52, 86},
         "{long_pad}",
         def,
         "\x01"s
         "0\x02"s
         "5649426"},
        {{255, 255, 255},
         "{long_pad}",
         def,
         "\x02"s
         "16777215"},
        // Fixed-point fills: zeros to three integer digits, blanks to the width.
        {{0, 0, 0},
         "{olp_pad}",
         def,
         "\x01"s
         "00\x02"s
         "0.0"},
        {{255, 255, 255},
         "{olp_pad}",
         def,
         "\x01\x02"s
         "100.0"},
        {{255, 128, 0},
         "{olp_pad} {oh_pad}",
         def,
         "\x01"s
         "0\x02"s
         "73.2 \x01"s
         "0\x02"s
         "53.0"},
        {{255, 128, 0},
         "{ohn_pad}",
         def,
         "\x01"s
         "0\x02"s
         "53.0"},
        {{18, 52, 86},
         "{ohn_pad}",
         def,
         "\x01\x02"s
         "251.2"},
        // Undefined hue: "none" behind width - 4 dimmed blanks.
        {{0, 0, 0},
         "{ohn_pad}",
         def,
         "\x01 \x02"s
         "none"},
        {{0, 0, 0},
         "{ohn_pad}",
         p0,
         "\x01\x02"s
         "none"},
        {{0, 0, 0},
         "{ohn_pad}",
         {.precision = 3, .float_precision = 20},
         "\x01   \x02"s
         "none"},
        // A hue of 45 with no places: width 4, so one blank and one zero.
        {{23, 10, 5},
         "{ohn_pad}",
         p0,
         "\x01 0\x02"s
         "45"},
        // Signed: dimmed plus for positives and values that round to zero.
        {{255, 128, 0},
         "{oa_pad} {ob_pad}",
         def,
         "\x01+\x02"s
         "0.112 \x01+\x02"s
         "0.148"},
        {{18, 52, 86}, "{oa_pad} {ob_pad}", def, "-0.023 -0.069"},
        {{2, 0, 40},
         "{oa_pad}",
         def,
         "\x01+\x02"s
         "0.000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("({}, {}, {}) {}", c.color.r, c.color.g, c.color.b, c.text));
        EXPECT_EQ(render(c.text, c.color, c.options), c.expected);
    }
}

TEST(FormatsRender, PaddedAndPlainFormsAgreeOnSaturation) {
    const Color c{18, 52, 86};
    // Having {v} in the text makes {s} the HSV saturation, 79 rather than the HSL 65. {v_pad} must
    // have the same effect on {s_pad}, or the padded form would show a different color from the
    // plain one.
    const std::string plain = render("{h}, {s}%, {v}%", c);
    std::string display = render("{h_pad}, {s_pad}%, {v_pad}%", c);
    // Only the marker bytes are removed. The fill zeros stay, which is why the display text reads
    // 079 and 034 where the plain one reads 79 and 34; the hue has three digits already and is the
    // same in both.
    std::erase(display, DIM_ON);
    std::erase(display, DIM_OFF);
    EXPECT_EQ(plain, "210, 79%, 34%");
    EXPECT_EQ(display, "210, 079%, 034%");
}

TEST(FormatsRender, EveryGrayHasExactlyZeroChroma) {
    const auto t = Template::compile("{oa} {ob} {oa_pad} {ob_pad} {ohn} {oc}");
    const std::string expected =
        "0.000 0.000 \x01+\x02"s
        "0.000 \x01+\x02"s
        "0.000 none 0.000";
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int v = 0; v <= 255; ++v) {
        const auto u = static_cast<uint8_t>(v);
        SCOPED_TRACE(v);
        EXPECT_EQ(t.render_with({u, u, u}, {}), expected);
        const Oklab lab = Color{u, u, u}.to_oklab();
        // The comparison is exact on purpose. A tiny leftover in a or b could print as -0.000 in
        // the plain tokens, or give a gray a numeric hue where "none" is expected.
        EXPECT_EQ(lab.a, 0.0);
        EXPECT_EQ(lab.b, 0.0);
    }
}

TEST(FormatsRender, OklabOfReferenceColors) {
    // Known OKLab coordinates of the sRGB primaries and white.
    struct Ref {
        Color c;
        double l, a, b;
    };
    const Ref refs[] = {
        {{255, 255, 255}, 1.0, 0.0, 0.0},
        {{255, 0, 0}, 0.62796, 0.22486, 0.12585},
        {{0, 255, 0}, 0.86644, -0.23389, 0.17950},
        {{0, 0, 255}, 0.45201, -0.03246, -0.31153},
        {{0, 0, 0}, 0.0, 0.0, 0.0},
    };
    for (const auto& r : refs) {
        const Oklab lab = r.c.to_oklab();
        // The reference values are rounded to five decimals, so the comparison needs a tolerance;
        // 1e-4 is still finer than the three places the OKLab tokens show by default.
        EXPECT_NEAR(lab.l, r.l, 1e-4);
        EXPECT_NEAR(lab.a, r.a, 1e-4);
        EXPECT_NEAR(lab.b, r.b, 1e-4);
    }
}

TEST(FormatsRender, FixedPointMatchesPrintf) {
    const auto rf = Template::compile("{rf}");
    // All 256 channel values are tried at each of 21 precisions. The check inside is an ASSERT, so
    // the first mismatch ends the test instead of flooding the log with thousands of them.
    for (int places = 0; places <= 20; ++places) {
        for (int v = 0; v <= 255; ++v) {
            // Fraction tokens take their places from float_precision, so precision is left unset
            // here.
            const RenderOptions o{.precision = std::nullopt,
                                  .float_precision = static_cast<std::size_t>(places)};
            ASSERT_EQ(rf.render_with({static_cast<uint8_t>(v), 0, 0}, o), printf_fixed(places, v / 255.0))
                << "channel " << v << " places " << places;
        }
    }
    // Exact binary ties round to even, as printf does.
    for (double v : {0.5, 1.5, 2.5, 0.125, 0.375, 1e-7, 123.4565, 999.9996}) {
        // A value such as 0.125 is stored exactly, so two places is a true tie and gives 0.12,
        // while 0.375 gives 0.38; at no places 0.5 gives 0 and both 1.5 and 2.5 give 2. 999.9996
        // at three places checks a carry that lengthens the number, to 1000.000.
        for (int places : {0, 2, 3}) {
            std::string got;
            fixed_padded(got, static_cast<std::size_t>(places), 0, v);
            const std::string want = printf_fixed(places, v);
            // Even with width 0 the number is preceded by markers and perhaps fill zeros, so the
            // comparison starts just after DIM_OFF to leave only what printf would write.
            EXPECT_EQ(got.substr(got.find(DIM_OFF) + 1), want) << v << " places " << places;
        }
    }
}

TEST(FormatsRender, HugePrecisionsAreClampedNotHonoured) {
    const auto t = Template::compile("{rf} {ol} {olp} {oh} {oa_pad} {olp_pad}");
    const Color c{255, 128, 0};
    const RenderOptions max{.precision = MAX_PLACES, .float_precision = MAX_PLACES};
    // Every precision up to 65535 is honoured; beyond it the places stop there.
    EXPECT_EQ(render("{rf}", c, {.precision = std::nullopt, .float_precision = 1000}),
              "1." + std::string(1000, '0'));
    EXPECT_EQ(render("{rf}", c, {.precision = std::nullopt, .float_precision = 100000}),
              "1." + std::string(65535, '0'));
    // Every one of the places is the exact decimal expansion, as printf writes it.
    std::string exact(2000, '\0');
    // snprintf returns the length without the terminating null, here 1002 for "0." and 1000
    // digits. Resizing to it drops the null and the unused tail, which would otherwise make the
    // strings differ.
    exact.resize(
        static_cast<std::size_t>(std::snprintf(exact.data(), exact.size(), "%.*f", 1000, 128 / 255.0)));
    EXPECT_EQ(render("{gf}", c, {.precision = std::nullopt, .float_precision = 1000}), exact);
    for (std::size_t huge :
         {std::size_t{65536}, std::size_t{100000}, std::numeric_limits<std::size_t>::max()}) {
        SCOPED_TRACE(huge);
        // Beyond the limit the two precisions must have no further effect, so the output has to
        // equal the one at MAX_PLACES. The template mixes plain, signed and zero-filled tokens
        // because each kind uses a precision.
        EXPECT_EQ(t.render_with(c, {.precision = huge, .float_precision = huge}), t.render_with(c, max));
    }
    // The ohn_pad width grows with the precision; it must neither wrap nor explode.
    const std::string black = render(
        "{ohn_pad}", {0, 0, 0}, {.precision = std::numeric_limits<std::size_t>::max(), .float_precision = 0});
    // The width is the clamped places plus 4 and "none" takes 4 of it, leaving exactly MAX_PLACES
    // blanks. Adding 4 to the unclamped maximum would wrap round to 3. The \x02 needs no split
    // here because n is not a hex digit.
    EXPECT_EQ(black, "\x01"s + std::string(MAX_PLACES, ' ') + "\x02none");
}

TEST(FormatsNumbers, FixedPadded) {
    struct P {
        std::size_t places, width;
        double value;
        std::string expected;
    };
    // Blanks up to the width come first, then zeros up to three integer digits: 5.0 at width 8 is
    // three blanks, two zeros and the three characters of the number. A number longer than the
    // width is written whole, as 1234.50 at width 3. 7.25 is a tie and rounds to the even 7.2.
    const P cases[] = {
        {0, 4, 45.0,
         "\x01 0\x02"s
         "45"},
        {1, 0, 7.25,
         "\x01"s
         "00\x02"s
         "7.2"},
        {1, 0, 100.0,
         "\x01\x02"s
         "100.0"},
        {1, 8, 5.0,
         "\x01   00\x02"s
         "5.0"},
        {2, 3, 1234.5,
         "\x01\x02"s
         "1234.50"},
        // Negative values and NaN count as zero.
        {1, 0, -3.0,
         "\x01"s
         "00\x02"s
         "0.0"},
        {1, 0, std::numeric_limits<double>::quiet_NaN(),
         "\x01"s
         "00\x02"s
         "0.0"},
    };
    for (const auto& c : cases) {
        // Starting with "x" shows that the function appends and leaves the text already in the
        // output alone.
        std::string out = "x";
        fixed_padded(out, c.places, c.width, c.value);
        EXPECT_EQ(out, "x" + c.expected) << c.value;
    }
}

TEST(FormatsNumbers, SignedPadded) {
    struct P {
        std::size_t places;
        double value;
        std::string expected;
    };
    // The sign is chosen after rounding: -0.0004 at three places becomes zero and gets the dimmed
    // plus, while -0.6 at no places becomes -1 and keeps its minus. A negative result carries no
    // markers at all.
    const P cases[] = {
        {3, 0.1119,
         "\x01+\x02"s
         "0.112"},
        {3, -0.0234, "-0.023"},
        {3, -0.0004,
         "\x01+\x02"s
         "0.000"},
        {3, -0.0,
         "\x01+\x02"s
         "0.000"},
        {0, -0.6, "-1"},
        {0, -0.4,
         "\x01+\x02"s
         "0"},
    };
    for (const auto& c : cases) {
        std::string out;
        signed_padded(out, c.places, c.value);
        EXPECT_EQ(out, c.expected) << c.value;
    }
}

TEST(FormatsCompile, BracesThatNameNoTokenStayLiteral) {
    const Color c{0xAB, 0xCD, 0xEF};
    // Doubled braces are no escape: "{{R}}" is a literal brace, the token and another literal
    // brace. A brace that opens no token does not swallow a later one, so "{a{R}" still renders
    // its {R}. Names must match exactly, including case and spaces.
    const std::vector<std::pair<std::string_view, std::string>> cases = {
        {"", ""},
        {"{}", "{}"},
        {"{Rd}", "{Rd}"},
        {"{ R}", "{ R}"},
        {"{R }", "{R }"},
        {"{R", "{R"},
        {"{x}", "{x}"},
        {"{nl}", "{nl}"},
        {"{Long}", "{Long}"},
        {"{long_pad_}", "{long_pad_}"},
        {"{{R}}", "{AB}"},
        {"{a{R}", "{aAB"},
        {"}{G}{", "}CD{"},
        {"héllo {B} ✓", "héllo EF ✓"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(render(text, c), expected) << text;
    }
}

TEST(FormatsCompile, SegmentsMergeLiteralsAndNeverHoldEmptyRuns) {
    using L = Segment::Literal;
    using T = Segment::Token;
    EXPECT_TRUE(Template::compile("").segments().empty());
    // Literal text on both sides of a token stays in separate segments, while failed tokens and
    // the text around them merge into one, as "a{bogus}b" does below.
    EXPECT_EQ(Template::compile("{{R}}").segments(),
              (std::vector<Segment>{{L{"{"}}, {T{TokenKind::R}}, {L{"}"}}}));
    EXPECT_EQ(Template::compile("{x}{q}{").segments(), (std::vector<Segment>{{L{"{x}{q}{"}}}));
    // Two adjacent tokens have no empty literal between them.
    EXPECT_EQ(Template::compile("{R}{G}").segments(),
              (std::vector<Segment>{{T{TokenKind::R}}, {T{TokenKind::G}}}));
    EXPECT_EQ(Template::compile("a{bogus}b{long}").segments(),
              (std::vector<Segment>{{L{"a{bogus}b"}}, {T{TokenKind::long_}}}));
}

TEST(FormatsCompile, EveryTokenNameCompilesToItsKind) {
    // The enum values serve as table indices, so the first and last are pinned: 0 to 45 makes 46
    // tokens.
    EXPECT_EQ(static_cast<int>(TokenKind::R), 0);
    EXPECT_EQ(static_cast<int>(TokenKind::ob_pad), 45);
    for (std::size_t i = 0; i < TOKEN_COUNT; ++i) {
        const auto kind = static_cast<TokenKind>(i);
        // In a fmt format string a doubled brace stands for one brace, so this gives the token
        // name inside a single pair, such as "{R}".
        const std::string text = fmt::format("{{{}}}", token_name(kind));
        const auto t = Template::compile(text);
        ASSERT_EQ(t.segments().size(), 1u) << text;
        EXPECT_EQ(std::get<Segment::Token>(t.segments()[0].value).kind, kind) << text;
    }
}

// The names written out in table order, apart from the table the code uses.
TEST(FormatsCompile, TokenNamesInTableOrder) {
    // A name wrong in the code's own table would still compile back to its kind in the test above;
    // this separate list catches that, and a changed order too.
    const std::vector<std::string> names = {
        "R",     "G",       "B",      "r",       "g",      "b",     "rf",       "gf", "bf", "rd",
        "gd",    "bd",      "rd_pad", "gd_pad",  "bd_pad", "long",  "long_pad", "h",  "s",  "l",
        "v",     "h_pad",   "s_pad",  "l_pad",   "v_pad",  "sv",    "c",        "m",  "y",  "k",
        "c_pad", "m_pad",   "y_pad",  "k_pad",   "ol",     "olp",   "oa",       "ob", "oc", "oh",
        "ohn",   "olp_pad", "oh_pad", "ohn_pad", "oa_pad", "ob_pad"};
    ASSERT_EQ(names.size(), TOKEN_COUNT);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto t = Template::compile("{" + names[i] + "}");
        ASSERT_EQ(t.segments().size(), 1u) << names[i];
        // get_if gives null when the segment is a literal, which is what a misspelt name would
        // compile to, so the pointer is checked before it is used.
        const auto* tok = std::get_if<Segment::Token>(&t.segments()[0].value);
        ASSERT_NE(tok, nullptr) << names[i];
        EXPECT_EQ(static_cast<std::size_t>(tok->kind), i) << names[i];
    }
}

TEST(FormatsCompile, FlagsFollowTheTokens) {
    struct F {
        std::string_view text;
        bool hsl, hsv, cmyk, oklab, s_is_hsv;
    };
    // {s} asks for HSL even when {v} makes it print the HSV value, so "{s} {v}" needs both. {v}
    // sets s_is_hsv with no {s} present, while {sv} needs HSV but leaves the meaning of {s} alone.
    const F cases[] = {
        {"#{R}{G}{B} {long} {rf}", false, false, false, false, false},
        {"{h}", true, false, false, false, false},
        {"{l_pad}", true, false, false, false, false},
        {"{s} {v}", true, true, false, false, true},
        {"{s_pad} {v_pad}", true, true, false, false, true},
        {"{sv}", false, true, false, false, false},
        {"{k_pad}", false, false, true, false, false},
        {"{ol}", false, false, false, true, false},
        {"{ob_pad}", false, false, false, true, false},
        {"{v}", false, true, false, false, true},
    };
    for (const auto& f : cases) {
        const auto t = Template::compile(f.text);
        EXPECT_EQ(t.needs_hsl(), f.hsl) << f.text;
        EXPECT_EQ(t.needs_hsv(), f.hsv) << f.text;
        EXPECT_EQ(t.needs_cmyk(), f.cmyk) << f.text;
        EXPECT_EQ(t.needs_oklab(), f.oklab) << f.text;
        EXPECT_EQ(t.s_is_hsv(), f.s_is_hsv) << f.text;
    }
}

TEST(FormatsCompile, TemplateOutlivesItsSourceText) {
    Template t;
    {
        std::string source = "rgb({rd}, {gd}, {bd})";
        t = Template::compile(source);
        // The text is overwritten before it is destroyed, so a template that merely kept views
        // into it would be likely to show # characters instead of passing on leftover memory.
        source.assign(source.size(), '#');
    }
    EXPECT_EQ(t.render_with({1, 2, 3}, {}), "rgb(1, 2, 3)");
}

}  // namespace
}  // namespace zolt::core::formats
