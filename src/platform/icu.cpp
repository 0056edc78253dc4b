/*
 * Upper-cases UTF-8 text in three steps, to UTF-16, through ICU's case mapping, and back to UTF-8,
 * because ICU maps case on UTF-16. Each step goes through convert(), which sizes its own buffer,
 * and the first failure ends the chain. The ICU functions come from a table loaded at run time, so
 * icu() has to succeed before one is called.
 */
#include "platform/icu.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <climits>

#include "platform/dynlib.hpp"

namespace zolt::platform {

namespace {

#define ZOLT_ICU_FUNCTIONS(X) \
    X(u_strFromUTF8WithSub)   \
    X(u_strToUTF8WithSub)     \
    X(u_strToUpper)           \
    X(u_errorName)

ZOLT_DYNLIB_TABLE(Icu, "libicuuc.so." ZOLT_DYNLIB_STRING(U_ICU_VERSION_MAJOR_NUM), ZOLT_ICU_FUNCTIONS)

const Result<Icu>& icu() { return dynlib::table<Icu>(dynlib::Missing::Report); }

// Runs an ICU conversion twice: once to learn the length, once into a
// buffer of that length.
template <class Char, class Convert>
Result<std::basic_string<Char>> convert(const Icu& api, Convert run) {
    // With no buffer ICU still returns the length needed and reports U_BUFFER_OVERFLOW_ERROR, so
    // that status is the expected outcome here.
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = run(nullptr, 0, status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
        return fail("ICU: {}", api.u_errorName(status));
    std::basic_string<Char> out(static_cast<std::size_t>(length), Char{});
    // ICU functions return at once when handed a failed status, so the overflow from the first run
    // must be cleared. The buffer has no room for a NUL, which ICU reports only as a warning.
    status = U_ZERO_ERROR;
    run(out.data(), length, status);
    if (U_FAILURE(status)) return fail("ICU: {}", api.u_errorName(status));
    return out;
}

}  // namespace

Result<std::string> icu_upper(std::string_view utf8, const char* locale) {
    const Result<Icu>& loaded = icu();
    if (!loaded) return std::unexpected(loaded.error());
    const Icu& api = *loaded;
    if (utf8.empty()) return std::string();
    if (utf8.size() > INT32_MAX) return fail("ICU: text of {} bytes is too long", utf8.size());

    constexpr UChar32 REPLACEMENT = 0xFFFD;
    auto utf16 = convert<UChar>(api, [&](UChar* dest, int32_t cap, UErrorCode& status) {
        int32_t n = 0;
        api.u_strFromUTF8WithSub(dest, cap, &n, utf8.data(), static_cast<int32_t>(utf8.size()), REPLACEMENT,
                                 nullptr, &status);
        return n;
    });
    if (!utf16) return std::unexpected(std::move(utf16.error()));
    // The length can change here: "straße" is 6 UTF-16 units, "STRASSE" is 7.
    auto upper = convert<UChar>(api, [&](UChar* dest, int32_t cap, UErrorCode& status) {
        return api.u_strToUpper(dest, cap, utf16->data(), static_cast<int32_t>(utf16->size()), locale,
                                &status);
    });
    if (!upper) return std::unexpected(std::move(upper.error()));
    return convert<char>(api, [&](char* dest, int32_t cap, UErrorCode& status) {
        int32_t n = 0;
        api.u_strToUTF8WithSub(dest, cap, &n, upper->data(), static_cast<int32_t>(upper->size()), REPLACEMENT,
                               nullptr, &status);
        return n;
    });
}

}  // namespace zolt::platform
