#pragma once
// The system font database (fontconfig): finds the file of a font family.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zolt::platform {

class FontDatabase {
  public:
    // Loads the current fontconfig configuration (FONTCONFIG_FILE and the
    // usual search path apply). A database that failed to load finds nothing.
    FontDatabase();
    ~FontDatabase();
    FontDatabase(FontDatabase&&) noexcept;
    FontDatabase& operator=(FontDatabase&&) noexcept;

    // The file of the regular face of exactly this family (normal weight,
    // width and slant); nothing when the best match is another family or is
    // not a file.
    [[nodiscard]] std::optional<std::string> family_file(std::string_view family) const;

    // The file of the generic monospace font, whatever family it is.
    [[nodiscard]] std::optional<std::string> monospace_file() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace zolt::platform
