/*
 * Checks the portal screenshot path end to end: a fake portal on a private session bus gets a
 * plan, the capture runs, and the test then looks at the decoded pixels, the error text, the
 * stderr log, the files left on disk and the requests the fake recorded. Two plain tests cover URI
 * decoding and the activation token without a bus. The rest share a fixture that keeps one bus for
 * the suite but makes a new runtime and temporary directory per test. The last test puts a fake
 * KWin in front of the portal, to follow which of the two supplies the picture.
 */
#include "core/capture/portal.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/terminal.hpp"
#include "platform/runtime.hpp"
#include "support/fake_kwin.hpp"
#include "support/fake_portal.hpp"
#include "support/png_writer.hpp"
#include "support/private_bus.hpp"
#include "support/stderr_capture.hpp"

namespace {
namespace dbus = zolt::platform::dbus;
namespace rt = zolt::platform::runtime;
namespace portal = zolt::core::capture::portal;
namespace fs = std::filesystem;
using zolt::test::PortalPlan;
using Bytes = std::vector<uint8_t>;
using Words = zolt::core::capture::PixelWords;
using namespace std::chrono_literals;

// capture_screen puts this in front of the portal's own error. Tests that call
// detail::portal_capture directly get the message without it.
const std::string PREFIX = "All capture methods failed (Portal): ";

// Only the red byte of the first pixel varies, so a test can tell from pixel 0 which file was
// decoded: png_2x1(7) gives 0x070203, and the second pixel stays 0x040506.
Bytes png_2x1(uint8_t first) {
    return zolt::test::write_png({2, 1, PNG_COLOR_TYPE_RGB, 8, false, {}, {}, {first, 2, 3, 4, 5, 6}});
}

// The stream is a temporary, so it is flushed and closed before the function returns and the
// capture can read the complete file at once.
void write_file(const fs::path& p, const Bytes& b) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// The rows pin these rules: the scheme is matched without regard to case, the host may be empty or
// localhost, the query and fragment are cut off, and escapes are decoded without tidying the path,
// so %2F..%2Fx.png becomes //../x.png after /tmp. A percent sign that starts no valid escape stays
// as it is, while a decoded NUL refuses the whole URI because it would cut the path short in C
// calls.
TEST(PortalUri, FileUrisBecomePaths) {
    struct Case {
        const char* uri;
        const char* path;  // nullptr: refused
    } cases[] = {
        {"file:///tmp/shot%20one.png", "/tmp/shot one.png"},
        {"file:///tmp/a.png?x=1#frag", "/tmp/a.png"},
        {"file://localhost/tmp/a.png", "/tmp/a.png"},
        {"FILE:///tmp/%e2%82%AC.png", "/tmp/\xe2\x82\xac.png"},
        {"file:/tmp/a.png", "/tmp/a.png"},
        {"file:///tmp/100%.png", "/tmp/100%.png"},
        {"file:///tmp/%2F..%2Fx.png", "/tmp//../x.png"},
        {"file:///tmp/a%00b.png", nullptr},
        {"file:///tmp/%00", nullptr},
        {"http://example.org/a.png", nullptr},
        {"https:///tmp/a.png", nullptr},
        {"data:image/png;base64,AAAA", nullptr},
        {"/tmp/a.png", nullptr},
        {"file://otherhost/tmp/a.png", nullptr},
        {"file://", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        auto got = portal::file_uri_to_path(c.uri);
        if (c.path) {
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_EQ(*got, c.path);
        } else {
            // The streamed value is evaluated only when the expectation fails, which is when got
            // holds a path, so the dereference is valid.
            EXPECT_FALSE(got) << *got;
        }
    }
}

// The token is a single slot: storing "b" replaces "a", read leaves the value in place however
// often it is called, and take empties the slot so that both calls then give nullopt.
TEST(ActivationToken, StoreReadTake) {
    portal::ActivationToken t;
    EXPECT_EQ(t.read(), std::nullopt);
    t.store("a");
    t.store("b");
    EXPECT_EQ(t.read(), "b");
    EXPECT_EQ(t.read(), "b");
    EXPECT_EQ(t.take(), "b");
    EXPECT_EQ(t.take(), std::nullopt);
    EXPECT_EQ(t.read(), std::nullopt);
    EXPECT_FALSE(t.poisoned());
}

// The portal client opens the session bus once per process, so the whole suite
// shares one private bus as its session bus.
class PortalCapture : public ::testing::Test {
  protected:
    static inline zolt::test::PrivateBus* session = nullptr;

    static void SetUpTestSuite() {
        session = new zolt::test::PrivateBus();
        // This has to come before the first capture in the process, because the address is read
        // when the client connects. The final 1 overwrites an inherited address, which keeps the
        // tests off the user's real session bus.
        setenv("DBUS_SESSION_BUS_ADDRESS", session->address().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete session;
        session = nullptr;
    }

    // Declared before the guard, so that member destruction, which runs in reverse order, ends the
    // guard while the runtime still exists.
    rt::Runtime runtime{2};
    // Optional so that a test can leave the runtime early, as RefusedWithoutAnEnteredRuntime does;
    // the second reset in TearDown then does nothing.
    std::optional<rt::Runtime::EnterGuard> entered;
    fs::path dir;
    uint8_t saved_verbosity = 0;

    void SetUp() override {
        ASSERT_FALSE(session->address().empty()) << session->error();
        entered.emplace(runtime.enter());
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/zolt-portal-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        saved_verbosity = zolt::core::terminal::VERBOSITY;
        // Many tests search the stderr log for exact lines, so the verbosity is fixed here instead
        // of depending on what an earlier test or the default left behind.
        zolt::core::terminal::VERBOSITY = 2;
        // The token is global to the process and a capture does not consume it, so "tok-123" from
        // PendingTokenIsTheParentWindowAndStaysPending would otherwise turn up as the parent
        // window in later tests. The loop takes until the slot is empty.
        while (portal::LAST_ACTIVATION_TOKEN.take()) {
        }
    }
    void TearDown() override {
        zolt::core::terminal::VERBOSITY = saved_verbosity;
        entered.reset();
        std::error_code ec;
        // The error_code overload reports a failed removal through ec instead of throwing, so
        // cleanup trouble does not fail a test.
        fs::remove_all(dir, ec);
    }
};

// The file name holds a space and the URI carries it as %20, so the capture succeeds only if the
// decoded path is the one opened and later deleted.
TEST_F(PortalCapture, ReadsDecodesAndDeletesTheNamedFile) {
    zolt::test::FakePortal fake(session->address());
    ASSERT_TRUE(fake.ok()) << fake.error();
    write_file(dir / "shot one.png", png_2x1(1));
    fake.set_plan({0, "file://" + dir.string() + "/shot%20one.png"});

    zolt::test::StderrCapture err;
    auto got = portal::capture_screen(nullptr);
    const std::string log = err.stop();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->width, 2u);
    EXPECT_EQ(got->height, 1u);
    // A pixel word is 0xRRGGBB: the PNG bytes 1, 2, 3 become 0x010203.
    EXPECT_EQ(got->pixels, (Words{0x010203, 0x040506}));
    EXPECT_FALSE(fs::exists(dir / "shot one.png"));
    // A null connection means there is no bus to ask KWin on, so the capture logs the skip and
    // goes straight to the portal.
    EXPECT_NE(log.find("Skipping KWin DBus capture (no connection provided).\n"), std::string::npos) << log;
    EXPECT_NE(log.find("XDG Portal: "), std::string::npos) << log;
    EXPECT_EQ(log.find("Portal]"), std::string::npos) << "no token line without a token: " << log;

    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].parent_window, "");
    // The exact count makes an added option fail here, so a deliberate change to the request must
    // update this test as well.
    EXPECT_EQ(reqs[0].options.size(), 2u);
    EXPECT_EQ(reqs[0].options.at("interactive"), dbus::Value(false));
    const auto& token = std::get<std::string>(reqs[0].options.at("handle_token"));
    EXPECT_FALSE(token.empty());
    // The token becomes the last element of the request's object path, and D-Bus allows only ASCII
    // letters, digits and underscores there.
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_"),
              std::string::npos);
}

