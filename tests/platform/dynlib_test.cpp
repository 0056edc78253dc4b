/*
 * Checks that tables of C functions are bound from shared libraries at run time, and that ICU
 * upper-casing works on whole texts. One function list feeds two tables, one for a library that
 * exists and one for a library that does not, so success and failure use the same declarations.
 */
#include "platform/dynlib.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "platform/icu.hpp"

namespace zolt::platform {
namespace {

// Each X entry becomes a member of the table, called through the table under the function's own
// name.
#define ZOLT_TEST_LIBC_FUNCTIONS(X) X(strlen) X(atoi)
ZOLT_DYNLIB_TABLE(Libc, "libc.so.6", ZOLT_TEST_LIBC_FUNCTIONS)
ZOLT_DYNLIB_TABLE(Missing, "libzolt-no-such-library.so.7", ZOLT_TEST_LIBC_FUNCTIONS)

TEST(Dynlib, BindsEveryFunctionOfATable) {
    const auto& api = dynlib::table<Libc>(dynlib::Missing::Return);
    ASSERT_TRUE(api) << api.error().message;
    EXPECT_EQ(api->strlen("zolt"), 4u);
    EXPECT_EQ(api->atoi("-42"), -42);
}

// A failure may lie in the library or in a single function, and each message names the one at
// fault. Only the start is compared, which leaves the wording of the cause open.
TEST(Dynlib, ErrorsNameTheMissingLibraryOrFunction) {
    const auto& missing = dynlib::table<Missing>(dynlib::Missing::Return);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with("cannot load libzolt-no-such-library.so.7: "))
        << missing.error().message;

    auto libc = dynlib::Library::open("libc.so.6");
    ASSERT_TRUE(libc) << libc.error().message;
    void (*fn)() = nullptr;
    auto bound = libc->bind(fn, "zolt_no_such_function");
    ASSERT_FALSE(bound);
    EXPECT_TRUE(bound.error().message.starts_with("cannot find zolt_no_such_function in libc.so.6: "))
        << bound.error().message;
    // A failed bind leaves the caller's pointer as it was, here null.
    EXPECT_EQ(fn, nullptr);
}

TEST(IcuUpper, WholeTextByLocaleWithMalformedBytesReplaced) {
    struct Case {
        const char* in;
        const char* locale;
        const char* want;
    };
    // Upper-casing can lengthen text: one sharp s becomes SS. The byte 0xff never occurs in UTF-8,
    // so it turns into U+FFFD while its neighbours are still converted. That literal is split
    // because a hex escape would otherwise swallow the following b as another digit.
    const Case cases[] = {
        {"", "", ""},
        {"hex8 stra\u00dfe", "", "HEX8 STRASSE"},
        {"\u01c6\u03c9", "", "\u01c4\u03a9"},
        // The locale is passed on: Turkish dotted i.
        {"hi", "", "HI"},
        {"hi", "tr", "H\u0130"},
        {"a\xff"
         "b",
         "", "A\uFFFDB"},
    };
    for (const auto& c : cases) {
        auto up = icu_upper(c.in, c.locale);
        ASSERT_TRUE(up) << up.error().message;
        EXPECT_EQ(*up, c.want) << c.in << " / " << c.locale;
    }
}

}  // namespace
}  // namespace zolt::platform
