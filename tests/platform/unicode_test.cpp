#include "platform/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zolt::platform {
namespace {

TEST(UpperFirst, FullDefaultCaseMappingOfTheFirstCharacter) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"css", "Css"},
        {"oklch", "Oklch"},
        {"Html", "Html"},
        // One character may become several.
        {"\u00df", "SS"},
        {"\u00dfx", "SSx"},
        {"\u0149n", "\u02bcNn"},
        // Upper case, not title case.
        {"\u01c6a", "\u01c4a"},
        {"\u00e9clair", "\u00c9clair"},
        {"\u03c9mega", "\u03a9mega"},
        // Only the first character changes; no upper-case form leaves it as it is.
        {"ab\u00df", "Ab\u00df"},
        {"1abc", "1abc"},
        {"_x", "_x"},
        {"\u6f22\u5b57", "\u6f22\u5b57"},
        // The root locale: no language-specific mapping of i.
        {"i", "I"},
        // A text that does not start with valid UTF-8 comes back unchanged.
        {"\xff"
         "abc",
         "\xff"
         "abc"},
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(upper_first(in), want) << in;
    }
}

}  // namespace
}  // namespace zolt::platform
