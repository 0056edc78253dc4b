#include "platform/fontdb.hpp"

#include <fontconfig/fontconfig.h>

#include <string>

#include "platform/dynlib.hpp"

namespace zolt::platform {

namespace {

// fontconfig is opened when the overlay first looks for a font.
#define ZOLT_FONTCONFIG_FUNCTIONS(X) \
    X(FcConfigDestroy)               \
    X(FcConfigSubstitute)            \
    X(FcDefaultSubstitute)           \
    X(FcFontMatch)                   \
    X(FcInitLoadConfigAndFonts)      \
    X(FcPatternAddInteger)           \
    X(FcPatternAddString)            \
    X(FcPatternCreate)               \
    X(FcPatternDestroy)              \
    X(FcPatternGetString)            \
    X(FcStrCmpIgnoreCase)

ZOLT_DYNLIB_TABLE(Fontconfig, "libfontconfig.so.1", ZOLT_FONTCONFIG_FUNCTIONS)

const Result<Fontconfig>& load_fontconfig() { return dynlib::table<Fontconfig>(dynlib::Missing::Report); }

// Used only by objects that exist because the table loaded.
const Fontconfig& fc() { return *load_fontconfig(); }

}  // namespace

struct FontDatabase::State {
    FcConfig* config = nullptr;
    ~State() {
        if (config) fc().FcConfigDestroy(config);
    }
};

FontDatabase::FontDatabase() : state_(std::make_unique<State>()) {
    // A private configuration object: it reads FONTCONFIG_FILE / the default
    // configuration now and is not shared with anything else in the process.
    if (load_fontconfig()) state_->config = fc().FcInitLoadConfigAndFonts();
}
FontDatabase::~FontDatabase() = default;
FontDatabase::FontDatabase(FontDatabase&&) noexcept = default;
FontDatabase& FontDatabase::operator=(FontDatabase&&) noexcept = default;

namespace {

struct PatternDeleter {
    void operator()(FcPattern* p) const { fc().FcPatternDestroy(p); }
};
using Pattern = std::unique_ptr<FcPattern, PatternDeleter>;

// The best match for the family at regular weight, width and slant, with the
// file it lives in; `exact` demands that the match is that family.
std::optional<std::string> match(FcConfig* config, std::string_view family, bool exact) {
    if (!config) return std::nullopt;
    const std::string fam(family);
    Pattern pat(fc().FcPatternCreate());
    if (!pat) return std::nullopt;
    fc().FcPatternAddString(pat.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(fam.c_str()));
    fc().FcPatternAddInteger(pat.get(), FC_WEIGHT, FC_WEIGHT_REGULAR);
    fc().FcPatternAddInteger(pat.get(), FC_WIDTH, FC_WIDTH_NORMAL);
    fc().FcPatternAddInteger(pat.get(), FC_SLANT, FC_SLANT_ROMAN);
    fc().FcConfigSubstitute(config, pat.get(), FcMatchPattern);
    fc().FcDefaultSubstitute(pat.get());
    FcResult res = FcResultNoMatch;
    Pattern found(fc().FcFontMatch(config, pat.get(), &res));
    if (!found || res != FcResultMatch) return std::nullopt;
    if (exact) {
        // The database always answers with some font; only the family asked
        // for counts (any of the match's family names, case-insensitively).
        bool same = false;
        FcChar8* name = nullptr;
        for (int i = 0; fc().FcPatternGetString(found.get(), FC_FAMILY, i, &name) == FcResultMatch; ++i) {
            if (fc().FcStrCmpIgnoreCase(name, reinterpret_cast<const FcChar8*>(fam.c_str())) == 0) {
                same = true;
                break;
            }
        }
        if (!same) return std::nullopt;
    }
    FcChar8* file = nullptr;
    if (fc().FcPatternGetString(found.get(), FC_FILE, 0, &file) != FcResultMatch || !file || !*file)
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(file));
}

}  // namespace

std::optional<std::string> FontDatabase::family_file(std::string_view family) const {
    if (family.empty()) return std::nullopt;
    return match(state_->config, family, true);
}

std::optional<std::string> FontDatabase::monospace_file() const {
    return match(state_->config, "monospace", false);
}

}  // namespace zolt::platform
