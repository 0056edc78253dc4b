/*
 * Checks the text the magnifier shows for a color and the font scale that goes with it.
 * prepare_text picks a template for the selected format, turns its values into padded forms,
 * renders the color and frames each line with the paddings. The compiled template stays in
 * text_cache, and font_scale answers from the width estimated for it. That estimate takes the
 * template and the precisions but no color, so the scale holds still while the color changes. The
 * later tests call the rewriting, the estimate and the scale formula directly.
 */
#include "core/overlay/magnifier.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using zolt::core::config::Config;
using zolt::core::config::FormatMeta;
using zolt::core::formats::RenderOptions;
using zolt::core::formats::Template;
using namespace zolt::core::overlay::magnifier;

// Each test starts with an empty text cache, so its first prepare_text has to build the entry.
Magnifier fresh() { return Magnifier(zolt::core::text::TextRenderer(nullptr, 20.0f)); }

// Fixes the paddings and the format the expectations rely on: two spaces on either side add 4 to
// each line's width. Tests edit their own copy of the defaults.
Config base() {
    Config c = zolt::core::config::DEFAULT_INSTANCE();
    c.font.padding_left = "  ";
    c.font.padding_right = "  ";
    c.templates.selected = "html";
    return c;
}

TEST(MagnifierText, DefaultHtmlFormat) {
    Magnifier m = fresh();
    EXPECT_EQ(m.font_scale(), 1.0f);  // nothing cached yet
    EXPECT_EQ(m.prepare_text(base(), 0x12, 0xAB, 0x0F), "  #12AB0F  ");
    EXPECT_EQ(m.font_scale(), 1.0f);  // W = 4 + 7 = 11
}

// Fifteen characters plus 4 of padding pass the limit of 13, so the scale drops to (13.5 /
// 19)^0.8, about 0.76.
TEST(MagnifierText, WideTemplateShrinksTheFont) {
    Config c = base();
    c.templates.show.entries.insert_or_assign("html", "rgb({r}, {g}, {b})");
    Magnifier m = fresh();
    EXPECT_EQ(m.prepare_text(c, 0xAB, 0x01, 0xFF), "  rgb(ab, 01, ff)  ");
    EXPECT_FLOAT_EQ(m.font_scale(), std::pow(13.5f / 19.0f, 0.8f));  // W = 4 + 15
    EXPECT_NEAR(m.font_scale(), 0.76f, 0.005f);
}

TEST(MagnifierText, LineBreaksFrameEachLineWithThePaddings) {
    Config c = base();
    c.templates.show.entries.insert_or_assign("html", "{R}{nl}{G}{B}+{R}{G}{B}{R}");
    c.font.padding_left = "[";
    c.font.padding_right = "]";
    Magnifier m = fresh();
    EXPECT_EQ(m.prepare_text(c, 0x01, 0x02, 0x03), "[01]\n[0203+01020301]");
    // The wider second line (2 + 2 + 1 + 8 = 13) plus both paddings: 15.
    EXPECT_FLOAT_EQ(m.font_scale(), std::pow(13.5f / 15.0f, 0.8f));
}

// A format counts only if it has a clipboard template, so ghost's display text is ignored. The
// keys are then tried in order: nope is unknown and hex comes before html, so hex wins.
TEST(MagnifierText, SelectedFormatWithoutClipboardTemplateFallsBackToTheListedKeys) {
    Config c = base();
    c.templates.selected = "ghost";
    c.templates.show.entries.insert_or_assign("ghost", "GHOST");
    c.templates.keys = {"nope", "hex", "html"};
    Magnifier m = fresh();
    EXPECT_EQ(m.prepare_text(c, 0xFE, 0xDC, 0xBA), "  0xFEDCBA  ");
}

TEST(MagnifierText, TemplateFallbacks) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; each edits a
        // fresh base() config.
        void (*edit)(Config&);
        std::string want;
    };
    const Case cases[] = {
        {"no display template: the clipboard one", [](Config& c) { c.templates.selected = "delphi"; },
         "  $00030201  "},
        {"no formats at all",
         [](Config& c) {
             c.templates.copy.entries.clear();
             c.templates.show.entries.clear();
         },
         "  #010203  "},
        {"no formats, but html has a display template",
         [](Config& c) {
             // The last-resort html format still looks up its display template, so H{R} is used
             // here, while the case above, with both maps empty, ends in #010203.
             c.templates.copy.entries.clear();
             c.templates.show.entries.clear();
             c.templates.show.entries.insert_or_assign("html", "H{R}");
         },
         "  H01  "},
        {"empty result is one empty line",
         [](Config& c) { c.templates.show.entries.insert_or_assign("html", ""); }, "    "},
    };
    for (const auto& k : cases) {
        Config c = base();
        k.edit(c);
        Magnifier m = fresh();
        EXPECT_EQ(m.prepare_text(c, 1, 2, 3), k.want) << k.name;
    }
}

