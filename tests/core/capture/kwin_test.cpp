/*
 * Runs perform_kwin_capture over D-Bus against a fake KWin. A test gives the fake a plan, which
 * holds a reply or an error and the image data with its delays, then makes the call and checks the
 * pixels, the error text or the log. The image travels through a temporary file, so the fixture
 * points TMPDIR at a folder of its own, where leftovers are easy to find. Data may be written
 * after the reply, so the fake's writers are joined before that folder is removed.
 */
#include "core/capture/kwin.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <png.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/terminal.hpp"
#include "support/fake_kwin.hpp"
#include "support/png_writer.hpp"
#include "support/process.hpp"
#include "support/stderr_capture.hpp"

namespace {
namespace dbus = zolt::platform::dbus;
namespace kwin = zolt::core::capture::kwin;
using zolt::test::FakeKwin;
using zolt::test::KwinPlan;
using Bytes = std::vector<uint8_t>;
using Words = zolt::core::capture::PixelWords;
using namespace std::chrono_literals;

// The same bytes have two readings, depending on the announced format: 0x10 0x20 0x30 as blue,
// green, red is 0x302010, and as red, green, blue it is 0x102030. The fourth byte is dropped in
// both.
const Bytes TWO_PIXELS = {0x10, 0x20, 0x30, 0xFF, 0x40, 0x50, 0x60, 0xFF};
const Words AS_BGRA = {0x302010, 0x605040};
const Words AS_RGBA = {0x102030, 0x405060};

// A format or stride that is not given is left out of the reply altogether, which is how the
// defaults are reached. The values are stored as uint32_t on purpose, as the capture ignores a
// width of another type.
dbus::Dict raw_reply(uint32_t w, uint32_t h, std::optional<uint32_t> format, std::optional<uint32_t> stride) {
    dbus::Dict d{{"width", w}, {"height", h}, {"type", std::string("raw")}};
    if (format) d["format"] = *format;
    if (stride) d["stride"] = *stride;
    return d;
}

// Decodes to the two words 0x010203 and 0x040506.
Bytes small_png() {
    return zolt::test::write_png({2, 1, PNG_COLOR_TYPE_RGB, 8, false, {}, {}, {1, 2, 3, 4, 5, 6}});
}

struct KwinCapture : ::testing::Test {
    FakeKwin kwin;
    std::string tmpdir;
    std::optional<std::string> saved_tmpdir;

