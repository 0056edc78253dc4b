/*
 * Turns a color into the framed text the magnifier shows and works out how far that text must
 * shrink. The display template is looked up for the effective format, its tokens are swapped for
 * padded forms, and the result is compiled and measured in characters. Those steps run when the
 * cached source or precisions differ; otherwise the cached template goes straight to rendering.
 * Rendering fills one buffer, and a second pass copies it line by line between the paddings into
 * another, which is what the caller gets a view of.
 */
#include "core/overlay/magnifier.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "platform/unicode.hpp"

namespace zolt::core::overlay::magnifier {

using formats::TokenKind;

// Makes one pass over the text per pair. No replacement contains a pattern from the table, so a
// token already padded is not rewritten by a later pass: "{h}" becomes "{h_pad}", which no longer
// matches "{h}".
std::string rewrite_for_display(std::string_view display_template) {
    // Applied in this order to every occurrence.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kRewrites = {{
        {"{nl}", "\n"},
        {"{rd}", "{rd_pad}"},
        {"{gd}", "{gd_pad}"},
        {"{bd}", "{bd_pad}"},
        {"{h}", "{h_pad}"},
        {"{s}", "{s_pad}"},
        {"{l}", "{l_pad}"},
        {"{v}", "{v_pad}"},
        {"{c}", "{c_pad}"},
        {"{m}", "{m_pad}"},
        {"{y}", "{y_pad}"},
        {"{k}", "{k_pad}"},
        {"{long}", "{long_pad}"},
        {"{olp}", "{olp_pad}"},
        {"{oh}", "{oh_pad}"},
        {"{ohn}", "{ohn_pad}"},
        {"{oa}", "{oa_pad}"},
        {"{ob}", "{ob_pad}"},
    }};
    std::string text(display_template);
    std::string next;
    for (const auto& [from, to] : kRewrites) {
        if (text.find(from) == std::string::npos) continue;
        next.clear();
        std::size_t pos = 0;
        for (;;) {
            const std::size_t hit = text.find(from, pos);
            if (hit == std::string::npos) break;
            next.append(text, pos, hit - pos);
            next.append(to);
            // The search resumes behind the replaced token, so the inserted text is not scanned
            // again in this pass.
            pos = hit + from.size();
        }
        next.append(text, pos, std::string::npos);
        text.swap(next);
    }
    return text;
}

namespace {

// Columns one token is expected to take. p is the format's own precision and may be absent; fp is
// the number of places used for the float channels. These are layout estimates, not limits on what
// rendering writes.
std::size_t token_width(TokenKind k, std::optional<std::size_t> p, std::size_t fp) {
    switch (k) {
        case TokenKind::R:
        case TokenKind::G:
        case TokenKind::B:
        case TokenKind::r:
        case TokenKind::g:
        case TokenKind::b:
            return 2;
        case TokenKind::rf:
        case TokenKind::gf:
        case TokenKind::bf:
            // A leading digit and the point come on top of the places, so two places give 4
            // columns, as in "0.53"; with no places the point goes too and one digit is left.
            return fp == 0 ? 1 : fp + 2;
        case TokenKind::rd:
        case TokenKind::gd:
        case TokenKind::bd:
        case TokenKind::rd_pad:
        case TokenKind::gd_pad:
        case TokenKind::bd_pad:
            return 3;
        case TokenKind::long_:
        case TokenKind::long_pad:
            return 8;
        case TokenKind::h:
        case TokenKind::s:
        case TokenKind::l:
        case TokenKind::v:
        case TokenKind::h_pad:
        case TokenKind::s_pad:
        case TokenKind::l_pad:
        case TokenKind::v_pad:
        case TokenKind::sv:
        case TokenKind::c:
        case TokenKind::m:
        case TokenKind::y:
        case TokenKind::k:
        case TokenKind::c_pad:
        case TokenKind::m_pad:
        case TokenKind::y_pad:
        case TokenKind::k_pad:
            return 3;
        case TokenKind::ol:
        case TokenKind::oc:
            return !p ? 5 : (*p == 0 ? 1 : *p + 2);
        case TokenKind::olp:
        case TokenKind::oh:
        case TokenKind::olp_pad:
        case TokenKind::oh_pad:
            // Allows three digits before the point: 6 columns at two places, 3 at none.
            return !p ? 5 : (*p == 0 ? 3 : *p + 4);
        case TokenKind::oa:
        case TokenKind::ob:
        case TokenKind::oa_pad:
        case TokenKind::ob_pad:
            // One column more than the ol and oc case at the same precision, such as 5 against 4
            // at two places.
            return !p ? 6 : (*p == 0 ? 2 : *p + 3);
        case TokenKind::ohn:
        case TokenKind::ohn_pad:
            return !p ? 5 : *p + 4;
    }
    return 0;
}

// Code points of UTF-8 text; malformed bytes count one each.
std::size_t count_code_points(std::string_view s) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++count) i += platform::decode_utf8(s, i).length;
    return count;
}

