/*
 * Paints the About card as a pure function of elapsed time over a cached blurred background. A
 * paint builds the glass and the text layout if they are missing, then lays down dimmed glass,
 * title, credits, footer and scanlines, each over the last. A new background empties the glass,
 * which makes the next paint rebuild it; the layout depends on font and texts alone and is kept.
 */
#include "core/about/card.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "build_info.hpp"
#include "core/overlay/glass.hpp"
#include "core/overlay/primitives.hpp"
#include "platform/num.hpp"

namespace zolt::core::about {

namespace prim = overlay::primitives;

namespace {

// Channels times k / 256.
uint32_t dim(uint32_t px, uint32_t k) noexcept {
    // Red and blue share one multiplication, their 16-bit lanes leaving room for the product while
    // k is at most 256. With k = 128, 0x804020 becomes 0x402010; the top byte comes out as 0.
    const uint32_t rb = ((px & 0xFF00FFu) * k >> 8) & 0xFF00FFu;
    const uint32_t g = ((px & 0xFF00u) * k >> 8) & 0xFF00u;
    return rb | g;
}

std::string homepage_domain() {
    std::string_view home = build_info::HOMEPAGE;
    if (auto p = home.find("://"); p != std::string_view::npos) home.remove_prefix(p + 3);
    home = home.substr(0, home.find('/'));
    std::string up(home);
    // toupper is undefined for negative values, which a plain char can hold; hence the cast to
    // unsigned char first.
    for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return up;
}

Texts make_texts() {
    Texts t;
    // The typing steps 18, 7 and 25 in typed_characters and paint count these characters. The text
    // is ASCII, so cutting it by bytes never splits a character.
    t.title = "TINTAVO//COLORPICK SYSTEM";
    t.version = fmt::format("{:<28} // ", fmt::format("v{} \"PRISM\"", build_info::VERSION));
    t.link = homepage_domain();
    t.credit = " (c) 2024-2026 // made in the open by the crew";
    t.lines = {"// CORE",
               "screen capture on every output",
               "zoom without a blurred pixel",
               "color text in every format",
               "picks that stack into a deck",
               "a help panel on frosted glass",
               "history that remembers",
               "one signal to summon it",
               "a tray that stays out of the way",
               " ",
               "// PLATFORMS",
               "wayland compositors",
               "x11 window managers",
               "the desktop portal",
               " ",
               "// THANKS",
               "everyone who filed a bug",
               "everyone who sent a patch",
               "the font designers",
               "the compositor authors",
               "the testers on odd screens",
               "you, for picking colors",
               " ",
               "// HOME",
               "WWW." + homepage_domain(),
               " ",
               "// END OF TRANSMISSION"};
    return t;
}

}  // namespace

const Texts& texts() {
    // Built on the first call and kept for the life of the program, so references to it stay
    // valid.
    static const Texts t = make_texts();
    return t;
}

std::vector<uint32_t> extract_background(const capture::MonitorTile& tile) {
    std::vector<uint32_t> bg(kPixels, 0);
    const int32_t W = num::clamp_cast<int32_t>(tile.width), H = num::clamp_cast<int32_t>(tile.height);
    // A tile whose buffer does not cover its stated size gives an all-black background instead of
    // a read past the end.
    if (tile.words().size() < size_t(tile.width) * tile.height) return bg;
    // A 1920x1080 tile is read from (460, 231). An 800x600 tile is read from (0, 0), fills the top
    // left 800x600 of the card and leaves the rest black.
    const int32_t x0 = std::max((W - int32_t{kWidth}) / 2, 0);
    const int32_t y0 = std::max((H - int32_t{kHeight}) / 2, 0);
    const int32_t n = std::min(W - x0, int32_t{kWidth});
    for (int32_t k = 0; k < int32_t{kHeight} && y0 + k < H && n > 0; ++k) {
        const auto* src = tile.words().data() + size_t(y0 + k) * size_t(W) + size_t(x0);
        std::copy(src, src + n, bg.data() + size_t(k) * kWidth);
    }
    return bg;
}

size_t typed_characters(uint64_t t) noexcept {
    if (t < 500) return 0;
    // Typing runs in two bursts around a two-second pause: t = 1000 gives 9 characters, t = 3750
    // gives 18 + 3 = 21.
    if (t < 1500) return num::sat_cast<size_t>(static_cast<float>(t - 500) / 1000.0f * 18.0f);
    if (t < 3500) return 18;
    if (t < 4000) return 18 + num::sat_cast<size_t>(static_cast<float>(t - 3500) / 500.0f * 7.0f);
    return 25;
}

Card::Card(text::FontBytes hud_font, std::vector<uint32_t> background)
    : text_(std::move(hud_font), 52.0f), background_(std::move(background)) {
    // Guarantees the full card size that paint hands to the blur, whatever length came in.
    background_.resize(kPixels, 0);
}

void Card::set_background(std::vector<uint32_t> background) {
    background_ = std::move(background);
    background_.resize(kPixels, 0);
    // Empty glass is the sign for paint to blur again.
    glass_.clear();
}

void Card::measure() {
    const Texts& t = texts();
    Layout l;
    // Centres the complete title, so the letters do not shift while it is being typed.
    l.title_x =
        num::sat_cast<int32_t>((1000.0f - text_.measure_text_bounds(t.title, 1.2f, 1.0f).first) * 0.5f);
    l.slash_step = text_.measure_text_bounds("/", 1.0f, 1.0f).first * 0.8f;
    l.blank_step = text_.measure_text_bounds(" ", 1.0f, 1.0f).first * 1.2f;
    // The link follows the version text, which is drawn from x = 40 at a quarter size. A version
    // measuring 1200 at full size puts the link at 340.
    l.link_x = 40 + num::round_sat<int32_t>(0.25f * text_.measure_text_bounds(t.version, 1.0f, 1.0f).first);
    l.link_width = num::round_sat<int32_t>(0.25f * text_.measure_text_bounds(t.link, 1.0f, 1.0f).first);
    l.credit_width = text_.measure_text_bounds(t.credit, 0.25f, 1.0f).first;
    for (const auto& line : t.lines) l.line_sizes.push_back(text_.measure_text_bounds(line, 0.35f, 1.0f));
    layout_ = std::move(l);
}

void Card::paint(std::span<uint32_t> frame, uint64_t t_ms) {
    if (frame.size() < kPixels) return;
    const Texts& tx = texts();
    const double s = static_cast<double>(t_ms) / 1000.0;
    // The blur is done once per background; later frames reuse its result and change the
    // brightness alone.
    if (glass_.empty()) {
        glass_.assign(kPixels, 0);
        scratch_a_.assign(kPixels, 0);
        scratch_b_.assign(kPixels, 0);
        overlay::glass::draw_frosted_rect(glass_, kWidth, kHeight, 0, 0, kWidth, kHeight, background_,
                                          scratch_a_, scratch_b_, 20, 0, 0.0f);
    }
    // The glass at 40 to 50 % brightness, breathing.
    const auto k = static_cast<uint32_t>(
        std::clamp(std::trunc(256.0 * (1.0 - (0.55 + 0.05 * std::sin(0.5 * s)))), 0.0, 4294967295.0));
    // At t = 0 the factor is 256 x 0.45 cut to 115, so a channel of 255 becomes 114. Writing all
    // pixels also wipes the previous frame.
    for (size_t i = 0; i < kPixels; ++i) frame[i] = dim(glass_[i], k);
    if (!layout_) measure();
    const Layout& l = *layout_;
    link_ = Rect{l.link_x, 558, l.link_width, 30};

    prim::draw_rect(frame, kWidth, kHeight, 0, 0, kWidth, kHeight, 0x33FFFFFF);
    std::fill(frame.begin(), frame.begin() + 4 * kWidth, 0x00FF3B3Bu);

    const size_t n = typed_characters(t_ms);
    auto r = [](double v) { return num::round_sat<int32_t>(v); };
    // Unrelated frequencies keep the two shadows from moving together. At t = 0 the first sits at
    // (1, 1) and the second at (2, 1).
    const int32_t dx1 = r(1.8 * std::sin(23 * s) + 0.7 * std::cos(47 * s));
    const int32_t dy1 = r(1.2 * std::cos(19 * s) + 0.5 * std::sin(61 * s));
    const int32_t dx2 = r(2.1 * std::cos(31 * s) + 0.4 * std::sin(53 * s));
    const int32_t dy2 = r(1.5 * std::sin(27 * s) + 0.6 * std::cos(43 * s));
    const bool cursor = std::sin(4 * s) > 0;
    const std::string_view shown = std::string_view(tx.title).substr(0, n);
    // The cursor follows the typed part, not the full title, so it moves right with each new
    // character.
    const int32_t cursor_x =
        l.title_x + num::sat_cast<int32_t>(l.blank_step) +
        num::sat_cast<int32_t>(1.2f * text_.measure_text_bounds(shown, 1.0f, 1.0f).first);
    // The three slashes stand left of the title, one step apart. With a step of 20 they start 100,
    // 80 and 60 pixels before it.
    const std::array<int32_t, 3> slash_x = {
        l.title_x - num::sat_cast<int32_t>(5 * l.slash_step),
        l.title_x - num::sat_cast<int32_t>(5 * l.slash_step) + num::sat_cast<int32_t>(l.slash_step),
        l.title_x - num::sat_cast<int32_t>(5 * l.slash_step) + num::sat_cast<int32_t>(2 * l.slash_step)};
    auto layer = [&](int32_t ox, int32_t oy, uint32_t color, std::array<uint32_t, 3> slashes, float dimness) {
        text_.draw_text_scaled(frame, kWidth, kHeight, l.title_x + ox, 123 + oy, shown, color, std::nullopt,
                               1.2f, 1.0f, dimness);
        if (cursor)
            text_.draw_text_scaled(frame, kWidth, kHeight, cursor_x + ox, 123 + oy, "\u2588", color,
                                   std::nullopt, 1.2f, 1.0f, dimness);
        for (int i = 0; i < 3; ++i)
            text_.draw_text_scaled(frame, kWidth, kHeight, slash_x[size_t(i)] + ox, 123 + oy, "/",
                                   slashes[size_t(i)], std::nullopt, 1.2f, 1.0f, dimness);
    };
    // The two colored shadows go first at reduced strength; drawn after the white title they would
    // cover it.
    layer(dx1, dy1, 0xFF3B3B, {0xFF3B3B, 0xFF3B3B, 0xFF3B3B}, 0.6f);
    layer(dx2, dy2, 0x00A2FF, {0x00A2FF, 0x00A2FF, 0x00A2FF}, 0.6f);
    layer(0, 0, 0xFFFFFF, {0xFF3B3B, 0x12FF0E, 0x00A2FF}, 1.0f);

    // The full title appears at four seconds, so s - 4 below is never negative and the credits
    // start from the bottom.
    if (n == 25) {
        // The cycle of 1833 is the card's 618 plus 27 lines of 45 pixels. At its end the last line
        // is at -45, outside the visible band, so the restart does not show. Adding or removing a
        // line changes this number.
        const double y0 = 618.0 - std::fmod((s - 4.0) * 40.0, 1833.0);
        for (size_t i = 0; i < tx.lines.size(); ++i) {
            const double y = y0 + 45.0 * static_cast<double>(i);
            if (y < 216.3 || y > 494.4) continue;
            // Each line is centred by its own width, then swayed by up to 15 pixels. The phase
            // depends on y, so neighbouring lines bend like a wave.
            const int32_t x = num::sat_cast<int32_t>((1000.0 - l.line_sizes[i].first) * 0.5) +
                              num::sat_cast<int32_t>(15.0 * std::sin(0.01 * y + 3.0 * s));
            const uint32_t color = tx.lines[i].starts_with("//") ? 0xFFCC00 : 0xFFFFFF;
            text_.draw_text_scaled(frame, kWidth, kHeight, x, num::sat_cast<int32_t>(y), tx.lines[i], color,
                                   std::nullopt, 0.35f, 1.0f, 1.0f);
        }
    }
    text_.draw_text_scaled(frame, kWidth, kHeight, 40, 568, tx.version, 0xFFCC00, std::nullopt, 0.25f, 1.0f,
                           0.8f);
    text_.draw_text_scaled(frame, kWidth, kHeight, l.link_x, 568, tx.link, 0x5EEAD4, std::nullopt, 0.25f,
                           1.0f, 0.8f);
    // The credit ends at 960, mirroring the 40-pixel margin on the left.
    text_.draw_text_scaled(frame, kWidth, kHeight, 960 - num::sat_cast<int32_t>(l.credit_width), 568,
                           tx.credit, 0x8072FF, std::nullopt, 0.25f, 1.0f, 0.8f);

    const double frac = 0.15 * s - std::floor(0.15 * s);
    const double scan = 618.0 * frac;
    // One row in three is darkened, to 180/256, or 230/256 within 10 pixels of the sweep, which
    // crosses the card in about 6.7 seconds. Coming last, it covers the text as well.
    for (uint32_t y = 0; y < kHeight; y += 3) {
        const uint32_t kk = std::fabs(static_cast<double>(y) - scan) < 10.0 ? 230 : 180;
        auto row = frame.subspan(size_t(y) * kWidth, kWidth);
        for (auto& px : row) px = dim(px, kk);
    }
    // The glass is made; its working storage goes.
    if (!scratch_a_.empty() || scratch_a_.capacity()) {
        // Swapping with an empty vector gives up the memory, which clear() would keep. A later
        // background change allocates it again.
        std::vector<uint32_t>().swap(scratch_a_);
        std::vector<uint32_t>().swap(scratch_b_);
    }
}

}  // namespace zolt::core::about