    void SetUp() override {
        ASSERT_TRUE(kwin.ok()) << kwin.error();
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/zolt-kwin-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        tmpdir = tmpl;
        // Kept as an optional so that TearDown can tell a variable that was unset from one that
        // was empty.
        if (const char* t = getenv("TMPDIR")) saved_tmpdir = t;
        setenv("TMPDIR", tmpdir.c_str(), 1);
    }
    void TearDown() override {
        // Comes first, since a writer may still be waiting out its delay when the call has already
        // returned.
        kwin.join_writers();
        if (saved_tmpdir) {
            setenv("TMPDIR", saved_tmpdir->c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
        std::error_code ec;
        // The overload with an error code does not throw, so a failed cleanup cannot raise an
        // exception out of TearDown.
        std::filesystem::remove_all(tmpdir, ec);
    }

    // Every outcome removes the call's file.
    void expect_no_temp_files() {
        for (const auto& e : std::filesystem::directory_iterator(tmpdir)) {
            ADD_FAILURE() << "left behind: " << e.path();
        }
    }
};

TEST_F(KwinCapture, RawFormatsStridesAndTimings) {
    struct Case {
        const char* name;
        // The plans below are filled by position: reply, error name, error text, reply with a
        // wrong signature, data pieces, delay before the first piece, delay between pieces, and
        // whether the data is written before the reply.
        KwinPlan plan;
        uint32_t width, height;
        Words expected;
    };
    // Two rows with a stride of 12: 8 bytes of pixels and 4 of padding. The third pixel starts at
    // byte 12, and a reader that took the rows as packed would turn 0xEE bytes into pixels.
    Bytes padded = {1, 2, 3, 0, 4,  5,  6,  0, 0xEE, 0xEE, 0xEE, 0xEE,
                    7, 8, 9, 0, 10, 11, 12, 0, 0xEE, 0xEE, 0xEE, 0xEE};
    Bytes with_tail = TWO_PIXELS;
    with_tail.insert(with_tail.end(), {0xAA, 0xBB, 0xCC});
    const Case cases[] = {
        {"format 4", {raw_reply(2, 1, 4, 8), {}, {}, false, {TWO_PIXELS}}, 2, 1, AS_BGRA},
        {"format 5", {raw_reply(2, 1, 5, 8), {}, {}, false, {TWO_PIXELS}}, 2, 1, AS_BGRA},
        {"format 6", {raw_reply(2, 1, 6, 8), {}, {}, false, {TWO_PIXELS}}, 2, 1, AS_BGRA},
        {"format 16", {raw_reply(2, 1, 16, 8), {}, {}, false, {TWO_PIXELS}}, 2, 1, AS_RGBA},
        {"format 17", {raw_reply(2, 1, 17, 8), {}, {}, false, {TWO_PIXELS}}, 2, 1, AS_RGBA},
        {"format 18", {raw_reply(2, 1, 18, 8), {}, {}, false, {TWO_PIXELS}}, 2, 1, AS_RGBA},
        {"no format, no stride", {raw_reply(2, 1, {}, {}), {}, {}, false, {TWO_PIXELS}}, 2, 1, AS_BGRA},
        {"alpha ignored", {raw_reply(1, 1, 5, {}), {}, {}, false, {{9, 8, 7, 0}}}, 1, 1, {0x070809}},
        {"stride padding skipped",
         {raw_reply(2, 2, 5, 12), {}, {}, false, {padded}},
         2,
         2,
         {0x030201, 0x060504, 0x090807, 0x0C0B0A}},
        {"extra bytes ignored", {raw_reply(2, 1, 5, 8), {}, {}, false, {with_tail}}, 2, 1, AS_BGRA},
        {"written late", {raw_reply(2, 1, 5, 8), {}, {}, false, {TWO_PIXELS}, 150ms}, 2, 1, AS_BGRA},
        {"written in pieces",
         {raw_reply(2, 1, 5, 8),
          {},
          {},
          false,
          {{0x10, 0x20, 0x30}, {0xFF, 0x40}, {0x50, 0x60, 0xFF}},
          20ms,
          40ms},
         2,
         1,
         AS_BGRA},
        {"png type decoded at its own size",
         {{{"width", uint32_t{5}}, {"height", uint32_t{5}}, {"type", std::string("png")}},
          {},
          {},
          false,
          {small_png()}},
         2,
         1,
         {0x010203, 0x040506}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kwin.set_plan(c.plan);
        auto got = kwin::perform_kwin_capture(kwin.client(), false, "DP-1");
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->width, c.width);
        EXPECT_EQ(got->height, c.height);
        EXPECT_EQ(got->pixels, c.expected);
        kwin.join_writers();
        expect_no_temp_files();
    }
}

TEST_F(KwinCapture, EncodedDataIsReadOnlyOnceComplete) {
    // A PNG whose second half arrives 150 ms after the first: reading at the first
    // byte would see a truncated file.
    Bytes file = small_png();
    // 20 bytes end inside the PNG's header chunk, after its 8-byte signature, so the first piece
    // looks like a PNG but cannot be decoded.
    Bytes a(file.begin(), file.begin() + 20), b(file.begin() + 20, file.end());
    kwin.set_plan({{{"width", uint32_t{2}}, {"height", uint32_t{1}}, {"type", std::string("png")}},
                   {},
                   {},
                   false,
                   {a, b},
                   0ms,
                   150ms});
    auto got = kwin::perform_kwin_capture(kwin.client(), false, std::nullopt);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->pixels, (Words{0x010203, 0x040506}));
}

TEST_F(KwinCapture, Failures) {
    struct Case {
        const char* name;
        KwinPlan plan;
        std::string message;  // exact, or a prefix when it ends in "*"
    };
    // Only a uint32_t width is accepted. An int32_t or a string is read as 0, so the expected text
    // "0x900" means 0 by 900 and is not a hexadecimal number.
    dbus::Dict signed_width{
        {"width", int32_t{1600}}, {"height", uint32_t{900}}, {"type", std::string("raw")}};
    dbus::Dict digits{{"width", std::string("1600")}, {"height", uint32_t{900}}};
    dbus::Dict no_height{{"width", uint32_t{2}}, {"type", std::string("raw")}};
    // Some numbers behind the texts: a 2x1 image with stride 8 needs 8 bytes, of which one case
    // delivers 3. A width of 30 needs 30 * 4 = 120 bytes a row, so a stride of 100 is refused. An
    // image of 65535x65535 would take 17,179,344,900 bytes, past the range of 32 bits, and is
    // refused by its announced size.
    const Case cases[] = {
        {"never written",
         {raw_reply(2, 1, 5, 8)},
         "KWin answered but wrote no image within 1000 ms; try again, or look at KWin's log"},
        {"never complete",
         {raw_reply(2, 1, 5, 8), {}, {}, false, {{1, 2, 3}}},
         "KWin wrote only 3 of the 8 bytes of its 2x1 image within 1000 ms; the partial image is not used"},
        {"png never complete",
         {{{"width", uint32_t{2}}, {"height", uint32_t{1}}, {"type", std::string("png")}},
          {},
          {},
          false,
          {[] {
              Bytes b = small_png();
              // Stops 3 bytes short of the end of the header chunk at 33, so the file can never
              // count as finished, however long the wait.
              b.resize(30);
              return b;
          }()}},
         "KWin wrote 30 bytes of its 2x1 image within 1000 ms but never finished it; the partial image is "
         "not "
         "used"},
        {"signed width counts as absent", {signed_width}, "KWin capture: invalid dimensions 0x900"},
        {"digits in a string count as absent", {digits}, "KWin capture: invalid dimensions 0x900"},
        {"missing height", {no_height}, "KWin capture: invalid dimensions 2x0"},
        {"unsupported format",
         {raw_reply(2, 1, 3, 8)},
         "KWin capture: unsupported QImage format Some(3) — falling back"},
        {"stride too small", {raw_reply(30, 1, 5, 100)}, "KWin capture: stride 100 too small for width 30"},
        {"announced size capped",
         {raw_reply(65535, 65535, 5, {})},
         "KWin capture: announced image 65535x65535*"},
        {"not authorized",
         {{},
          "org.kde.KWin.ScreenShot2.Error.NoAuthorized",
          "The process is not authorized to take a screenshot"},
         "KWin refused the screenshot (NoAuthorized): no desktop file names this program (*"},
        {"error without text",
         {{}, "org.kde.KWin.ScreenShot2.Error.Cancelled", ""},
         "org.kde.KWin.ScreenShot2.Error.Cancelled: no details"},
        {"reply of another signature", {{}, {}, {}, true}, "D-Bus reply has signature 's', expected 'a{sv}'"},
        {"bad png",
         {{{"width", uint32_t{2}}, {"height", uint32_t{1}}, {"type", std::string("png")}},
          {},
          {},
          false,
          {{'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g', '!'}}},
         "Not a PNG file (bad signature)"},
        {"corrupt png",
         {{{"width", uint32_t{2}}, {"height", uint32_t{1}}, {"type", std::string("png")}},
          {},
          {},
          false,
          {[] {
              Bytes b = small_png();
              b[35] ^= 0x55;  // inside the IDAT data
              return b;
          }()}},
         "PNG decoder: *"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kwin.set_plan(c.plan);
        auto got = kwin::perform_kwin_capture(kwin.client(), false, std::nullopt);
        ASSERT_FALSE(got);
        if (c.message.ends_with('*')) {
            // The star is cut off and the rest compared as a prefix. This is for texts that go on
            // with changing details, such as the program's path in the refusal.
            EXPECT_TRUE(got.error().message.starts_with(c.message.substr(0, c.message.size() - 1)))
                << got.error().message;
        } else {
            EXPECT_EQ(got.error().message, c.message);
        }
        kwin.join_writers();
        expect_no_temp_files();
    }
}

// KWin replies before it writes, and a 4K image takes it a while: data that
// arrives in pieces well after 500 ms is still waited for and read whole.
TEST_F(KwinCapture, ALargeImageWrittenLateIsReadWhole) {
    constexpr uint32_t W = 3840, H = 2160;
    const size_t row = size_t{W} * 4;
    std::vector<Bytes> pieces;
    constexpr uint32_t BANDS = 8;
    for (uint32_t band = 0; band < BANDS; ++band) {
        // Each band its own blue, green, red, alpha: a band read early or twice shows.
        Bytes b(row * (H / BANDS));
        for (size_t i = 0; i < b.size(); i += 4) {
            // With bands 0 to 7 the largest values are 211 and 51, so no channel wraps and the
            // bands stay distinct.
            b[i] = static_cast<uint8_t>(band * 30 + 1);
            b[i + 1] = static_cast<uint8_t>(band * 7 + 2);
            b[i + 2] = static_cast<uint8_t>(255 - band);
            b[i + 3] = 0x80;
        }
        pieces.push_back(std::move(b));
    }
    // The first piece comes after 600 ms and seven more follow 60 ms apart, so the last arrives
    // about 1020 ms in. That is beyond the one-second base wait; the 33,177,600 announced bytes
    // extend it to 4300 ms.
    kwin.set_plan({raw_reply(W, H, 5, W * 4), {}, {}, false, pieces, 600ms, 60ms});
    auto got = kwin::perform_kwin_capture(kwin.client(), false, "Virtual-0");
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->pixels.size(), size_t{W} * H);
    for (uint32_t band = 0; band < BANDS; ++band) {
        const uint32_t want = (255 - band) << 16 | (band * 7 + 2) << 8 | (band * 30 + 1);
        // Each band holds 270 rows, or 1,036,800 words. Checking its first and last word is enough
        // to notice a piece that is missing, shifted or out of order.
        const size_t first = size_t{band} * (H / BANDS) * W;
        EXPECT_EQ(got->pixels[first], want) << band;
        EXPECT_EQ(got->pixels[first + size_t{W} * (H / BANDS) - 1], want) << band;
    }
}

TEST_F(KwinCapture, TheRefusalKeepsKwinsOwnErrorAsItsCause) {
    kwin.set_plan({{}, "org.kde.KWin.ScreenShot2.Error.NoAuthorized", "The process is not authorized"});
    auto got = kwin::perform_kwin_capture(kwin.client(), false, std::nullopt);
    ASSERT_FALSE(got);
    // The call is made by the test process itself, so the path in the message is the test
    // program's own, with links resolved.
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();
    EXPECT_EQ(got.error().message,
              "KWin refused the screenshot (NoAuthorized): no desktop file names this program (" + self +
                  ") with X-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2. Install zolt (cmake "
                  "--install; it puts zolt.desktop in <prefix>/share/applications) with <prefix>/share in "
                  "XDG_DATA_DIRS");
    ASSERT_EQ(got.error().causes.size(), 1u);
    EXPECT_EQ(got.error().causes[0],
              "org.kde.KWin.ScreenShot2.Error.NoAuthorized: The process is not authorized");
}

// KWin matches no Exec= path holding a double quote, $, ` or a backslash: a
// program installed under one is told so when KWin refuses it.
TEST_F(KwinCapture, ARefusedProgramWhosePathKwinCannotMatchIsToldSo) {
    kwin.set_plan({{}, "org.kde.KWin.ScreenShot2.Error.NoAuthorized", "The process is not authorized"});
    const std::string hint =
        "; KWin matches no program whose path holds \", $, ` or \\: install under a prefix without them";
    // The plain folder is the control: the refusal is the same there, but the hint must be absent.
    for (const char* folder : {"plain", "with \"quote\"", "cost $5"}) {
        SCOPED_TRACE(folder);
        const auto bin = std::filesystem::path(tmpdir) / folder / "zolt";
        std::filesystem::create_directories(bin.parent_path());
        // A real copy, since a symbolic link would resolve to the original path and the odd folder
        // name would not be seen.
        std::filesystem::copy_file(zolt::test::zolt_binary(), bin);
        // The child gets this fake's bus address, so its own screenshot call meets the refusal
        // planned above.
        auto r = zolt::test::run_program({bin.string(), "--pixel", "1,1", "-v"},
                                         {"PATH=/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS=" + kwin.address(),
                                          "XDG_RUNTIME_DIR=" + tmpdir, "HOME=" + tmpdir},
                                         std::nullopt, 30s);
        EXPECT_NE(r.exit_code, 0) << r.err;
        EXPECT_NE(r.err.find("no desktop file names this program (" + bin.string() + ")"), std::string::npos)
            << r.err;
        // Compares two truth values, so the test fails both when the hint is missing for an odd
        // path and when it is shown for the plain one.
        EXPECT_EQ(r.err.find(hint) != std::string::npos, std::string_view(folder) != "plain") << r.err;
        std::filesystem::remove_all(bin.parent_path());
    }
}

TEST_F(KwinCapture, SendsTheMethodOptionsAndADescriptor) {
    kwin.set_plan({raw_reply(2, 1, 5, 8), {}, {}, false, {TWO_PIXELS}});
    ASSERT_TRUE(kwin::perform_kwin_capture(kwin.client(), false, "DP-1"));
    ASSERT_TRUE(kwin::perform_kwin_capture(kwin.client(), true, std::nullopt));
    auto reqs = kwin.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // A given output name selects CaptureScreen and travels along as an argument; without one,
    // CaptureActiveScreen is called. The boolean argument becomes the interactive option, and
    // native-resolution is true in both calls.
    EXPECT_EQ(reqs[0].member, "CaptureScreen");
    EXPECT_EQ(reqs[0].output, std::optional<std::string>("DP-1"));
    EXPECT_EQ(reqs[0].options, (dbus::Dict{{"interactive", false}, {"native-resolution", true}}));
    EXPECT_TRUE(reqs[0].had_fd);
    EXPECT_EQ(reqs[1].member, "CaptureActiveScreen");
    EXPECT_EQ(reqs[1].output, std::nullopt);
    EXPECT_EQ(reqs[1].options, (dbus::Dict{{"interactive", true}, {"native-resolution", true}}));
    EXPECT_TRUE(reqs[1].had_fd);
}

TEST_F(KwinCapture, TimingLinesNameTheFormat) {
    namespace term = zolt::core::terminal;
    const uint8_t saved = term::VERBOSITY;
    // The level is shared by the process and the timing lines are read at 2, so it is set here and
    // put back at the end.
    term::VERBOSITY = 2;
    struct Case {
        std::optional<uint32_t> format;
        const char* text;
    } cases[] = {{std::nullopt, "type=raw, format=None, stride=8)"},
                 {4, "type=raw, format=Some(4), stride=8)"}};
    for (const auto& c : cases) {
        kwin.set_plan({raw_reply(2, 1, c.format, 8), {}, {}, false, {TWO_PIXELS}});
        zolt::test::StderrCapture err;
        ASSERT_TRUE(kwin::perform_kwin_capture(kwin.client(), false, std::nullopt));
        const std::string out = err.stop();
        EXPECT_NE(out.find("KWin DBus: "), std::string::npos) << out;
        EXPECT_NE(out.find("File read: "), std::string::npos) << out;
        EXPECT_NE(out.find(" polls)"), std::string::npos) << out;
        EXPECT_NE(out.find(std::string("(2x1, ") + c.text), std::string::npos) << out;
    }
    term::VERBOSITY = saved;
}

// The timing lines in the order of the work: the read as soon as it is
// done, with the bytes read (the whole file, extra bytes included), then
// the polling that led to it.
TEST_F(KwinCapture, TheReadIsLoggedWithTheBytesReadBeforeThePolling) {
    namespace term = zolt::core::terminal;
    const uint8_t saved = term::VERBOSITY;
    term::VERBOSITY = 2;
    Bytes file = TWO_PIXELS;
    // Only the first 8 bytes are the image; the rest is surplus that is read but ignored. The log
    // counts whole megabytes, so one byte short of 3 MB shows as 2MB.
    file.resize(2'999'999);
    // Written whole before the answer, so the size read is the file's.
    kwin.set_plan({raw_reply(2, 1, 5, 8), {}, {}, false, {file}, {}, {}, true});
    zolt::test::StderrCapture err;
    auto got = kwin::perform_kwin_capture(kwin.client(), false, std::nullopt);
    const std::string out = err.stop();
    term::VERBOSITY = saved;
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->pixels, AS_BGRA);
    const auto read = out.find("File read: ");
    const auto polling = out.find("Polling: ");
    ASSERT_NE(read, std::string::npos) << out;
    ASSERT_NE(polling, std::string::npos) << out;
    EXPECT_LT(read, polling) << out;
    // The search starts at the read line, so the polling line cannot satisfy it. Nine characters
    // are exactly the expected text with its line break, which shows that nothing else follows the
    // size.
    EXPECT_EQ(out.substr(out.find("ms (", read), 9), "ms (2MB)\n") << out;
}

// The wait for KWin's data: a second, and a tenth of one for each whole
// megabyte of the image, twenty seconds at most.
TEST(KwinDataWait, GrowsWithWholeMegabytesUpToItsCap) {
    // For 33,177,600 bytes there are 33 whole megabytes: 1000 + 33 * 100 = 4300 ms. The cap is met
    // exactly at 190 MB, 1000 + 19,000, and the largest 64-bit size must stay at it and not
    // overflow.
    const std::pair<uint64_t, long> cases[] = {
        {0, 1000},
        {999'999, 1000},
        {1'000'000, 1100},
        {2'999'999, 1200},
        {33'177'600, 4300},
        {189'999'999, 19'900},
        {190'000'000, 20'000},
        {536'870'912, 20'000},
        {UINT64_MAX, 20'000},
    };
    for (const auto& [bytes, ms] : cases) EXPECT_EQ(kwin::data_wait(bytes).count(), ms) << bytes;
}

// A KWin that answers and never writes is waited for as long as the image it
// announced needs: raw data by its rows (stride included), an encoded image
// by its pixels.
TEST_F(KwinCapture, TheWaitForDataFollowsTheAnnouncedSize) {
    struct Case {
        const char* name;
        dbus::Dict reply;
        long ms;
    } cases[] = {
        {"raw, just under 3 MB", raw_reply(1, 1, 5, 2'999'999), 1200},
        {"raw, 3 MB", raw_reply(1, 1, 5, 3'000'000), 1300},
        {"raw rows with padding", raw_reply(500, 1000, 5, 4000), 1400},
        {"png, by its pixels",
         {{"width", uint32_t{500}}, {"height", uint32_t{1000}}, {"type", std::string("png")}},
         1200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kwin.set_plan({c.reply});
        const auto t0 = std::chrono::steady_clock::now();
        auto got = kwin::perform_kwin_capture(kwin.client(), false, std::nullopt);
        const auto waited = std::chrono::steady_clock::now() - t0;
        ASSERT_FALSE(got);
        EXPECT_EQ(
            got.error().message,
            fmt::format("KWin answered but wrote no image within {} ms; try again, or look at KWin's log",
                        c.ms));
        // Only a lower bound is checked, as a busy machine may lengthen the wait. The upper limit
        // is seen in the message above.
        EXPECT_GE(waited, std::chrono::milliseconds(c.ms));
        expect_no_temp_files();
    }
}

TEST_F(KwinCapture, NoServiceIsTheBusError) {
    // Shows that opening a connection by address works on the fake's bus, so a failure further
    // down comes from the empty bus.
    auto other = dbus::Connection::open_address(kwin.address());
    ASSERT_TRUE(other);
    // Take the name away by asking on a bus where nobody owns it: a new private bus.
    zolt::test::PrivateBus empty;
    ASSERT_FALSE(empty.address().empty());
    auto lonely = dbus::Connection::open_address(empty.address());
    ASSERT_TRUE(lonely);
    // Nobody owns KWin's name on this bus, so the bus daemon itself answers with ServiceUnknown.
    // The temporary file must be removed on this path too, where KWin was never reached.
    auto got = kwin::perform_kwin_capture(*lonely, false, std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message.starts_with("org.freedesktop.DBus.Error.ServiceUnknown: "))
        << got.error().message;
    expect_no_temp_files();
}

}  // namespace
