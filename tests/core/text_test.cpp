/*
 * Tests text drawing, measuring and font lookup against real font files, mostly by comparing two
 * renderings with each other instead of with stored images. draw() paints white text on a fresh
 * black Canvas, so equal pixel vectors mean equal output. The renderer tests share one font loaded
 * from the system directory and are skipped if it is absent. The lookup tests point fontconfig at
 * a temporary directory, copy fonts into it and check both the bytes returned and the stderr text
 * naming the route taken.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "support/require.hpp"

namespace {

namespace fs = std::filesystem;
using zolt::core::text::FontBytes;
using zolt::core::text::TextRenderer;

const fs::path kDejaVu = "/usr/share/fonts/truetype/dejavu";

// A file that can't be opened gives an empty vector, because the stream iterator is then at its
// end from the start.
std::vector<uint8_t> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Read once and shared by all tests. A missing file yields a pointer to an empty vector, never
// null, so SetUp can test ->empty() directly.
FontBytes mono_font() {
    static const FontBytes bytes =
        std::make_shared<const std::vector<uint8_t>>(read_file(kDejaVu / "DejaVuSansMono.ttf"));
    return bytes;
}

struct Canvas {
    std::size_t w = 200, h = 120;
    std::vector<uint32_t> px = std::vector<uint32_t>(w * h, 0);
    uint32_t at(std::size_t x, std::size_t y) const { return px[y * w + x]; }
    bool any() const {
        return std::any_of(px.begin(), px.end(), [](uint32_t p) { return p != 0; });
    }
};

Canvas draw(TextRenderer& r, std::string_view text, float dim = 0.5f, int32_t x = 10, int32_t y = 10,
            std::optional<std::size_t> box = std::nullopt, float scale = 1.0f, float spacing = 1.5f) {
    Canvas c;
    r.draw_text_scaled(c.px, c.w, c.h, x, y, text, 0xFFFFFFFF, box, scale, spacing, dim);
    return c;
}

class TextRendererTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (mono_font()->empty()) ZOLT_SKIP_WITHOUT_PACKAGE("fonts-dejavu-core", "the DejaVu Sans Mono font");
    }
};

TEST(TextRendererNoFont, DrawsNothingAndMeasuresZero) {
    for (const FontBytes& bytes : {FontBytes{}, std::make_shared<const std::vector<uint8_t>>(),
                                   std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{
                                       'n', 'o', 't', ' ', 'a', ' ', 'f', 'o', 'n', 't'})}) {
        TextRenderer r(bytes, 24.0f);
        EXPECT_FALSE(r.has_font());
        EXPECT_EQ(r.measure_text_bounds("#FF00AA", 1.0f, 1.5f), (std::pair{0.0f, 0.0f}));
        // Without a font even the height is zero, whereas with one an empty string still measures
        // one line.
        EXPECT_EQ(r.measure_text_bounds("", 1.0f, 1.5f), (std::pair{0.0f, 0.0f}));
        Canvas c;
        r.draw_text_scaled(c.px, c.w, c.h, 0, 0, "#FF00AA", 0xFFFFFF, std::nullopt, 1.0f, 1.5f, 0.5f);
        EXPECT_FALSE(c.any());
        r.update_size(30.0f);
        EXPECT_FALSE(r.has_font());
    }
}

TEST_F(TextRendererTest, MetricsComeFromTheInkBoxOfHexDigits) {
    TextRenderer r(mono_font(), 40.0f);
    ASSERT_TRUE(r.has_font());
    EXPECT_GT(r.ascent(), 0.0f);
    EXPECT_LT(r.ink_top(), 0.0f);
    EXPECT_GT(r.ink_height(), 20.0f);
    EXPECT_LT(r.ink_height(), 40.0f);
    // One line is exactly the ink height; the ink lies inside that box below y.
    EXPECT_EQ(r.measure_text_bounds("0123456789ABCDEF#", 1.0f, 1.5f).second, r.ink_height());
    Canvas c = draw(r, "0123456789ABCDEF#", 1.0f, 0, 20);
    // ink_top is measured from the baseline and negative upwards, so y + ascent is the baseline
    // and adding ink_top gives the upper edge of the ink.
    const float box_top = 20.0f + r.ascent() + r.ink_top();
    for (std::size_t y = 0; y < c.h; ++y)
        for (std::size_t x = 0; x < c.w; ++x)
            if (c.at(x, y) != 0) {
                // The box edge may fall inside a pixel row, and a partly covered row still gets
                // ink; hence the floor here and the extra pixel below.
                EXPECT_GE(static_cast<float>(y), std::floor(box_top)) << y;
                EXPECT_LT(static_cast<float>(y), box_top + r.ink_height() + 1.0f) << y;
            }
    // update_size rescales the metrics.
    const float h40 = r.ink_height();
    r.update_size(20.0f);
    EXPECT_NEAR(r.ink_height(), h40 / 2.0f, 1.5f);
}

TEST_F(TextRendererTest, DimMarkersTakeNoWidthAndDimTheirRun) {
    TextRenderer r(mono_font(), 24.0f);
    // Byte 1 opens a dim run and byte 2 closes it. The literal is split because a hex escape takes
    // every hex digit that follows: "\x0100" would be a single escape.
    const std::string marked =
        "0\x01"
        "00\x02"
        "1F";
    EXPECT_EQ(r.measure_text_bounds(marked, 1.0f, 1.5f), r.measure_text_bounds("0001F", 1.0f, 1.5f));
    // Dim 0 makes the run invisible; in a monospaced face that looks like blanks.
    EXPECT_EQ(draw(r, marked, 0.0f).px, draw(r, "0  1F", 0.0f).px);
    // Dim 1 (and anything above) draws the run at full strength.
    EXPECT_EQ(draw(r, marked, 1.0f).px, draw(r, "0001F", 0.0f).px);
    // Values above 1 are clamped. The right-hand side is drawn with dim 0 and shows that dim has
    // no effect outside a marked run.
    EXPECT_EQ(draw(r, marked, 2.0f).px, draw(r, "0001F", 0.0f).px);
    // A negative dim hides the run like 0.
    EXPECT_EQ(draw(r, marked, -1.0f).px, draw(r, "0  1F", 0.0f).px);
}

TEST_F(TextRendererTest, DimLevelScalesCoverage) {
    TextRenderer r(mono_font(), 30.0f);
    const Canvas full = draw(r,
                             "\x01"
                             "0",
                             1.0f);
    const Canvas dim = draw(r,
                            "\x01"
                            "0",
                            0.2f);  // level 51 of 256
    std::size_t solid = 0;
    for (std::size_t i = 0; i < full.px.size(); ++i) {
        if (full.px[i] == 0xFEFEFEu) {  // coverage 255 at full strength
            ++solid;
            // 255 * 51 / 256 is cut to a coverage of 50, and white at 50 of 256 gives 255 * 50 /
            // 256 = 49, which is 0x31. At full strength 255 * 255 / 256 gives the 254 (0xFE)
            // matched above.
            EXPECT_EQ(dim.px[i], 0x313131u);
        }
    }
    // Makes sure the comparison in the loop ran on a real number of pixels.
    EXPECT_GT(solid, 10u);
}

TEST_F(TextRendererTest, UnclosedMarkerDimsOnlyToTheEndOfItsLine) {
    TextRenderer r(mono_font(), 20.0f);
    // The newline ends the run, so both zeros on the second line appear at full strength.
    EXPECT_EQ(draw(r,
                   "0\x01"
                   "0\n00",
                   0.0f)
                  .px,
              draw(r, "0 \n00", 0.0f).px);
}

TEST_F(TextRendererTest, LineSpacingAndTrailingNewline) {
    TextRenderer r(mono_font(), 20.0f);
    const float H = r.ink_height();
    EXPECT_FLOAT_EQ(r.measure_text_bounds("00\n11", 1.0f, 1.5f).second, 2.5f * H);
    // A trailing newline opens an empty second line that counts in full: H + 1.5 * H = 2.5 * H.
    EXPECT_FLOAT_EQ(r.measure_text_bounds("00\n", 1.0f, 1.5f).second, 2.5f * H);
    EXPECT_FLOAT_EQ(r.measure_text_bounds("a\nb\nc", 1.0f, 1.0f).second, 3.0f * H);
    EXPECT_FLOAT_EQ(r.measure_text_bounds("", 2.0f, 1.5f).second, 2.0f * H);
    EXPECT_EQ(r.measure_text_bounds("", 2.0f, 1.5f).first, 0.0f);
    // Widest line wins; scale multiplies widths.
    const float w1 = r.measure_text_bounds("0", 1.0f, 1.5f).first;
    EXPECT_FLOAT_EQ(r.measure_text_bounds("00\n0000\n0", 1.0f, 1.5f).first, 4.0f * w1);
    EXPECT_FLOAT_EQ(r.measure_text_bounds("00", 2.0f, 1.5f).first, 4.0f * w1);
    // The second line is drawn line_spacing x ink height lower.
    const Canvas two = draw(r, "0\n0", 1.0f, 10, 10, std::nullopt, 1.0f, 2.0f);
    const Canvas one = draw(r, "0", 1.0f, 10, 10);
    const Canvas lower = draw(r, "0", 1.0f, 10, 10 + static_cast<int32_t>(2.0f * H));
    // The cast above cuts 2 * H to whole pixels. Only if H makes that exact do the two renderings
    // line up, so other values skip the comparison.
    if (std::floor(2.0f * H) == 2.0f * H) {
        // White ink on black from two lines that don't overlap, so the brighter pixel of the two
        // is their union.
        for (std::size_t i = 0; i < two.px.size(); ++i)
            EXPECT_EQ(two.px[i], std::max(one.px[i], lower.px[i]));
    }
}

TEST_F(TextRendererTest, BoxWidthCentresEachLineEvenWhenTooNarrow) {
    TextRenderer r(mono_font(), 20.0f);
    const float w = r.measure_text_bounds("0000", 1.0f, 1.5f).first;
    // Returns the first and last column with ink. The starting values are reversed, so a blank
    // canvas gives first > second and not a believable span.
    const auto ink_cols = [](const Canvas& c) {
        std::pair<int, int> span{1 << 20, -1};
        for (std::size_t y = 0; y < c.h; ++y)
            for (std::size_t x = 0; x < c.w; ++x)
                if (c.at(x, y) != 0) {
                    span.first = std::min(span.first, static_cast<int>(x));
                    span.second = std::max(span.second, static_cast<int>(x));
                }
        return span;
    };
    const auto plain = ink_cols(draw(r, "0000", 1.0f, 100, 10));
    // A width of 0 is not the same as no width: nullopt starts the line at x, while 0 centres it
    // on x.
    const auto narrow = ink_cols(draw(r, "0000", 1.0f, 100, 10, std::size_t{0}));
    // Centring on a box of width 0 moves the line left by half its width.
    EXPECT_LT(narrow.first, 100);
    EXPECT_NEAR(static_cast<float>(plain.first - narrow.first), w / 2.0f, 1.0f);
    // A wide box centres a short line.
    const auto wide = ink_cols(draw(r, "00", 1.0f, 0, 10, std::size_t{120}));
    // The ink centre may differ slightly from the line centre, since a glyph need not sit in the
    // middle of its advance; hence the tolerance of 2.
    EXPECT_NEAR(static_cast<float>(wide.first + wide.second) / 2.0f, 60.0f, 2.0f);
}

TEST_F(TextRendererTest, ClipsAtEveryEdgeWithoutWritingOutside) {
    TextRenderer r(mono_font(), 60.0f);
    // 32 guard words stand before and after the 40 x 40 frame. A write past either end of the
    // frame changes a guard instead of foreign memory, and the loop at the end finds it.
    std::vector<uint32_t> big(40 * 40 + 64, 0xAA);
    std::span<uint32_t> frame(big.data() + 32, 40 * 40);
    for (const auto& [x, y] :
         {std::pair{-30, -30}, std::pair{30, 30}, std::pair{-1000, 5}, std::pair{5, 1000},
          std::pair{INT32_MIN, INT32_MIN}, std::pair{INT32_MAX, INT32_MAX}})
        r.draw_text_scaled(frame, 40, 40, x, y, "#W\nQ", 0xFFFFFF, std::nullopt, 1.0f, 1.5f, 1.0f);
    for (std::size_t i = 0; i < 32; ++i) {
        EXPECT_EQ(big[i], 0xAAu);
        EXPECT_EQ(big[big.size() - 1 - i], 0xAAu);
    }
}

TEST_F(TextRendererTest, DegenerateSizesNeitherCrashNorExhaustMemory) {
    // At 1e7 px one glyph bitmap would need about 10^14 pixels, so such sizes must be stopped
    // before anything is allocated. Zero, negative and NaN sizes must not spoil the renderer for
    // the later update_size.
    for (const float size : {0.0f, -12.0f, std::numeric_limits<float>::quiet_NaN(), 1e7f, 1e30f}) {
        TextRenderer r(mono_font(), size);
        Canvas c = draw(r, "#0F\n1", 1.0f);
        (void)r.measure_text_bounds("#0F\n1", 1.0f, 1.5f);
        r.update_size(20.0f);  // recovers a usable size
        EXPECT_GT(r.ink_height(), 0.0f) << size;
        EXPECT_TRUE(draw(r, "0").any()) << size;
    }
}

TEST_F(TextRendererTest, GlyphCacheKeysOnSizeAndEmptiesPastItsBound) {
    TextRenderer r(mono_font(), 20.0f);
    draw(r, "01");
    EXPECT_EQ(r.cached_glyphs(), 2u);
    // The same two characters at scale 2 are rasterized at another size and need entries of their
    // own.
    draw(r, "01", 0.5f, 10, 10, std::nullopt, 2.0f);
    EXPECT_EQ(r.cached_glyphs(), 4u);
    draw(r,
         "1\x01"
         "0");  // markers are never cached
    EXPECT_EQ(r.cached_glyphs(), 4u);
    r.update_size(22.0f);
    EXPECT_EQ(r.cached_glyphs(), 0u);
    std::string many;
    for (char32_t c = 0x100; c < 0x100 + 1030; ++c) {
        // UTF-8 of a two- or three-byte code point
        if (c < 0x800) {
            // The first byte carries the bits above the low six and the second carries those six:
            // 0x100 becomes C4 80.
            many += static_cast<char>(0xC0 | (c >> 6));
            many += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            many += static_cast<char>(0xE0 | (c >> 12));
            many += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            many += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    draw(r, many);
    // All 1030 distinct glyphs survive the draw that added them, although they exceed the bound.
    // The next draw empties the cache first and then holds just its own "0".
    EXPECT_EQ(r.cached_glyphs(), 1030u);
    draw(r, "0");
    EXPECT_EQ(r.cached_glyphs(), 1u);
}

TEST_F(TextRendererTest, ColorTopByteIsIgnoredAndWrittenPixelsHaveNone) {
    TextRenderer r(mono_font(), 30.0f);
    Canvas c;
    std::fill(c.px.begin(), c.px.end(), 0xFF000000u);
    r.draw_text_scaled(c.px, c.w, c.h, 10, 10, "8", 0xAB00FF00, std::nullopt, 1.0f, 1.5f, 1.0f);
    bool green = false;
    for (uint32_t p : c.px)
        if (p != 0xFF000000u) {
            // The background has its top byte set and written pixels have it cleared, so each
            // pixel the renderer touched can be told apart, even a nearly black one.
            EXPECT_EQ(p & 0xFF000000u, 0u);
            EXPECT_EQ(p & 0xFF00FFu, 0u);
            green = green || (p & 0xFF00u) != 0;
        }
    EXPECT_TRUE(green);
}

TEST_F(TextRendererTest, MalformedUtf8DrawsReplacementsWithoutCrashing) {
    TextRenderer r(mono_font(), 20.0f);
    // A two-byte lead without its second byte, a byte that is never valid in UTF-8, and a
    // three-byte sequence cut after two. The digits around them must survive, and the replacements
    // must add width.
    const std::string bad = std::string("0\xC3") + "\xFF\xE2\x82" + "1";
    const auto [w, h] = r.measure_text_bounds(bad, 1.0f, 1.5f);
    EXPECT_GT(w, r.measure_text_bounds("01", 1.0f, 1.5f).first);
    EXPECT_GT(h, 0.0f);
    draw(r, bad);
}

// A private fontconfig setup whose only fonts are the ones a test copies in.
class FontLookupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fs::exists(kDejaVu / "DejaVuSansMono.ttf"))
            ZOLT_SKIP_WITHOUT_PACKAGE("fonts-dejavu-core", "the DejaVu Sans Mono font");
        // mkdtemp writes the final name into this array, so it can't be a string literal.
        char tmpl[] = "/tmp/zolt-fonttest-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        fs::create_directories(root_ / "fonts");
        // The temporary stream is closed at the end of this statement, so the configuration is
        // complete on disk before a FontDatabase is created.
        std::ofstream(root_ / "fonts.conf")
            << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n"
            << "<fontconfig>\n  <dir>" << (root_ / "fonts").string() << "</dir>\n"
            << "  <cachedir>" << (root_ / "cache").string() << "</cachedir>\n"
            << "</fontconfig>\n";
        if (const char* old = std::getenv("FONTCONFIG_FILE")) old_ = old;
        setenv("FONTCONFIG_FILE", (root_ / "fonts.conf").c_str(), 1);
    }
    void TearDown() override {
        // A variable set to an empty string still counts as set, so the case without an old value
        // needs unsetenv.
        if (old_) {
            setenv("FONTCONFIG_FILE", old_->c_str(), 1);
        } else {
            unsetenv("FONTCONFIG_FILE");
        }
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
    }
    void add(const char* name) { fs::copy_file(kDejaVu / name, root_ / "fonts" / name); }
    // Builds a new database on each call, so fonts must be added beforehand. Capturing starts
    // after that, so the log holds only what the lookup itself writes to stderr.
    std::pair<std::vector<uint8_t>, std::string> find(std::string_view family) {
        zolt::platform::FontDatabase db;
        testing::internal::CaptureStderr();
        auto bytes = zolt::core::text::find_best_font(db, family);
        return {std::move(bytes), testing::internal::GetCapturedStderr()};
    }
    fs::path root_;
    std::optional<std::string> old_;
};

TEST_F(FontLookupTest, PreferredFamilyIsReadWhole) {
    add("DejaVuSansMono.ttf");
    add("DejaVuSans.ttf");
    // Matching ignores case, and the log line repeats the spelling that was asked for. The second
    // font in the directory shows that the family decides, not the mere presence of a file.
    for (const char* family : {"DejaVu Sans Mono", "dejavu sans mono"}) {
        const auto [bytes, log] = find(family);
        EXPECT_EQ(bytes, read_file(kDejaVu / "DejaVuSansMono.ttf")) << family;
        EXPECT_NE(log.find(std::string("Found preferred match: ") + family), std::string::npos) << log;
    }
    const auto [sans, log] = find("DejaVu Sans");
    EXPECT_EQ(sans, read_file(kDejaVu / "DejaVuSans.ttf"));
}

TEST_F(FontLookupTest, UnknownFamilyFallsBackToTheListOfMonospaceFamilies) {
    add("DejaVuSansMono.ttf");
    add("DejaVuSans.ttf");
    const auto [bytes, log] = find("No Such Family");
    EXPECT_EQ(bytes, read_file(kDejaVu / "DejaVuSansMono.ttf"));
    EXPECT_NE(log.find("Found best match from elite: DejaVu Sans Mono"), std::string::npos) << log;
    EXPECT_EQ(log.find("preferred"), std::string::npos) << log;
}

TEST_F(FontLookupTest, NothingListedFallsBackToTheGenericMonospaceFont) {
    // The only font is a serif one, yet the generic request accepts it: the last fallback takes
    // whatever fontconfig offers.
    add("DejaVuSerif.ttf");
    const auto [bytes, log] = find("No Such Family");
    EXPECT_EQ(bytes, read_file(kDejaVu / "DejaVuSerif.ttf"));
    EXPECT_NE(log.find("Using system generic Monospace"), std::string::npos) << log;
}

TEST_F(FontLookupTest, NoFontsGivesEmptyBytesAndNoLogLine) {
    const auto [bytes, log] = find("DejaVu Sans Mono");
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(log, "");
    // Renderers built from nothing draw nothing.
    TextRenderer r(std::make_shared<const std::vector<uint8_t>>(bytes), 20.0f);
    EXPECT_FALSE(r.has_font());
}

TEST_F(FontLookupTest, AFileThatCannotBeReadIsPassedOver) {
    add("DejaVuSansMono.ttf");
    zolt::platform::FontDatabase db;  // knows the file
    // The database was built while the file still existed, so the lookup finds an entry whose file
    // can't be opened. It must not announce that match or return partial data.
    fs::remove(root_ / "fonts" / "DejaVuSansMono.ttf");
    testing::internal::CaptureStderr();
    const auto bytes = zolt::core::text::find_best_font(db, "DejaVu Sans Mono");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(log, "");
}

}  // namespace