// capture_screen reads the pending token but does not take it, so the second round must send the
// same parent window and the token must still be there at the end.
TEST_F(PortalCapture, PendingTokenIsTheParentWindowAndStaysPending) {
    zolt::test::FakePortal fake(session->address());
    ASSERT_TRUE(fake.ok()) << fake.error();
    portal::LAST_ACTIVATION_TOKEN.store("tok-123");
    for (int i = 0; i < 2; ++i) {
        // Written anew in both rounds, because a successful capture deletes the file it read.
        write_file(dir / "a.png", png_2x1(9));
        fake.set_plan({0, "file://" + dir.string() + "/a.png"});
        zolt::test::StderrCapture err;
        auto got = portal::capture_screen(nullptr);
        const std::string log = err.stop();
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_NE(log.find("Using activation token: tok-123\n"), std::string::npos) << log;
    }
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].parent_window, "wayland:tok-123");
    EXPECT_EQ(reqs[1].parent_window, "wayland:tok-123");
    // The handle token names the request object, so it must differ between requests; otherwise an
    // answer to one could be matched to the other.
    EXPECT_NE(std::get<std::string>(reqs[0].options.at("handle_token")),
              std::get<std::string>(reqs[1].options.at("handle_token")));
    EXPECT_EQ(portal::LAST_ACTIVATION_TOKEN.read(), "tok-123");
}

