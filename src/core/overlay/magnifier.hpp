#pragma once
// The magnifier's animated state and its code text: the aimed color written
// through the display template of the effective format, each line framed by
// the configured paddings, with the font scale that keeps wide templates compact.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/config/config.hpp"
#include "core/formats.hpp"
#include "core/text.hpp"

namespace zolt::core::overlay::magnifier {

// The compiled display template of one format and the scale its text is drawn at.
struct CachedTemplate {
    std::optional<std::size_t> precision;  // the format's own precision, if it has one
    std::size_t float_precision = 0;       // places actually used for float tokens
    std::string source;                    // the display template before rewriting
    formats::Template template_;           // the compiled rewritten text
    float font_scale = 1.0f;               // 1.0 or less
};

struct Magnifier {
    explicit Magnifier(text::TextRenderer code_renderer) : renderer(std::move(code_renderer)) {}

    std::optional<std::pair<double, double>> pos;  // animated top-left of the box, tile pixels
    std::optional<double> size;                    // animated edge of the zoom grid
    std::optional<double> text_width;              // animated width of the code-text panel
    text::TextRenderer renderer;                   // code text at font.size px
    std::pair<double, double> pos_velocity{0.0, 0.0};
    double size_velocity = 0.0;
    double text_width_velocity = 0.0;
    double time = 0.0;  // seconds over the frames that had a cursor
    std::optional<CachedTemplate> text_cache;

    // The code text for a color. The template is rewritten, compiled and
    // measured only when the display template or its precisions change. The
    // text is written into a buffer the magnifier keeps, so a steady frame
    // allocates nothing: the view is valid until the next call.
    [[nodiscard]] std::string_view prepare_text(const config::Config& config, uint8_t red, uint8_t green,
                                                uint8_t blue);

    // The cached template's font scale, 1.0 before the first prepare_text.
    [[nodiscard]] float font_scale() const noexcept { return text_cache ? text_cache->font_scale : 1.0f; }

  private:
    std::string code_text_;  // the last prepared text
    std::string body_;       // the rendered template before the paddings
};

// The display template rewritten so that every value token shows its padded
// form and "{nl}" becomes a line break.
[[nodiscard]] std::string rewrite_for_display(std::string_view display_template);

// Estimated width in characters of the widest line of a compiled template.
[[nodiscard]] std::size_t estimate_width(const formats::Template& compiled,
                                         std::optional<std::size_t> precision, std::size_t float_precision);

// The font scale for an estimated width of W characters (paddings included).
[[nodiscard]] float font_scale_for_width(std::size_t width) noexcept;

}  // namespace zolt::core::overlay::magnifier
