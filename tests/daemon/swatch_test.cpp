// Swatch PNGs decoded with libpng, and the swatch folder in the shared /tmp:
// created private, refused when it is someone else's or a planted link.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "daemon/daemon_test_support.hpp"
#include "daemon/pipe_menu.hpp"
#include "platform/png.hpp"

namespace zolt::daemon::pipe_menu {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spill;

// Channels are int and not uint8_t, so that a failed comparison prints numbers instead of
// characters.
struct Rgba {
    int r, g, b, a;
    friend bool operator==(const Rgba&, const Rgba&) = default;
};
std::ostream& operator<<(std::ostream& os, const Rgba& p) {
    return os << "(" << p.r << ", " << p.g << ", " << p.b << ", " << p.a << ")";
}

// ASSERT cannot be used in a function that returns a value, so a failed decode is recorded with
// EXPECT and a value-initialized image is returned. The caller checks the size before it reads
// pixels.
platform::png::RgbaImage decode(std::string_view color) {
    const auto png = generate_color_png(color);
    auto image = platform::png::decode_rgba(png);
    EXPECT_TRUE(image) << (image ? "" : image.error().message);
    return image ? *image : platform::png::RgbaImage{};
}
Rgba at(const platform::png::RgbaImage& img, uint32_t x, uint32_t y) {
    // Rows are stored from the top without padding, four bytes a pixel: (1, 2) in a 16 wide image
    // starts at (2 * 16 + 1) * 4 = 132. There is no bounds check, so x and y must lie inside the
    // image.
    const uint8_t* p = &img.rgba[(y * img.width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

TEST(SwatchPng, GreyFrameAroundTheColor) {
    const Rgba grey{128, 128, 128, 255};
    struct Case {
        const char* text;
        Rgba fill;
    };
    // Leading '#' signs are dropped and the rest is read as a hex number whose low 24 bits are the
    // color. "+12" is 0x12, so blue is 18; "#1FF8001" loses its top digit and leaves FF 80 01.
    // Text that is no number, or a number beyond 32 bits, gives white.
    const Case cases[] = {
        {"#FF0000", {255, 0, 0, 255}},
        {"#0080FE", {0, 128, 254, 255}},
        {"###0080FE", {0, 128, 254, 255}},
        {"+12", {0, 0, 18, 255}},
        {"#1FF8001", {0xFF, 0x80, 0x01, 255}},
        {"nothex", {255, 255, 255, 255}},
        {"", {255, 255, 255, 255}},
        {"#1FFFFFFFF", {255, 255, 255, 255}},
    };
    for (const auto& c : cases) {
        // Names the row in a failure, since the pixel message carries only the coordinates.
        SCOPED_TRACE(c.text);
        const auto img = decode(c.text);
        // Both sizes must hold before the loops below index the buffer up to pixel 15,15.
        ASSERT_EQ(img.width, 16u);
        ASSERT_EQ(img.height, 16u);
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 16; ++x) {
                // The frame is one pixel wide, which leaves 14 by 14 pixels for the color.
                const bool border = x == 0 || y == 0 || x == 15 || y == 15;
                ASSERT_EQ(at(img, x, y), border ? grey : c.fill) << x << "," << y;
            }
    }
    // Comparing whole files also requires the encoder to give the same bytes for the same color.
    EXPECT_EQ(generate_color_png("#ABCDEF"), generate_color_png("##ABCDEF"));
}

TEST(SwatchPng, HeaderIsTruecolorWithAlphaWithoutInterlace) {
    const auto png = generate_color_png("#123456");
    // 33 bytes are the signature (8) and the IHDR chunk with length, type, data and checksum (4 +
    // 4 + 13 + 4). More than that means further chunks follow, and the range taken below stays
    // inside the buffer.
    ASSERT_GT(png.size(), 33u);
    // IHDR: width, height, depth 8, color type 6, compression 0, filter 0, interlace 0.
    const std::vector<uint8_t> ihdr(png.begin() + 12, png.begin() + 29);
    EXPECT_EQ(ihdr, (std::vector<uint8_t>{'I', 'H', 'D', 'R', 0, 0, 0, 16, 0, 0, 0, 16, 8, 6, 0, 0, 0}));
    EXPECT_TRUE(platform::png::looks_complete(png));
}

// Each test gets its own home, because GoogleTest builds a new fixture object per test. dir() only
// names the folder; the tests decide what, if anything, stands there before open_swatch_dir runs.
class SwatchFolder : public ::testing::Test {
  protected:
    fs::path dir() const { return home.root / "zolt-colors"; }
    std::vector<std::string> names(const fs::path& folder) const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
        // directory_iterator gives no fixed order, so the names are sorted before a comparison.
        std::sort(out.begin(), out.end());
        return out;
    }
    test::DaemonHome home;
};

TEST_F(SwatchFolder, CreatedPrivateAndFilesWrittenOnceUnderTheirName) {
    auto fd = open_swatch_dir(dir());
    ASSERT_TRUE(fd);
    struct stat st {};
    // lstat does not follow a link, so the mode checked is that of the entry itself.
    ASSERT_EQ(::lstat(dir().c_str(), &st), 0);
    // The mask keeps the setuid, setgid and sticky bits, so these must be clear as well.
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    auto path = ensure_swatch(fd->get(), dir(), "#FF8800");
    ASSERT_TRUE(path);
    // The file name is the color without its '#'.
    EXPECT_EQ(*path, dir() / "FF8800.png");
    const std::string bytes = slurp(*path);
    const auto expected = generate_color_png("#FF8800");
    EXPECT_EQ(bytes, std::string(expected.begin(), expected.end()));
    EXPECT_EQ(names(dir()), std::vector<std::string>{"FF8800.png"}) << "no temporary file is left";

    // A file already on disk is reused as it is.
    spill(dir() / "123456.png", "kept");
    EXPECT_EQ(ensure_swatch(fd->get(), dir(), "#123456"), dir() / "123456.png");
    // The four bytes are no PNG, so reuse depends on the file being there and not on its content.
    EXPECT_EQ(slurp(dir() / "123456.png"), "kept");
}

// A link is the exception to reusing what is on disk: a regular file takes its place, and the file
// it pointed to keeps its content.
TEST_F(SwatchFolder, ALinkPlantedAtAFileNameIsReplacedNotFollowed) {
    auto fd = open_swatch_dir(dir());
    ASSERT_TRUE(fd);
    spill(home.root / "victim", "precious");
    fs::create_symlink(home.root / "victim", dir() / "ABCDEF.png");
    EXPECT_EQ(ensure_swatch(fd->get(), dir(), "#ABCDEF"), dir() / "ABCDEF.png");
    EXPECT_EQ(slurp(home.root / "victim"), "precious");
    EXPECT_FALSE(fs::is_symlink(dir() / "ABCDEF.png"));
}

TEST_F(SwatchFolder, AForeignFolderIsNotUsed) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a folder of another user needs root";
    fs::create_directory(dir());
    // Root could still write into the folder after this, so the refusal has to come from a check
    // of the owner and not from a permission error.
    ASSERT_EQ(::chown(dir().c_str(), 65534, 65534), 0);
    EXPECT_FALSE(open_swatch_dir(dir()));

    // The menu then carries no icon hints and nothing is written there.
    dbus_menu::MenuSnapshot snap{{"#FF0000"}, "html", {}, std::nullopt, true};
    // build_entries gets the same refused folder and must still return its entries, only without
    // the icon line.
    auto entries = build_entries(snap, -1, dir());
    EXPECT_FALSE(entries.front().icon_line);
    EXPECT_TRUE(names(dir()).empty());
}

// The link leads to a folder of the test's own user, which a check of the owner alone would
// accept; it is the link itself that must be refused.
TEST_F(SwatchFolder, APlantedLinkToAFolderIsNotFollowed) {
    fs::create_directory(home.root / "elsewhere");
    fs::create_directory_symlink(home.root / "elsewhere", dir());
    EXPECT_FALSE(open_swatch_dir(dir()));
    EXPECT_TRUE(names(home.root / "elsewhere").empty());
}

TEST_F(SwatchFolder, SomethingElseAtTheFolderNameIsNotUsed) {
    spill(dir(), "a file");
    EXPECT_FALSE(open_swatch_dir(dir()));
    // The refusal must also leave the file as it was, neither removed nor replaced by a folder.
    EXPECT_EQ(slurp(dir()), "a file");
}

}  // namespace
}  // namespace zolt::daemon::pipe_menu