TEST_F(PortalCapture, ResponseFromAnotherSenderIsIgnored) {
    zolt::test::FakePortal fake(session->address());
    ASSERT_TRUE(fake.ok()) << fake.error();
    write_file(dir / "real.png", png_2x1(7));
    // Had the planted response been followed, pixel 0 would be 0xC80203 (200 is 0xC8) instead of
    // 0x070203, and this file would have been deleted in place of real.png.
    write_file(dir / "planted.png", png_2x1(200));
    PortalPlan plan{0, "file://" + dir.string() + "/real.png"};
    plan.forged_uri = "file://" + dir.string() + "/planted.png";
    plan.delay = 100ms;
    fake.set_plan(plan);
    auto got = portal::capture_screen(nullptr);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->pixels[0], 0x070203u);
    EXPECT_TRUE(fs::exists(dir / "planted.png"));
    EXPECT_FALSE(fs::exists(dir / "real.png"));
}

// Each row sets the fake's answer and the error expected from it. The rows cover three stages: the
// response code or D-Bus error, the URI, and the decoding of the named file.
TEST_F(PortalCapture, Failures) {
    zolt::test::FakePortal fake(session->address());
    ASSERT_TRUE(fake.ok()) << fake.error();
    struct Case {
        const char* name;
        PortalPlan plan;
        const char* file;     // written before the request, must still exist afterwards
        std::string message;  // after the prefix; a trailing "*" makes it a prefix match
    };
    const std::string d = "file://" + dir.string();
    // The eight-byte PNG signature followed by too little data to decode. The same bytes go into
    // each file of the table, so the s.jpg row also shows that the format is chosen by extension:
    // the content starts like a PNG, yet the error speaks of JPEG. A name such as ".png" counts as
    // having no extension.
    Bytes garbage = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 1, 2, 3};
    const Case cases[] = {
        {"cancelled", {1, ""}, nullptr, "Portal request didn't succeed: Cancelled"},
        {"other", {2, ""}, nullptr, "Portal request didn't succeed: Other"},
        {"jpg", {0, d + "/s.jpg"}, "s.jpg", "The image format JPEG is not supported"},
        {"unknown extension",
         {0, d + "/s.xyz"},
         "s.xyz",
         "The file extension xyz was not recognized as an image format"},
        {"no extension", {0, d + "/shot"}, "shot", "The image format could not be determined"},
        {"trailing dot", {0, d + "/shot."}, "shot.", "The image format could not be determined"},
        {"hidden name only", {0, d + "/.png"}, ".png", "The image format could not be determined"},
        {"broken png", {0, d + "/b.png"}, "b.png", "PNG decoder: *"},
        {"missing file", {0, d + "/none.png"}, nullptr, "No such file or directory*"},
        {"not a file uri",
         {0, "http://example.org/x.png"},
         nullptr,
         "The portal answered with a URI that is not a local file*"},
        {"decoded NUL", {0, d + "/x%00.png"}, nullptr, "The portal answered with a file URI holding a NUL*"},
        {"no uri", {0, ""}, nullptr, "The portal's answer carries no image URI"},
        {"portal error",
         {0, "", std::string("org.freedesktop.portal.Error.Failed"), "Screenshot failed"},
         nullptr,
         "Portal request failed: org.freedesktop.portal.Error.Failed: Screenshot failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.file) write_file(dir / c.file, garbage);
        fake.set_plan(c.plan);
        auto got = portal::capture_screen(nullptr);
        ASSERT_FALSE(got);
        const std::string& msg = got.error().message;
        // The star is for messages whose tail comes from the system or a library, or is simply not
        // pinned. "PNG decoder: *" is cut to "PNG decoder: " and must follow the prefix at the
        // very start of the message.
        if (c.message.ends_with('*')) {
            EXPECT_TRUE(msg.starts_with(PREFIX + c.message.substr(0, c.message.size() - 1))) << msg;
        } else {
            EXPECT_EQ(msg, PREFIX + c.message);
        }
        // A file that could not be decoded is kept, since deleting it would lose the user's only
        // copy of the picture.
        if (c.file) {
            EXPECT_TRUE(fs::exists(dir / c.file));
        }
    }
}

