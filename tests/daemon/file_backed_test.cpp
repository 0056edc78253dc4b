// A value kept from a file: read once while the file stays the same, read
// again at the first get after any change on disk, including rewrites that
// keep the size.

#include "daemon/file_backed.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/fs.hpp"
#include "support/temp_dir.hpp"

namespace zolt::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_in_place(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::trunc);
    out << text;
}

struct Counted {
    test::TempDir dir;
    fs::path file = dir.path() / "config.toml";
    int loads = 0;
    FileBacked<std::string> value;

    explicit Counted(std::chrono::nanoseconds settle)
        : value([this] { return file; },
                [this] {
                    ++loads;
                    return test::read_file(file);
                },
                settle) {}
};

// With timestamps taken as exact (no settling time), only the identity decides.
TEST(FileBacked, AnUnchangedFileIsReadOnce) {
    Counted c(0ns);
    write_in_place(c.file, "one");
    for (int i = 0; i < 100; ++i) EXPECT_EQ(c.value.get(), "one");
    EXPECT_EQ(c.loads, 1);
}

TEST(FileBacked, EveryKindOfChangeIsSeenByTheNextRead) {
    Counted c(0ns);
    write_in_place(c.file, "first");
    ASSERT_EQ(c.value.get(), "first");
    struct Step {
        const char* what;
        std::function<void()> change;
        std::string expected;
    };
    const fs::path other = c.dir.path() / "other.toml";
    const Step steps[] = {
        {"rewrite in place, other size", [&] { write_in_place(c.file, "second!"); }, "second!"},
        {"same size through a rename", [&] { ASSERT_TRUE(platform::write_file_atomic(c.file, "third!!")); },
         "third!!"},
        {"same size, a file renamed over it by hand",
         [&] {
             write_in_place(other, "fourth!");
             fs::rename(other, c.file);
         },
         "fourth!"},
        {"removed", [&] { fs::remove(c.file); }, ""},
        {"back again", [&] { write_in_place(c.file, "fifth"); }, "fifth"},
    };
    int loads = c.loads;
    for (const Step& s : steps) {
        s.change();
        EXPECT_EQ(c.value.get(), s.expected) << s.what;
        EXPECT_EQ(c.loads, ++loads) << s.what;
        EXPECT_EQ(c.value.get(), s.expected) << s.what;
        EXPECT_EQ(c.loads, loads) << s.what << ": read again though unchanged";
    }
}

// A rewrite in place with the same size inside one timestamp tick keeps the
// whole identity, so a file changed less than the settling time ago is read
// at every get.
TEST(FileBacked, AFreshlyChangedFileIsReadAtEveryGet) {
    Counted c(1h);
    write_in_place(c.file, "aaaa");
    EXPECT_EQ(c.value.get(), "aaaa");
    write_in_place(c.file, "bbbb");
    EXPECT_EQ(c.value.get(), "bbbb");
    EXPECT_EQ(c.value.get(), "bbbb");
    EXPECT_EQ(c.loads, 3);
}

}  // namespace
}  // namespace zolt::daemon