TEST(MagnifierText, ValuesShowTheirPaddedFormWithDimMarkers) {
    Config c = base();
    c.templates.selected = "rgb";
    Magnifier m = fresh();
    // Copied into a string because the result is compared and searched after the call.
    const std::string text{m.prepare_text(c, 7, 120, 255)};
    const RenderOptions opts{std::nullopt, c.templates.float_precision};
    EXPECT_EQ(
        text,
        "  " + Template::compile("{rd_pad}, {gd_pad}, {bd_pad}").render_with({7, 120, 255}, opts) + "  ");
    // The 7 is shorter than the three-digit field, so its padding must bring both marker bytes
    // into the text.
    EXPECT_NE(text.find('\x01'), std::string::npos);
    EXPECT_NE(text.find('\x02'), std::string::npos);
}

// The format's own precision of 2 replaces both the optional precision and the general float
// precision. The hue is then estimated at three digits, a point and two decimals, 6 in all.
TEST(MagnifierText, OklchHueWithMetaPrecision) {
    Config c = base();
    c.templates.show.entries.insert_or_assign("html", "{oh}");
    c.templates.meta.insert_or_assign("html", FormatMeta{std::nullopt, 2});
    Magnifier m = fresh();
    const std::string text{m.prepare_text(c, 200, 30, 90)};
    EXPECT_EQ(text, "  " + Template::compile("{oh_pad}").render_with({200, 30, 90}, {2, 2}) + "  ");
    ASSERT_TRUE(m.text_cache);
    EXPECT_EQ(estimate_width(m.text_cache->template_, 2, 2), 6u);
    EXPECT_EQ(m.text_cache->precision, std::optional<std::size_t>(2));
    EXPECT_EQ(m.text_cache->float_precision, 2u);
    // The entry keeps the template as configured, not its padded rewrite.
    EXPECT_EQ(m.text_cache->source, "{oh}");
}

TEST(MagnifierText, CacheIsReusedUntilTemplateOrPrecisionChanges) {
    Config c = base();
    Magnifier m = fresh();
    (void)m.prepare_text(c, 1, 2, 3);
    // The address of the segment storage identifies the compiled template: the same pointer after
    // another call means nothing was recompiled.
    const auto* first = m.text_cache->template_.segments().data();
    (void)m.prepare_text(c, 200, 100, 50);
    EXPECT_EQ(m.text_cache->template_.segments().data(), first);
    // Another format with the same display text and precisions keeps the entry.
    c.templates.copy.entries.insert_or_assign("twin", "#{R}{G}{B}");
    // The format's name plays no part in the reuse, only its display text and precisions do.
    c.templates.show.entries.insert_or_assign("twin", "#{R}{G}{B}");
    c.templates.selected = "twin";
    EXPECT_EQ(m.prepare_text(c, 0xAA, 0xBB, 0xCC), "  #AABBCC  ");
    EXPECT_EQ(m.text_cache->template_.segments().data(), first);
    // A precision appearing rebuilds it, as does another float precision.
    c.templates.meta.insert_or_assign("twin", FormatMeta{std::nullopt, 1});
    (void)m.prepare_text(c, 1, 2, 3);
    EXPECT_EQ(m.text_cache->precision, std::optional<std::size_t>(1));
    const auto* second = m.text_cache->template_.segments().data();
    EXPECT_NE(second, first);
    // With the format's precision gone, the general one applies again, here 7, and the entry has
    // to follow.
    c.templates.meta.insert_or_assign("twin", FormatMeta{std::nullopt, std::nullopt});
    c.templates.float_precision = 7;
    (void)m.prepare_text(c, 1, 2, 3);
    EXPECT_EQ(m.text_cache->precision, std::nullopt);
    EXPECT_EQ(m.text_cache->float_precision, 7u);
    // Paddings alone do not rebuild (the overlay never changes them).
    const auto* third = m.text_cache->template_.segments().data();
    // The text takes the new padding at once, but the scale does not: 20 + 7 + 2 = 29 would give
    // about 0.54, yet it stays at 1 from the cached width.
    c.font.padding_left = "<<<<<<<<<<<<<<<<<<<<";
    EXPECT_EQ(m.prepare_text(c, 1, 2, 3), "<<<<<<<<<<<<<<<<<<<<#010203  ");
    EXPECT_EQ(m.text_cache->template_.segments().data(), third);
    EXPECT_EQ(m.font_scale(), 1.0f);
}