// No fake is created here, and those of other tests are locals that end with their test, so nobody
// owns the portal's name on the shared bus.
TEST_F(PortalCapture, NoFrontendOnTheBus) {
    auto got = portal::capture_screen(nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message,
              PREFIX + "A portal frontend implementing `org.freedesktop.portal.Screenshot` was not found");
}

// A portal that does not answer is named in the log while it is waited for, and given up
// after a bound that depends on whether a dialog can be waiting for the user.
TEST_F(PortalCapture, SilentPortalIsNamedThenGivenUpAndItsRequestClosed) {
    zolt::test::FakePortal fake(session->address());
    ASSERT_TRUE(fake.ok()) << fake.error();
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        std::string notice;
        std::string message;
    } cases[] = {
        {"nothing stored: a dialog may ask", std::nullopt,
         "Still waiting for the screenshot portal after 100 ms: it may be showing a permission dialog "
         "(\"Allow Applications to Take Screenshots?\" on GNOME); answer it to go on. Giving up after 600 "
         "ms.\n",
         "Portal request timed out after 600 ms: no answer to the portal's permission dialog (\"Allow "
         "Applications to Take Screenshots?\" on GNOME; run again and choose Allow), or the portal cannot "
         "take screenshots on this desktop"},
        {"allowed: no dialog to wait for", "yes",
         "Still waiting for the screenshot portal after 100 ms, although screenshots are allowed; giving up "
         "after 300 ms.\n",
         "Portal request timed out after 300 ms: screenshots are allowed, yet the portal gave no picture; it "
         "cannot take screenshots on this desktop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PortalPlan plan;
        plan.never_respond = true;
        plan.stored = c.stored;
        fake.set_plan(plan);
        // The fake lives through both rounds and keeps its list of closed requests, so the check
        // below compares against the count before this round.
        const size_t closed_before = fake.closed_requests().size();
        zolt::test::StderrCapture err;
        // The first value is when the waiting notice is logged, the second the bound when the
        // permission store says "yes", and the third the bound when a dialog may be open. With
        // nothing stored the messages therefore name 600 ms, and with "yes" they name 300 ms.
        auto got = portal::detail::portal_capture({100ms, 300ms, 600ms});
        const std::string log = err.stop();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, c.message);
        EXPECT_NE(log.find(c.notice), std::string::npos) << log;
        EXPECT_LT(log.find(c.notice), log.find("gave no answer within")) << log;
        // The Close call is sent without waiting; give the fake a moment to see it.
        for (int i = 0; i < 200 && fake.closed_requests().size() == closed_before; ++i)
            std::this_thread::sleep_for(10ms);
        // The polling above stops once the list grows, or after 200 rounds of 10 ms, about 2 s.
        // The size check then demands exactly one more Close than before.
        auto closed = fake.closed_requests();
        ASSERT_EQ(closed.size(), closed_before + 1);
        // Matching the path's last element to the latest handle token shows that the request just
        // abandoned was closed, not some earlier one.
        EXPECT_TRUE(closed.back().ends_with(
            "/" + std::get<std::string>(fake.requests().back().options.at("handle_token"))));
    }
}

