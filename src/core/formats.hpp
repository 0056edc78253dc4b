#pragma once
// The color model and the format-template language: a picked color becomes
// text such as "hsl({h}, {s}%, {l}%)" -> "hsl(210, 65%, 20%)".
//
// Compile a template once (all scanning happens there), render it as often as
// needed. Padded tokens wrap their fill (leading zeros, fill blanks, a plus
// sign) in the dim markers DIM_ON / DIM_OFF; only the overlay's text renderer
// interprets them, every other consumer passes them on unchanged.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zolt::core::formats {

// Starts a run drawn at the opacity font.dim_zeros.
inline constexpr char DIM_ON = '\x01';
// Ends that run. A padded value with no fill (three digits) still carries it.
inline constexpr char DIM_OFF = '\x02';

// Largest number of decimal places any token writes; larger requested
// precisions are clamped to it, so that a stray huge value cannot make
// formatting allocate without limit.
inline constexpr std::size_t MAX_PLACES = 65535;

// OKLab coordinates: L in 0..1, a and b roughly -0.4..0.4.
struct Oklab {
    double l = 0;
    double a = 0;
    double b = 0;
};

// An sRGB color, three 8-bit channels. A plain value, copied freely.
struct Color {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;

    // sRGB transfer decode, then the published OKLab transform. Gray colors
    // (all channels equal) give a = b = 0 exactly.
    [[nodiscard]] Oklab to_oklab() const noexcept;

    friend bool operator==(const Color&, const Color&) = default;
};

// The 46 tokens, in the order of the token table (R is 0, ob_pad is 45).
// Enumerators carry the token's own name; {long} is `long_` (a keyword).
// clang-format off
enum class TokenKind : uint8_t {
    R, G, B,
    r, g, b,
    rf, gf, bf,
    rd, gd, bd,
    rd_pad, gd_pad, bd_pad,
    long_, long_pad,
    h, s, l, v,
    h_pad, s_pad, l_pad, v_pad,
    sv,
    c, m, y, k,
    c_pad, m_pad, y_pad, k_pad,
    ol, olp, oa, ob, oc, oh, ohn,
    olp_pad, oh_pad, ohn_pad,
    oa_pad, ob_pad,
};
// clang-format on

inline constexpr std::size_t TOKEN_COUNT = 46;

// The name written between the braces ("R", "long", "ohn_pad").
[[nodiscard]] std::string_view token_name(TokenKind kind) noexcept;
// The token a name stands for; case-sensitive, exact; nullopt for anything else.
[[nodiscard]] std::optional<TokenKind> token_from_name(std::string_view name) noexcept;

// One piece of a compiled template: a literal run (never empty) or a token.
struct Segment {
    struct Literal {
        std::string text;
        friend bool operator==(const Literal&, const Literal&) = default;
    };
    struct Token {
        TokenKind kind;
        friend bool operator==(const Token&, const Token&) = default;
    };
    std::variant<Literal, Token> value;

    friend bool operator==(const Segment&, const Segment&) = default;
};

// Precision settings, built by each caller per rendering.
struct RenderOptions {
    // The format's precision (templates.meta). Absent: OKLab/OKLCH values use
    // 3 places (L, a, b, chroma) and 1 place (lightness percentage, hue).
    std::optional<std::size_t> precision;
    // Places of the RGB fraction tokens {rf} {gf} {bf}.
    std::size_t float_precision = 20;
};

class Template {
  public:
    // Never fails: a brace pair naming no token, an empty pair and an unclosed
    // brace stay literal text. "{{R}}" is "{", the token R, "}".
    [[nodiscard]] static Template compile(std::string_view text);

    // Renders for one color; computes only the color models some token needs.
    [[nodiscard]] std::string render_with(const Color& color, const RenderOptions& options) const;
    // The same text appended to `out`, so a caller rendering every frame can
    // reuse one buffer instead of allocating a new string each time.
    void render_append(std::string& out, const Color& color, const RenderOptions& options) const;

    [[nodiscard]] const std::vector<Segment>& segments() const noexcept { return segments_; }
    // Any of h, s, l and their pad forms.
    [[nodiscard]] bool needs_hsl() const noexcept { return needs_hsl_; }
    // Any of v, v_pad, sv.
    [[nodiscard]] bool needs_hsv() const noexcept { return needs_hsv_; }
    // Any of c, m, y, k and their pad forms.
    [[nodiscard]] bool needs_cmyk() const noexcept { return needs_cmyk_; }
    // Any OKLab or OKLCH token.
    [[nodiscard]] bool needs_oklab() const noexcept { return needs_oklab_; }
    // {v} or {v_pad} is present: {s} and {s_pad} then print the HSV saturation.
    [[nodiscard]] bool s_is_hsv() const noexcept { return s_is_hsv_; }

  private:
    std::vector<Segment> segments_;
    bool needs_hsl_ = false;
    bool needs_hsv_ = false;
    bool needs_cmyk_ = false;
    bool needs_oklab_ = false;
    bool s_is_hsv_ = false;
};

// Appends value fixed with `places` decimals, its integer part filled with
// zeros to three digits and the whole filled with leading blanks to `width`
// characters: DIM_ON, blanks, zeros, DIM_OFF, digits. Negative values and NaN
// count as 0.
void fixed_padded(std::string& out, std::size_t places, std::size_t width, double value);

// Appends value fixed with `places` decimals behind its sign: "-" for a value
// that stays negative after rounding, else a dimmed plus (DIM_ON "+" DIM_OFF).
void signed_padded(std::string& out, std::size_t places, double value);

}  // namespace zolt::core::formats
