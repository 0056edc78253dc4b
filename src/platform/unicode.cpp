#include "platform/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace zolt::platform {

std::string upper_first(std::string_view utf8) {
    if (utf8.empty()) return {};
    const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
    const auto length = static_cast<int32_t>(std::min<std::size_t>(utf8.size(), INT32_MAX));
    int32_t end = 0;
    UChar32 first = 0;
    U8_NEXT(bytes, end, length, first);
    if (first < 0) return std::string(utf8);

    icu::UnicodeString upper(first);
    upper.toUpper(icu::Locale::getRoot());
    std::string out;
    upper.toUTF8String(out);
    out.append(utf8.substr(static_cast<std::size_t>(end)));
    return out;
}

}  // namespace zolt::platform