// A portal that answers before the notice is due leaves no notice.
TEST_F(PortalCapture, PromptAnswerLogsNoNotice) {
    zolt::test::FakePortal fake(session->address());
    ASSERT_TRUE(fake.ok()) << fake.error();
    write_file(dir / "q.png", png_2x1(3));
    fake.set_plan({0, "file://" + dir.string() + "/q.png"});
    zolt::test::StderrCapture err;
    // The notice is due only after 5 s, far longer than a local fake should need, so a slow
    // machine does not make this test fail by chance.
    auto got = portal::detail::portal_capture({5s, 10s, 10s});
    const std::string log = err.stop();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(log.find("Still waiting"), std::string::npos) << log;
}

// The user's refusal says what happened and, for a remembered one, how to undo it.
TEST_F(PortalCapture, RefusalsSayWhoRefusedAndHowToAllow) {
    zolt::test::FakePortal fake(session->address());
    ASSERT_TRUE(fake.ok()) << fake.error();
    struct Case {
        const char* name;
        uint32_t code;
        std::optional<std::string> stored;
        std::string message;
        std::vector<std::string> causes;  // each a prefix of the cause at its place
    } cases[] = {
        {"cancelled in the dialog",
         1,
         std::nullopt,
         "Portal request didn't succeed: Cancelled",
         {"the screenshot was cancelled or denied in the portal's dialog"}},
        {"denial remembered",
         2,
         "no",
         "Portal request didn't succeed: Denied",
         {"screenshots are denied to this application: the permission store keeps \"no\" for it",
          "to allow them: gdbus call --session --dest org.freedesktop.impl.portal.PermissionStore "
          "--object-path /org/freedesktop/impl/portal/PermissionStore --method "
          "org.freedesktop.impl.portal.PermissionStore.SetPermission screenshot true screenshot '' "
          "\"['yes']\""}},
        {"other failure while allowed", 2, "yes", "Portal request didn't succeed: Other", {}},
        {"other failure, nothing stored", 2, std::nullopt, "Portal request didn't succeed: Other", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PortalPlan plan{c.code, ""};
        plan.stored = c.stored;
        fake.set_plan(plan);
        auto got = portal::capture_screen(nullptr);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, PREFIX + c.message);
        // A fatal check, because the loop below indexes both lists. For the rows with an empty
        // list it also proves that no cause was added.
        ASSERT_EQ(got.error().causes.size(), c.causes.size());
        for (size_t i = 0; i < c.causes.size(); ++i)
            EXPECT_TRUE(got.error().causes[i].starts_with(c.causes[i])) << got.error().causes[i];
    }
}

