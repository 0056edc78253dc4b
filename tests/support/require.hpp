#pragma once
// A test that needs a package from the project's own dependency lists
// (scripts/install-deps.sh and scripts/deps.d/*.txt) skips when a developer has
// not installed it, but fails when ZOLT_REQUIRE_DEPS=1 is set, as scripts/test.sh
// (and so .ci/run) does after installing every list: there a missing package
// means a list that no longer installs what the tests need, which a skip would hide.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace zolt::test {

// True when the environment promises that every listed package is installed.
[[nodiscard]] inline bool dependencies_required() {
    const char* value = std::getenv("ZOLT_REQUIRE_DEPS");
    return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

}  // namespace zolt::test

// Ends the current test (in its body or its fixture's SetUp) because `package`,
// one of the project's listed packages, is missing: a skip, or a failure when
// dependencies are required. `what` says what was looked for.
#define ZOLT_SKIP_WITHOUT_PACKAGE(package, what)                                                           \
    do {                                                                                                   \
        if (::zolt::test::dependencies_required())                                                         \
            GTEST_FAIL() << "missing " << (what) << " from the package " << (package)                      \
                         << ", which scripts/install-deps.sh --tests installs (ZOLT_REQUIRE_DEPS is set)"; \
        GTEST_SKIP() << "missing " << (what) << ": install the package " << (package)                      \
                     << " (scripts/install-deps.sh --tests)";                                              \
    } while (false)
