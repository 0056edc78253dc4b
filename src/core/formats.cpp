/*
 * Turns template text with brace tokens into a list of segments, then writes a color through that
 * list as text. Compiling does the brace scanning and also notes which color models the found
 * tokens need. Rendering relies on those notes: it fills one Models record from the color first,
 * then walks the segments and hands the values to small formatting helpers that append to the
 * caller's string. A token whose model was not noted would print zeros, so the notes and the
 * rendering switch must change together.
 */
#include "core/formats.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>

#include "platform/num.hpp"

namespace zolt::core::formats {
namespace {

// Indexed by the numeric value of TokenKind, in both directions: token_name reads by index and
// token_from_name casts the index back. A new name must sit at the same position here as its
// enumerator does in the header.
constexpr std::array<std::string_view, TOKEN_COUNT> TOKEN_NAMES = {
    "R",     "G",       "B",      "r",       "g",      "b",      "rf",       "gf", "bf", "rd",
    "gd",    "bd",      "rd_pad", "gd_pad",  "bd_pad", "long",   "long_pad", "h",  "s",  "l",
    "v",     "h_pad",   "s_pad",  "l_pad",   "v_pad",  "sv",     "c",        "m",  "y",  "k",
    "c_pad", "m_pad",   "y_pad",  "k_pad",   "ol",     "olp",    "oa",       "ob", "oc", "oh",
    "ohn",   "olp_pad", "oh_pad", "ohn_pad", "oa_pad", "ob_pad",
};
// Ties the count to the last enumerator, so a token inserted before ob_pad without raising
// TOKEN_COUNT stops the build. The matching order of names and enumerators is kept by hand.
static_assert(static_cast<std::size_t>(TokenKind::ob_pad) + 1 == TOKEN_COUNT);

// The longest token name; longer brace contents are never looked up.
constexpr std::size_t MAX_NAME = 8;

bool in(TokenKind k, std::initializer_list<TokenKind> set) {
    return std::find(set.begin(), set.end(), k) != set.end();
}

// Values of the color models, computed once per rendering; models no token
// needs stay zero.
struct Models {
    // Degrees up to 360, which do not fit the 8 bits that suffice for the percentages below.
    uint16_t hue = 0;
    uint8_t hsl_s = 0;
    uint8_t hsl_l = 0;
    uint8_t hsv_s = 0;
    uint8_t hsv_v = 0;
    // In the order cyan, magenta, yellow, black, as percentages.
    uint8_t cmyk[4] = {0, 0, 0, 0};
    Oklab lab;
    double chroma = 0;
    double oklch_hue = 0;
    // False while the chroma is too small for a hue to mean anything; oklch_hue then stays 0, and
    // the {ohn} tokens print "none".
    bool hue_defined = false;
};

uint8_t percent(float fraction) { return num::round_sat<uint8_t>(fraction * 100.0f); }

void compute_hsx(const Color& c, bool hsl, bool hsv, Models& out) {
    // Single precision throughout, as the printed values have always been made.
    const float r = static_cast<float>(c.r) / 255.0f;
    const float g = static_cast<float>(c.g) / 255.0f;
    const float b = static_cast<float>(c.b) / 255.0f;
    const float max = std::max({r, g, b});
    const float min = std::min({r, g, b});
    const float delta = max - min;

    // HSL and HSV share the hue, so it is computed whichever of the two was asked for. For the
    // color 18, 52, 86 blue is largest: (18 - 52) / 68 + 4 = 3.5, times 60 gives 210.
    float h = 0;
    // A gray has no spread between its channels; skipping it avoids a division by zero and leaves
    // the hue at 0.
    if (delta != 0) {
        if (max == r) {
            // fmod keeps the sign, so a red with more blue than green comes out negative here and
            // is brought back by the 360 added below. For 255, 0, 128 this is about -0.5, hence
            // -30 and finally 330 degrees.
            h = std::fmod((g - b) / delta, 6.0f);
        } else if (max == g) {
            h = (b - r) / delta + 2.0f;
        } else {
            h = (r - g) / delta + 4.0f;
        }
    }
    float degrees = 60.0f * h;
    if (degrees < 0) degrees += 360.0f;
    out.hue = num::round_sat<uint16_t>(degrees);

    if (hsl) {
        const float l = (max + min) / 2.0f;
        float s = 0;
        // The divisor reaches zero only for black and white, where delta is zero too, so the test
        // also guards the division. The clamp absorbs float error just past 1. For 18, 52, 86:
        // 0.267 / 0.408 gives 65 percent.
        if (delta != 0) s = std::clamp(delta / (1.0f - std::fabs(2.0f * l - 1.0f)), 0.0f, 1.0f);
        out.hsl_s = percent(s);
        out.hsl_l = percent(l);
    }
    if (hsv) {
        out.hsv_v = percent(max);
        // Black has no maximum to divide by and counts as unsaturated. For 18, 52, 86 this is 68 /
        // 86, or 79 percent, against 65 in HSL.
        out.hsv_s = max == 0 ? 0 : percent(delta / max);
    }
}

void compute_cmyk(const Color& c, Models& out) {
    const float r = static_cast<float>(c.r) / 255.0f;
    const float g = static_cast<float>(c.g) / 255.0f;
    const float b = static_cast<float>(c.b) / 255.0f;
    const float k = 1.0f - std::max({r, g, b});
    // Exactly 1 only when the three channels are 0. The formulas below would then divide zero by
    // zero.
    if (k == 1.0f) {
        out.cmyk[0] = out.cmyk[1] = out.cmyk[2] = 0;
        out.cmyk[3] = 100;
        return;
    }
    // 1 - k is the largest channel, so that channel's ink comes out as 0. For 18, 52, 86 the four
    // results are 79, 40, 0 and 66.
    out.cmyk[0] = percent((1.0f - r - k) / (1.0f - k));
    out.cmyk[1] = percent((1.0f - g - k) / (1.0f - k));
    out.cmyk[2] = percent((1.0f - b - k) / (1.0f - k));
    out.cmyk[3] = percent(k);
}

void compute_oklab(const Color& c, Models& out) {
    out.lab = c.to_oklab();
    out.chroma = std::sqrt(out.lab.a * out.lab.a + out.lab.b * out.lab.b);
    out.hue_defined = out.chroma >= 0.002;
    if (out.hue_defined) {
        double h = std::atan2(out.lab.b, out.lab.a) * 57.29577951308232;
        // atan2 answers in -180..180 once converted to degrees; the negative half is moved up so
        // that the hue runs from 0 to 360.
        if (h < 0) h += 360.0;
        out.oklch_hue = h;
    }
}

// printf's %.*f: correctly rounded from the exact binary value, minus sign
// kept on values that round to zero, never an exponent.
void fixed(std::string& out, std::size_t places, double value) {
    // The public padding functions reach this without passing through render_append's own clamp.
    // The limit also keeps the cast to int and the buffer size below in range.
    places = std::min(places, MAX_PLACES);
    // The formatting library loses digits beyond about 767 places; the C
    // library writes every one of them exactly.
    if (places < 700) {
        fmt::format_to(std::back_inserter(out), "{:.{}f}", value, places);
        return;
    }
    const std::size_t at = out.size();
    // Room for the places, the point, a sign and the integer digits of any double.
    out.resize(at + places + std::numeric_limits<double>::max_exponent10 + 8);
    const int n = std::snprintf(out.data() + at, out.size() - at, "%.*f", static_cast<int>(places), value);
    // snprintf counts without its terminating zero, so this trims the string to the digits
    // written. A negative result signals an error and leaves the string as it was on entry.
    out.resize(at + static_cast<std::size_t>(std::max(n, 0)));
}

void hex2(std::string& out, uint8_t v, bool upper) {
    constexpr std::string_view UPPER = "0123456789ABCDEF";
    constexpr std::string_view LOWER = "0123456789abcdef";
    const std::string_view digits = upper ? UPPER : LOWER;
    out += digits[v >> 4];
    out += digits[v & 0xF];
}

void decimal(std::string& out, uint32_t v) {
    const fmt::format_int f(v);
    out.append(f.data(), f.size());
}

// An integer filled with zeros to `digits` digits; the fill is dimmed and the
// digits are always preceded by DIM_OFF.
void zero_padded(std::string& out, uint32_t v, std::size_t digits) {
    const fmt::format_int f(v);
    // With three digits, 7 becomes DIM_ON "00" DIM_OFF "7", while 210 gets only DIM_OFF before it.
    // A number wider than the field is never cut.
    if (f.size() < digits) {
        out += DIM_ON;
        out.append(digits - f.size(), '0');
    }
    out += DIM_OFF;
    out.append(f.data(), f.size());
}

// The three-digit form of channels, hue and percentages.
void padded_int(std::string& out, uint32_t v) { zero_padded(out, v, 3); }

}  // namespace

std::string_view token_name(TokenKind kind) noexcept {
    const auto i = static_cast<std::size_t>(kind);
    return i < TOKEN_COUNT ? TOKEN_NAMES[i] : std::string_view{};
}

std::optional<TokenKind> token_from_name(std::string_view name) noexcept {
    if (name.empty() || name.size() > MAX_NAME) return std::nullopt;
    // The comparison must stay case-sensitive, since R and r are different tokens. A linear search
    // is enough because names are looked up while compiling, not while rendering.
    for (std::size_t i = 0; i < TOKEN_COUNT; ++i) {
        if (TOKEN_NAMES[i] == name) return static_cast<TokenKind>(i);
    }
    return std::nullopt;
}

Oklab Color::to_oklab() const noexcept {
    auto linear = [](uint8_t v) {
        const double c = v / 255.0;
        // The sRGB curve is a straight line near black and a power above it; the matrices below
        // expect linear light.
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    const double lr = linear(r);
    const double lg = linear(g);
    const double lb = linear(b);

    // Each row's weights add up to 1 within rounding, so a gray gives three nearly equal values
    // and white ends with a lightness of about 1.
    const double l = 0.4122214708 * lr + 0.5363325363 * lg + 0.0514459929 * lb;
    const double m = 0.2119034982 * lr + 0.6806995451 * lg + 0.1073969566 * lb;
    const double s = 0.0883024619 * lr + 0.2817188376 * lg + 0.6299787005 * lb;

    const double l_ = std::cbrt(l);
    const double m_ = std::cbrt(m);
    const double s_ = std::cbrt(s);

    Oklab out;
    out.l = 0.2104542553 * l_ + 0.7936177850 * m_ - 0.0040720468 * s_;
    out.a = 1.9779984951 * l_ - 2.4285922050 * m_ + 0.4505937099 * s_;
    out.b = 0.0259040371 * l_ + 0.7827717662 * m_ - 0.8086757660 * s_;
    // The published matrices are rounded to ten places, so a gray lands a
    // hair off the neutral axis and some grays printed "-0.000". A gray has
    // no chroma by definition.
    if (r == g && g == b) out.a = out.b = 0.0;
    return out;
}

Template Template::compile(std::string_view text) {
    Template t;
    std::string pending;
    // Literal text gathers in pending until a token or the end of the text closes the run. That
    // keeps literal segments non-empty and never puts two of them side by side.
    auto flush = [&] {
        if (!pending.empty()) {
            t.segments_.emplace_back().value.emplace<Segment::Literal>(std::move(pending));
            // A moved-from string has an unspecified content, so it is emptied before being filled
            // again.
            pending.clear();
        }
    };

    std::size_t pos = 0;
    // The first "}" after the current "{"; it only moves forward, so a text of
    // many unclosed braces is scanned once, not once per brace.
    std::size_t close = 0;
    while (pos < text.size()) {
        const std::size_t open = text.find('{', pos);
        if (open == std::string_view::npos) {
            pending.append(text.substr(pos));
            break;
        }
        pending.append(text.substr(pos, open - pos));
        // Searched again only once the scan has passed the known brace. When none is left the
        // value stays npos, and the remaining opening braces become literal without another
        // search.
        if (close != std::string_view::npos && close <= open) close = text.find('}', open + 1);
        if (close != std::string_view::npos) {
            if (auto kind = token_from_name(text.substr(open + 1, close - open - 1))) {
                flush();
                t.segments_.emplace_back().value.emplace<Segment::Token>(*kind);
                pos = close + 1;
                continue;
            }
        }
        // Only the brace itself becomes literal and scanning resumes right behind it, so a later
        // brace can still open a token. In "{{R}}" the first try reads "{R" and fails, the second
        // reads "R" and succeeds.
        pending += '{';
        pos = open + 1;
    }
    flush();

    using K = TokenKind;
    for (const auto& seg : t.segments_) {
        const auto* tok = std::get_if<Segment::Token>(&seg.value);
        if (tok == nullptr) continue;
        const K k = tok->kind;
        t.needs_hsl_ |= in(k, {K::h, K::s, K::l, K::h_pad, K::s_pad, K::l_pad});
        t.needs_hsv_ |= in(k, {K::v, K::v_pad, K::sv});
        t.needs_cmyk_ |= in(k, {K::c, K::m, K::y, K::k, K::c_pad, K::m_pad, K::y_pad, K::k_pad});
        // Relies on the OKLab and OKLCH tokens being one unbroken run at the end of the enum.
        t.needs_oklab_ |= k >= K::ol && k <= K::ob_pad;
        // Settled over the whole template before any rendering, so {s} changes meaning even when
        // {v} comes after it. {sv} does not cause the switch, as it names the HSV saturation
        // itself.
        t.s_is_hsv_ |= k == K::v || k == K::v_pad;
    }
    return t;
}

std::string Template::render_with(const Color& color, const RenderOptions& options) const {
    std::string out;
    out.reserve(32);
    render_append(out, color, options);
    return out;
}

// Existing content of out is kept; a caller reusing a buffer clears it itself.
void Template::render_append(std::string& out, const Color& color, const RenderOptions& options) const {
    Models mod;
    if (needs_hsl_ || needs_hsv_) compute_hsx(color, needs_hsl_, needs_hsv_, mod);
    if (needs_cmyk_) compute_cmyk(color, mod);
    if (needs_oklab_) compute_oklab(color, mod);

    const std::optional<std::size_t> precision =
        options.precision ? std::optional(std::min(*options.precision, MAX_PLACES)) : std::nullopt;
    const std::size_t float_places = std::min(options.float_precision, MAX_PLACES);
    // A given precision replaces both defaults: with 2, lightness percentages and hues get two
    // places as well as L, a, b and chroma.
    const std::size_t p = precision.value_or(3);
    const std::size_t hp = precision.value_or(1);
    // Three integer digits, the point and the places: 5 for "210.0". The width is never below 4,
    // which the subtraction for "none" further down depends on.
    const std::size_t ohn_width = precision ? *precision + 4 : 5;
    const uint8_t sat = s_is_hsv_ ? mod.hsv_s : mod.hsl_s;
    // Red is the lowest byte: 18, 52, 86 gives 18 + 13312 + 5636096 = 5649426. The largest value,
    // 16777215, has the eight digits that {long_pad} fills to.
    const uint32_t packed = color.r + 256u * color.g + 65536u * color.b;

    using K = TokenKind;
    for (const auto& seg : segments_) {
        if (const auto* lit = std::get_if<Segment::Literal>(&seg.value)) {
            out += lit->text;
            continue;
        }
        // A new token needs a case here and, if it reads a color model, a place in the flag tests
        // of compile; otherwise it prints that model's zeros.
        switch (std::get<Segment::Token>(seg.value).kind) {
            case K::R:
                hex2(out, color.r, true);
                break;
            case K::G:
                hex2(out, color.g, true);
                break;
            case K::B:
                hex2(out, color.b, true);
                break;
            case K::r:
                hex2(out, color.r, false);
                break;
            case K::g:
                hex2(out, color.g, false);
                break;
            case K::b:
                hex2(out, color.b, false);
                break;
            case K::rf:
                fixed(out, float_places, color.r / 255.0);
                break;
            case K::gf:
                fixed(out, float_places, color.g / 255.0);
                break;
            case K::bf:
                fixed(out, float_places, color.b / 255.0);
                break;
            case K::rd:
                decimal(out, color.r);
                break;
            case K::gd:
                decimal(out, color.g);
                break;
            case K::bd:
                decimal(out, color.b);
                break;
            case K::rd_pad:
                padded_int(out, color.r);
                break;
            case K::gd_pad:
                padded_int(out, color.g);
                break;
            case K::bd_pad:
                padded_int(out, color.b);
                break;
            case K::long_:
                decimal(out, packed);
                break;
            case K::long_pad:
                zero_padded(out, packed, 8);
                break;
            case K::h:
                decimal(out, mod.hue);
                break;
            case K::s:
                decimal(out, sat);
                break;
            case K::l:
                decimal(out, mod.hsl_l);
                break;
            case K::v:
                decimal(out, mod.hsv_v);
                break;
            case K::h_pad:
                padded_int(out, mod.hue);
                break;
            case K::s_pad:
                padded_int(out, sat);
                break;
            case K::l_pad:
                padded_int(out, mod.hsl_l);
                break;
            case K::v_pad:
                padded_int(out, mod.hsv_v);
                break;
            case K::sv:
                decimal(out, mod.hsv_s);
                break;
            case K::c:
                decimal(out, mod.cmyk[0]);
                break;
            case K::m:
                decimal(out, mod.cmyk[1]);
                break;
            case K::y:
                decimal(out, mod.cmyk[2]);
                break;
            case K::k:
                decimal(out, mod.cmyk[3]);
                break;
            case K::c_pad:
                padded_int(out, mod.cmyk[0]);
                break;
            case K::m_pad:
                padded_int(out, mod.cmyk[1]);
                break;
            case K::y_pad:
                padded_int(out, mod.cmyk[2]);
                break;
            case K::k_pad:
                padded_int(out, mod.cmyk[3]);
                break;
            case K::ol:
                fixed(out, p, mod.lab.l);
                break;
            case K::olp:
                fixed(out, hp, 100.0 * mod.lab.l);
                break;
            case K::oa:
                fixed(out, p, mod.lab.a);
                break;
            case K::ob:
                fixed(out, p, mod.lab.b);
                break;
            case K::oc:
                fixed(out, p, mod.chroma);
                break;
            case K::oh:
                fixed(out, hp, mod.oklch_hue);
                break;
            case K::ohn:
                if (mod.hue_defined) {
                    fixed(out, hp, mod.oklch_hue);
                } else {
                    out += "none";
                }
                break;
            case K::olp_pad:
                fixed_padded(out, hp, 0, 100.0 * mod.lab.l);
                break;
            case K::oh_pad:
                fixed_padded(out, hp, 0, mod.oklch_hue);
                break;
            case K::ohn_pad:
                if (mod.hue_defined) {
                    fixed_padded(out, hp, ohn_width, mod.oklch_hue);
                } else {
                    out += DIM_ON;
                    // "none" takes four characters, so the blanks bring it to the width of a
                    // padded hue: one blank at the default width of 5.
                    out.append(ohn_width - 4, ' ');
                    out += DIM_OFF;
                    out += "none";
                }
                break;
            case K::oa_pad:
                signed_padded(out, p, mod.lab.a);
                break;
            case K::ob_pad:
                signed_padded(out, p, mod.lab.b);
                break;
        }
    }
}

void fixed_padded(std::string& out, std::size_t places, std::size_t width, double value) {
    // NaN compares false with everything, so it needs its own test.
    if (std::isnan(value) || value < 0) value = 0;
    std::string s;
    fixed(s, places, value);
    // With zero places there is no point and find returns npos; the minimum then takes the whole
    // string as integer digits.
    const std::size_t n = std::min(s.find('.'), s.size());
    const std::size_t zeros = n < 3 ? 3 - n : 0;
    const std::size_t visible = s.size() + zeros;
    out += DIM_ON;
    // The sizes are unsigned, so the comparison has to come before the subtraction. With one place
    // and width 5, 7.5 has two zeros and five visible characters, so no blanks are added.
    if (width > visible) out.append(width - visible, ' ');
    out.append(zeros, '0');
    out += DIM_OFF;
    out += s;
}

void signed_padded(std::string& out, std::size_t places, double value) {
    std::string s;
    // The magnitude is formatted first, so the sign can follow what is actually printed. At three
    // places -0.0004 reads "0.000" and gets the dimmed plus, while -0.0006 becomes "-0.001".
    fixed(s, places, std::fabs(value));
    const bool nonzero = s.find_first_not_of("0.") != std::string::npos;
    if (value < 0 && nonzero) {
        out += '-';
    } else {
        out += DIM_ON;
        out += '+';
        out += DIM_OFF;
    }
    out += s;
}

}  // namespace zolt::core::formats