// Under GNOME, a portal without gnome-shell's screenshot service leaves the request unanswered:
// once the first wait (2 s, 100 ms here) has passed, the service is found missing and the
// capture fails then, long before the longer bound.
TEST_F(PortalCapture, GnomePortalWithoutTheShellIsGivenUpAtTheNotice) {
    zolt::test::FakePortal fake(session->address());
    ASSERT_TRUE(fake.ok()) << fake.error();
    // This claims a Mutter name on the session bus while org.gnome.Shell.Screenshot stays without
    // an owner, which is the state under test. The returned object has to outlive the capture.
    auto mutter = zolt::test::open_service(*session, "org.gnome.Mutter.DisplayConfig");
    ASSERT_TRUE(mutter) << mutter.error().message;
    PortalPlan plan;
    plan.never_respond = true;
    plan.stored = "yes";
    fake.set_plan(plan);
    const char* before = std::getenv("XDG_CURRENT_DESKTOP");
    // Copied into a string because the pointer from getenv may no longer be valid once setenv
    // changes the variable.
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
    const auto start = std::chrono::steady_clock::now();
    auto got = portal::detail::portal_capture({100ms, 20s, 20s});
    const auto took = std::chrono::steady_clock::now() - start;
    // Restored before the assertions: a failed ASSERT returns from the test at once and would
    // leave GNOME set for the tests that follow.
    if (saved)
        setenv("XDG_CURRENT_DESKTOP", saved->c_str(), 1);
    else
        unsetenv("XDG_CURRENT_DESKTOP");
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message.find("gnome-shell's screenshot service (org.gnome.Shell.Screenshot) is not "
                                       "running"),
              std::string::npos)
        << got.error().message;
    // Both bounds are 20 s, so finishing sooner can only mean that the failure came from the check
    // made at the 100 ms notice.
    EXPECT_LT(took, 20s) << "given up at the bound instead of at the notice";
}