// Printable code points of UTF-8 text (what a literal run shows).
std::size_t count_chars(std::string_view s) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size();) {
        const platform::Utf8Char ch = platform::decode_utf8(s, i);
        const char32_t c = ch.code_point;
        // Skips the control ranges below 0x20 and from 0x7F to 0x9F, which would otherwise widen
        // the estimate and shrink the font for nothing.
        if (c >= 0x20 && !(c >= 0x7F && c <= 0x9F)) ++count;
        i += ch.length;
    }
    return count;
}

}  // namespace

// The running line carries over from one segment to the next, because a line can mix literals and
// tokens; a line break inside a literal closes it. "#{R}{G}{B}" adds 1 + 2 + 2 + 2 and gives 7.
std::size_t estimate_width(const formats::Template& compiled, std::optional<std::size_t> precision,
                           std::size_t float_precision) {
    std::size_t widest = 0;
    std::size_t line = 0;
    for (const auto& seg : compiled.segments()) {
        if (const auto* lit = std::get_if<formats::Segment::Literal>(&seg.value)) {
            std::string_view rest = lit->text;
            for (;;) {
                const std::size_t nl = rest.find('\n');
                line += count_chars(rest.substr(0, nl));
                if (nl == std::string_view::npos) break;
                widest = std::max(widest, line);
                line = 0;
                rest.remove_prefix(nl + 1);
            }
        } else {
            line +=
                token_width(std::get<formats::Segment::Token>(seg.value).kind, precision, float_precision);
        }
    }
    // The last line has no break after it, so it is compared here.
    return std::max(widest, line);
}

// Full size up to 13 characters, then a gradual shrink: 27 characters give 0.5 to the power 0.8,
// about 0.57. The exponent below 1 lets wider text still take more room, just less than in
// proportion.
float font_scale_for_width(std::size_t width) noexcept {
    if (width < 14) return 1.0f;
    return std::pow(13.5f / static_cast<float>(width), 0.8f);
}

std::string_view Magnifier::prepare_text(const config::Config& config, uint8_t red, uint8_t green,
                                         uint8_t blue) {
    const auto& tc = config.templates;
    const std::string_view key = tc.resolved_selected_key();

    // Used when the format has neither a show nor a copy template; a show template wins over a
    // copy template.
    std::string_view display = "#{R}{G}{B}";
    if (const auto* show = tc.show.entries.find(key)) {
        display = *show;
    } else if (const auto* copy = tc.copy.entries.find(key)) {
        display = *copy;
    }

    std::optional<std::size_t> precision;
    std::size_t float_precision = tc.float_precision;
    if (const auto* meta = tc.meta.find(key)) {
        precision = meta->precision;
        // A format's own precision overrides the general float precision, while the optional
        // itself is kept too, since the width estimate treats an absent precision differently from
        // a set one.
        if (precision) float_precision = *precision;
    }

    // Compares the template text rather than the format key, so switching between formats with
    // equal templates and precisions keeps the compiled one.
    if (!text_cache || text_cache->source != display || text_cache->float_precision != float_precision ||
        text_cache->precision != precision) {
        CachedTemplate fresh;
        fresh.precision = precision;
        fresh.float_precision = float_precision;
        // display is a view into the config or a literal, so the cache keeps its own copy to
        // compare against after the config changes.
        fresh.source = std::string(display);
        fresh.template_ = formats::Template::compile(rewrite_for_display(display));
        const std::size_t w = count_code_points(config.font.padding_left) +
                              count_code_points(config.font.padding_right) +
                              estimate_width(fresh.template_, precision, float_precision);
        fresh.font_scale = font_scale_for_width(w);
        text_cache = std::move(fresh);
    }

    body_.clear();
    text_cache->template_.render_append(
        body_, formats::Color{red, green, blue},
        formats::RenderOptions{text_cache->precision, text_cache->float_precision});
    const std::string_view body = body_;

    const std::string& pl = config.font.padding_left;
    const std::string& pr = config.font.padding_right;
    std::string& out = code_text_;
    out.clear();
    std::size_t start = 0;
    // Runs once more than there are line breaks, so the last line is framed as well and an empty
    // body still yields both paddings. With one space on either side, "a\nb" becomes " a \n b ".
    for (;;) {
        const std::size_t nl = body.find('\n', start);
        out.append(pl);
        out.append(body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        out.append(pr);
        if (nl == std::string_view::npos) break;
        out.push_back('\n');
        start = nl + 1;
    }
    return out;
}

}  // namespace zolt::core::overlay::magnifier