// Only decimal values get a padded form; hex pairs, fixed-width fractions, already padded and
// unknown names pass through. {nl} becomes a real line break. Doubled braces are no escape: the
// {h} inside {{h}} is replaced too.
TEST(MagnifierText, RewriteTurnsValuesIntoTheirPaddedForms) {
    EXPECT_EQ(rewrite_for_display("{rd}{gd}{bd}|{h}{s}{l}{v}|{c}{m}{y}{k}|{long}|{olp}{oh}{ohn}{oa}{ob}{nl}"
                                  "{R}{rf}{sv}{ol}{oc}{rd_pad}{unknown}{{h}}"),
              "{rd_pad}{gd_pad}{bd_pad}|{h_pad}{s_pad}{l_pad}{v_pad}|{c_pad}{m_pad}{y_pad}{k_pad}|{long_pad}|"
              "{olp_pad}{oh_pad}{ohn_pad}{oa_pad}{ob_pad}\n{R}{rf}{sv}{ol}{oc}{rd_pad}{unknown}{{h_pad}}");
}

TEST(MagnifierText, WidthEstimateTable) {
    struct Case {
        const char* tmpl;
        std::optional<std::size_t> p;
        std::size_t fp;
        std::size_t want;
    };
    // Without a precision, {ol} and {oc} count 5 each, as with precision 3; at 0 the point goes as
    // well, leaving 1. {oa} and {ob} reserve one more for a sign. Several lines count as the
    // widest one. The literal with control bytes is split because a hex escape would otherwise
    // swallow the letter b or c after it.
    const Case cases[] = {
        {"{R}{g}", std::nullopt, 3, 4},
        {"{rf}", std::nullopt, 3, 5},
        {"{rf}", std::nullopt, 0, 1},
        {"{rd_pad}{h_pad}{sv}{k_pad}", std::nullopt, 0, 12},
        {"{long_pad}", std::nullopt, 0, 8},
        {"{ol}{oc}", std::nullopt, 0, 10},
        {"{ol}{oc}", 0, 0, 2},
        {"{ol}{oc}", 3, 0, 10},
        {"{olp_pad}{oh_pad}", std::nullopt, 0, 10},
        {"{olp}", 0, 0, 3},
        {"{oh}", 2, 0, 6},
        {"{oa_pad}{ob}", std::nullopt, 0, 12},
        {"{oa}", 0, 0, 2},
        {"{ob}", 4, 0, 7},
        {"{ohn_pad}", std::nullopt, 0, 5},
        {"{ohn}", 0, 0, 4},
        {"{ohn}", 3, 0, 7},
        {"a\x01"
         "b\x7F"
         "c\xC2\x85"
         "d\xC3\xA9",
         std::nullopt, 0, 5},                // controls count nothing, é counts one
        {"{nope} {R}", std::nullopt, 0, 9},  // unknown brace pairs count as literal text
        {"abc\nabcdef\n{R}", std::nullopt, 0, 6},
    };
    for (const auto& c : cases)
        EXPECT_EQ(estimate_width(Template::compile(c.tmpl), c.p, c.fp), c.want) << c.tmpl;
}

// The scale is 1 up to width 13 and (13.5 / W)^0.8 from 14 on, starting near 0.97, so there is
// only a small step. Width 0 stays at 1 instead of dividing by zero, and very wide text is not
// held at a readable minimum.
TEST(MagnifierText, FontScaleThreshold) {
    EXPECT_EQ(font_scale_for_width(0), 1.0f);
    EXPECT_EQ(font_scale_for_width(13), 1.0f);
    EXPECT_FLOAT_EQ(font_scale_for_width(14), std::pow(13.5f / 14.0f, 0.8f));
    EXPECT_LT(font_scale_for_width(1000), 0.05f);
}

}  // namespace