// Another desktop's session bus: KWin is not asked, and not called offline.
TEST_F(PortalCapture, KwinAbsentFromTheBusIsSkippedWithoutBeingCalledOffline) {
    zolt::test::FakePortal fake(session->address());
    ASSERT_TRUE(fake.ok()) << fake.error();
    write_file(dir / "k.png", png_2x1(5));
    fake.set_plan({0, "file://" + dir.string() + "/k.png"});
    // A working connection to a bus without KWin, unlike the null pointer in other tests, so the
    // logged reason for the skip is a different one.
    auto bus = dbus::Connection::open_address(session->address());
    ASSERT_TRUE(bus) << bus.error().message;
    zolt::test::StderrCapture err;
    auto got = portal::capture_screen(&*bus);
    const std::string log = err.stop();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_NE(log.find("Skipping KWin DBus capture (KWin is not running).\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("offline"), std::string::npos) << log;
    EXPECT_EQ(log.find("Switching to Portal"), std::string::npos) << log;
}

TEST_F(PortalCapture, RefusedWithoutAnEnteredRuntime) {
    // The runtime itself still exists; only this thread is no longer inside it. The capture must
    // report that as an ordinary error with the usual prefix.
    entered.reset();
    auto got = portal::capture_screen(nullptr);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message.starts_with(PREFIX)) << got.error().message;
}

// capture_screen's KWin attempts, against a fake ScreenShot2 on a bus of its own:
// a refusal for want of authorisation is asked once more, interactively.
TEST_F(PortalCapture, KwinFirstThenPortalWithWhatKwinAnswered) {
    using zolt::test::KwinPlan;
    const dbus::Dict ok_reply{{"width", uint32_t{2}},
                              {"height", uint32_t{1}},
                              {"type", std::string("raw")},
                              {"format", uint32_t{5}},
                              {"stride", uint32_t{8}}};
    // One row of two pixels, four bytes each, which makes the stride 8. The bytes run blue, green,
    // red and a fourth that is dropped, so 10 20 30 FF becomes 0x302010.
    const Bytes pixels = {0x10, 0x20, 0x30, 0xFF, 0x40, 0x50, 0x60, 0xFF};
    const KwinPlan ok{ok_reply, {}, {}, false, {pixels}};
    // The NoAuthorized error name is what sets off the interactive retry. The Failed error below
    // belongs to the same interface but goes straight to the portal.
    const KwinPlan no_auth{
        {}, "org.kde.KWin.ScreenShot2.Error.NoAuthorized", "The process is not authorized"};
    const KwinPlan other_fail{{}, "org.kde.KWin.ScreenShot2.Error.Failed", "still no"};
    const std::string retrying = "KWin Authorization missing. Retrying with interactive prompt...\n";
    const std::string action =
        "Action Required: Please click 'Allow' and check 'Remember' in the KWin dialog!\n";

    struct Case {
        const char* name;
        // Answers for successive calls. The last row holds a spare ok on purpose: a wrong retry
        // would be granted, and then both the call count and the pixel would differ from what is
        // expected.
        std::vector<KwinPlan> plans;
        std::vector<bool> interactive;  // of each call KWin gets
        bool via_portal;
        std::vector<std::string> lines;  // in this order in the log
    } cases[] = {
        {"kwin answers", {ok}, {false}, false, {"KWin DBus: "}},
        {"refused, then granted when asked",
         {no_auth, ok},
         {false, true},
         false,
         {retrying, action, "Interactive authorization granted! Next time it will be silent.\n",
          "KWin DBus: "}},
        {"refused twice: the desktop file is named",
         {no_auth, no_auth},
         {false, true},
         true,
         {retrying, action, "KWin did not capture the screen:\n", "   KWin Interactive Capture failed:\n",
          "   KWin refused the screenshot (NoAuthorized): no desktop file names this program (",
          "with X-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2. Install zolt",
          "Switching to Portal...\n", "XDG Portal: "}},
        {"refused, then another failure",
         {no_auth, other_fail},
         {false, true},
         true,
         {retrying, action, "KWin did not capture the screen:\n", "   KWin Interactive Capture failed:\n",
          "   org.kde.KWin.ScreenShot2.Error.Failed: still no\n", "Switching to Portal...\n"}},
        {"plain failure: no retry",
         {other_fail, ok},
         {false},
         true,
         {"KWin did not capture the screen:\n", "   org.kde.KWin.ScreenShot2.Error.Failed:\n",
          "   still no\n", "Switching to Portal...\n"}},
    };
    zolt::test::FakePortal fake(session->address());
    ASSERT_TRUE(fake.ok()) << fake.error();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // KWin is new in each round, so its requests start at zero, while the portal fake is
        // shared and needs the count taken below.
        zolt::test::FakeKwin kwin;
        ASSERT_TRUE(kwin.ok()) << kwin.error();
        kwin.set_plans(c.plans);
        // Written even where KWin is expected to answer, so a capture that wrongly went to the
        // portal would succeed and show itself as 0xAB0203.
        write_file(dir / "p.png", png_2x1(0xAB));
        fake.set_plan({0, "file://" + dir.string() + "/p.png"});
        const size_t portal_before = fake.requests().size();

        zolt::test::StderrCapture err;
        auto got = portal::capture_screen(&kwin.client());
        const std::string log = err.stop();
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->pixels[0], c.via_portal ? 0xAB0203u : 0x302010u);
        // When KWin supplies the picture the portal must not be asked at all, as that could put a
        // needless dialog in front of the user.
        EXPECT_EQ(fake.requests().size() - portal_before, c.via_portal ? 1u : 0u);
        auto reqs = kwin.requests();
        ASSERT_EQ(reqs.size(), c.interactive.size());
        for (size_t i = 0; i < reqs.size(); ++i) {
            EXPECT_EQ(reqs[i].member, "CaptureActiveScreen");
            EXPECT_EQ(reqs[i].output, std::nullopt);
            EXPECT_EQ(reqs[i].options.at("interactive"), dbus::Value(bool(c.interactive[i]))) << i;
        }
        // Without a retry no KWin dialog can appear, so the log must not tell the user to answer
        // one.
        if (c.interactive.size() == 1) EXPECT_EQ(log.find("dialog"), std::string::npos) << log;
        // Each search starts where the last match ended, so the texts must come in order and
        // without overlap, though other output may lie between them. That also lets one long log
        // line be matched in two pieces around a part that varies, as with the desktop file
        // message.
        size_t at = 0;
        for (const auto& line : c.lines) {
            auto pos = log.find(line, at);
            ASSERT_NE(pos, std::string::npos) << "missing in order: " << line << "\n" << log;
            at = pos + line.size();
        }
    }
}

}  // namespace
