// The status notifier item at /StatusNotifierItem on a private bus: its
// properties per tray style, its methods and their events, its errors and
// introspection, with busctl as a second peer.

#include "daemon/dbus_tray.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/capture/portal.hpp"
#include "daemon/tray_bus_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace zolt::test {
namespace {

namespace dbus = platform::dbus;
using daemon::UserEvent;
using daemon::dbus_tray::TrayItem;
using testing::HasSubstr;

// Drives a TrayItem served on a private bus, through calls from a client connection and through
// separate busctl and gdbus processes. ItemTest builds the item from the fixture's sender and
// gate, serves it on the server connection, and starts the driver last. The tests then read
// properties or call methods and compare the replies with what the calls leave behind: queued
// events, the stored activation token, stderr text and the number of launchers started. The icon
// style comes from a config file in a temporary home, so a test writes that file before it asks
// for icon properties.
constexpr const char* SNI = "org.kde.StatusNotifierItem";

class ItemTest : public TrayBusFixture {
  protected:
    // Must stay ahead of the two environment overrides: members are initialised in declaration
    // order, and both overrides build their values from home.root.
    TempHome home;
    ScopedEnv config_home{"XDG_CONFIG_HOME", (home.root / "config").string()};
    ScopedEnv state_home{"XDG_STATE_HOME", (home.root / "state").string()};
    std::shared_ptr<TrayItem> item;

    void SetUp() override {
        TrayBusFixture::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so without this check
        // the lines below would run on a half-built fixture.
        if (HasFatalFailure()) return;
        item = std::make_shared<TrayItem>(sender, gate);
        auto slot = item->serve(server);
        ASSERT_TRUE(slot) << slot.error().message;
        // Moved into the fixture's list because the local slot ends with SetUp, while the
        // registration is needed for the whole test.
        slots.push_back(std::move(*slot));
        start_driver();
    }

    // Writes a config holding just this one setting. The style is pasted between the quotes
    // unescaped, so a value with a quote or backslash would not give the intended TOML string.
    void set_style(const std::string& style) {
        home.write(home.config_file(), "[system]\ntray_icon = \"" + style + "\"\n");
    }

    // Calls a member of the item's own interface and hands back the reply or the error for the
    // caller to assert on. The args callback appends the arguments before the message is sent;
    // left empty, as for Quit, the call goes out without a body.
    Result<dbus::Message> invoke(const char* member, std::function<void(dbus::Message&)> args = {}) {
        auto m = method("/StatusNotifierItem", SNI, member);
        if (args) args(m);
        return call(m);
    }
};

// The a(iiay) pixmap list of a GetAll answer: (width, height, byte count) per entry.
std::vector<std::tuple<int32_t, int32_t, size_t>> read_pixmaps(dbus::Message& m) {
    // The message must stand at the property's variant. Each container entered here is also left
    // here, so on return the caller can close the surrounding dict entry.
    std::vector<std::tuple<int32_t, int32_t, size_t>> out;
    (void)m.enter_container('v', "a(iiay)");
    (void)m.enter_container('a', "(iiay)");
    for (;;) {
        // Both a read error and the end of the array, shown as a zero type, stop the loop.
        auto t = m.peek_type();
        if (!t || t->first == '\0') break;
        (void)m.enter_container('r', "iiay");
        // A failed read becomes -1, or 0 for the byte count, so a malformed entry shows up as a
        // mismatch in the caller's comparison instead of being skipped.
        const int32_t w = m.read_int32().value_or(-1);
        const int32_t h = m.read_int32().value_or(-1);
        auto bytes = m.read_bytes();
        out.emplace_back(w, h, bytes ? bytes->size() : 0);
        (void)m.exit_container();
    }
    (void)m.exit_container();
    (void)m.exit_container();
    return out;
}

// One item answers for all five styles in turn, so a changed config has to show in the next GetAll
// without the item being rebuilt.
TEST_F(ItemTest, GetAllPerStyle) {
    struct Case {
        const char* style;
        const char* icon_name;
        size_t pixmaps;
    };
    const Case cases[] = {{"color", "", 1},
                          {"mono", "zolt-symbolic", 0},
                          {"mono-white", "", 1},
                          {"mono-black", "", 1},
                          {"none", "", 0}};
    // The item runs inside the test process, so the expected path follows from the test's own
    // executable: /x/bin/prog gives /x/share/icons.
    const std::string theme =
        (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "share/icons").string();
    for (const Case& c : cases) {
        set_style(c.style);
        auto m = method("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll");
        m.append(SNI);
        auto r = call(m);
        ASSERT_TRUE(r) << r.error().message;
        ASSERT_EQ(r->signature(), "a{sv}");
        // Each value is stored with its type letter in front, so an object path sent as a plain
        // string would read "s /MenuBar" and fail against "o /MenuBar". Being a sorted map, it
        // compares equal whatever order the properties arrive in.
        std::map<std::string, std::string> values;
        std::vector<std::tuple<int32_t, int32_t, size_t>> pixmaps;
        (void)r->enter_container('a', "{sv}");
        while (r->enter_container('e', "sv")) {
            const std::string name = r->read_string().value_or("?");
            // This one is an array of structs and gets its own reader; the others are plain values
            // that fit a variant read.
            if (name == "IconPixmap") {
                pixmaps = read_pixmaps(*r);
            } else {
                auto v = r->read_variant().value();
                if (auto* s = std::get_if<std::string>(&v)) values[name] = "s " + *s;
                if (auto* b = std::get_if<bool>(&v)) values[name] = *b ? "b true" : "b false";
                if (auto* o = std::get_if<dbus::ObjectPath>(&v)) values[name] = "o " + o->value;
            }
            (void)r->exit_container();
        }
        EXPECT_EQ(values, (std::map<std::string, std::string>{{"Category", "s ApplicationStatus"},
                                                              {"IconName", std::string("s ") + c.icon_name},
                                                              {"IconThemePath", "s " + theme},
                                                              {"Id", "s zolt"},
                                                              {"ItemIsMenu", "b false"},
                                                              {"Menu", "o /MenuBar"},
                                                              {"Status", "s Active"},
                                                              {"Title", "s Tintavo"}}))
            << c.style;
        if (c.pixmaps) {
            // The byte count is 64 * 64 * 4 = 16384, four bytes for each pixel.
            EXPECT_EQ(pixmaps, (std::vector<std::tuple<int32_t, int32_t, size_t>>{{64, 64, 16384}}))
                << c.style;
        } else {
            EXPECT_TRUE(pixmaps.empty()) << c.style;
        }
    }
}

// Reads the properties one by one from another process, in busctl's text form: the type signature
// first, then the value, with strings quoted. The mono style gives both a non-empty icon name and
// an empty pixmap list, which prints as its signature and a count of 0.
TEST_F(ItemTest, PropertiesThroughBusctl) {
    set_style("mono");
    const std::pair<const char*, const char*> cases[] = {
        {"Title", "s \"Tintavo\"\n"},          {"Id", "s \"zolt\"\n"},
        {"Menu", "o \"/MenuBar\"\n"},          {"ItemIsMenu", "b false\n"},
        {"Status", "s \"Active\"\n"},          {"Category", "s \"ApplicationStatus\"\n"},
        {"IconName", "s \"zolt-symbolic\"\n"}, {"IconPixmap", "a(iiay) 0\n"},
    };
    for (auto [name, want] : cases) {
        auto r = busctl({"get-property", server.unique_name(), "/StatusNotifierItem", SNI, name});
        EXPECT_EQ(r.out, want) << name << r.err;
    }
}

TEST_F(ItemTest, WritesAndUnknownNamesAreRefused) {
    struct Case {
        const char* iface;
        const char* member;
        std::function<void(dbus::Message&)> args;
        const char* error;
    };
    // Builds the body of a Set call: interface, property name, and a variant holding a string. The
    // inner lambda captures by value because it runs after this call has returned, when references
    // to the parameters would dangle.
    auto set = [](const char* name, const char* value) {
        return [=](dbus::Message& m) {
            m.append(SNI).append(name).open_container('v', "s").append(value).close_container();
        };
    };
    // Writing Title is refused with the same error as an unknown property, although Title can be
    // read. The Activate rows send two 64-bit integers and then a single 32-bit one, where two
    // 32-bit integers are wanted; Quit gets an argument though it takes none.
    const Case cases[] = {
        {"org.freedesktop.DBus.Properties", "Set", set("Title", "Evil"),
         "org.freedesktop.DBus.Error.UnknownProperty"},
        {"org.freedesktop.DBus.Properties", "Set", set("ToolTip", "x"),
         "org.freedesktop.DBus.Error.UnknownProperty"},
        {"org.freedesktop.DBus.Properties", "Get", [](dbus::Message& m) { m.append(SNI).append("ToolTip"); },
         "org.freedesktop.DBus.Error.UnknownProperty"},
        {"org.freedesktop.DBus.Properties", "Get", [](dbus::Message& m) { m.append(SNI).append("WindowId"); },
         "org.freedesktop.DBus.Error.UnknownProperty"},
        {SNI, "Hover", {}, "org.freedesktop.DBus.Error.UnknownMethod"},
        {SNI, "Activate", [](dbus::Message& m) { m.append(int64_t{1}).append(int64_t{2}); },
         "org.freedesktop.DBus.Error.InvalidArgs"},
        {SNI, "Activate", [](dbus::Message& m) { m.append(int32_t{1}); },
         "org.freedesktop.DBus.Error.InvalidArgs"},
        {SNI, "ProvideXdgActivationToken", [](dbus::Message& m) { m.append(int32_t{1}); },
         "org.freedesktop.DBus.Error.InvalidArgs"},
        {SNI, "Quit", [](dbus::Message& m) { m.append("now"); }, "org.freedesktop.DBus.Error.InvalidArgs"},
    };
    // Puts a known value in place, so a refused token call that stored something anyway would be
    // noticed below.
    core::capture::portal::LAST_ACTIVATION_TOKEN.store("before");
    for (const Case& c : cases) {
        auto m = method("/StatusNotifierItem", c.iface, c.member);
        if (c.args) c.args(m);
        auto r = call(m);
        ASSERT_FALSE(r) << c.member;
        // The error text starts with the D-Bus error name and a colon, so matching the prefix pins
        // the name and leaves the wording free.
        EXPECT_THAT(r.error().message, testing::StartsWith(std::string(c.error) + ":")) << c.member;
    }
    // None of the refused calls, Activate and Quit included, may have queued an event.
    EXPECT_TRUE(events(0, std::chrono::milliseconds(100)).empty());
    EXPECT_EQ(core::capture::portal::LAST_ACTIVATION_TOKEN.read(), "before");
    auto title = busctl({"get-property", server.unique_name(), "/StatusNotifierItem", SNI, "Title"});
    EXPECT_EQ(title.out, "s \"Tintavo\"\n");
}

TEST_F(ItemTest, MethodsSendTheirEvents) {
    testing::internal::CaptureStderr();
    // The lowest int32 is written as a subtraction because 2147483648 does not fit an int; the
    // negated literal would have a wider type and the pairs would no longer share one type. The
    // first point is repeated to show that equal clicks are not merged.
    for (auto [x, y] : {std::pair{10, -5}, std::pair{-2147483647 - 1, 2147483647}, std::pair{10, -5}}) {
        ASSERT_TRUE(invoke("Activate", [&](dbus::Message& m) { m.append(int32_t{x}).append(int32_t{y}); }));
    }
    ASSERT_TRUE(
        invoke("SecondaryActivate", [](dbus::Message& m) { m.append(int32_t{1}).append(int32_t{2}); }));
    ASSERT_TRUE(invoke("Scroll", [](dbus::Message& m) { m.append(int32_t{3}).append("vertical"); }));
    ASSERT_TRUE(invoke("ProvideXdgActivationToken", [](dbus::Message& m) { m.append("first"); }));
    ASSERT_TRUE(
        invoke("ProvideXdgActivationToken", [](dbus::Message& m) { m.append("second\x1b]0;x\x07"); }));
    auto quit = invoke("Quit");
    ASSERT_TRUE(quit);
    EXPECT_EQ(quit->signature(), "");
    // Three Activate calls and one Quit make four events, in call order. SecondaryActivate, Scroll
    // and the token calls add none, or Quit would not be at index 3.
    auto got = events(4);
    // Ends the capture before the assertions that follow, so a fatal failure there cannot leave
    // stderr redirected.
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(got.size(), 4u);
    for (int i : {0, 2}) {
        ASSERT_TRUE(got[i].is<UserEvent::LaunchOverlay>());
        EXPECT_EQ(got[i].get<UserEvent::LaunchOverlay>()->point, std::optional(std::pair{10, -5}));
    }
    EXPECT_EQ(got[1].get<UserEvent::LaunchOverlay>()->point,
              std::optional(std::pair{-2147483647 - 1, 2147483647}));
    EXPECT_TRUE(got[3].is<UserEvent::Quit>());
    EXPECT_EQ(core::capture::portal::LAST_ACTIVATION_TOKEN.read(), "second\x1b]0;x\x07");
    EXPECT_THAT(err, HasSubstr("Activate (Left Click) at 10, -5\n"));
    EXPECT_THAT(err, HasSubstr("Activate (Left Click) at -2147483648, 2147483647\n"));
    EXPECT_THAT(err, HasSubstr("ActivationToken: first\n"));
    EXPECT_THAT(err, HasSubstr("ActivationToken: second\\u{1b}]0;x\\u{7}\n"));
    EXPECT_THAT(err, HasSubstr("Received polite Quit request from new instance. Shutting down...\n"));
}

TEST_F(ItemTest, ContextMenuBurstIsAnsweredAndStartsOneLauncher) {
    // A host that sends a burst of ContextMenu calls gets every answer at
    // once, and the launcher opens once while its menu is up.
    std::vector<std::jthread> callers;
    // Atomic because eight threads raise it. A thread that cannot connect or build a message just
    // returns, which leaves the total short and fails the check after the join.
    std::atomic<int> answered{0};
    for (int t = 0; t < 8; ++t) {
        callers.emplace_back([&] {
            // Each thread has its own connection, so up to eight calls can be waiting at once
            // while each thread sends its ten in sequence.
            auto c = dbus::Connection::open_address(bus.address());
            if (!c) return;
            for (int i = 0; i < 10; ++i) {
                auto m = c->new_method_call(server.unique_name(), "/StatusNotifierItem", SNI, "ContextMenu");
                if (!m) return;
                m->append(int32_t{1}).append(int32_t{2});
                if (c->call(*m, std::chrono::seconds(2))) ++answered;
            }
        });
    }
    // Destroying the jthreads joins them, so the count is final when it is read: 8 threads * 10
    // calls = 80.
    callers.clear();
    EXPECT_EQ(answered.load(), 80);
    EXPECT_EQ(launcher.count(), 1);
    EXPECT_TRUE(gate->open());
    // Once the menu has closed, the next request opens it again.
    launcher.close_all();
    EXPECT_FALSE(gate->open());
    ASSERT_TRUE(invoke("ContextMenu", [](dbus::Message& m) { m.append(int32_t{0}).append(int32_t{0}); }));
    // The count is a running total that closing does not lower: one launcher from the burst and
    // one from this call.
    EXPECT_EQ(launcher.count(), 2);
    // A launcher's event still arrives through the gate's sender.
    {
        // The launcher's mutex is held while its list of senders is used; the last entry belongs
        // to the launcher just opened.
        std::lock_guard g(launcher.m);
        launcher.held.back().send({UserEvent::ToggleHud{}});
    }
    auto got = events(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].is<UserEvent::ToggleHud>());
}

TEST_F(ItemTest, IntrospectionListsTheInterfaceExactly) {
    auto r = busctl({"introspect", "--xml-interface", server.unique_name(), "/StatusNotifierItem"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const size_t begin = r.out.find("<interface name=\"org.kde.StatusNotifierItem\">");
    ASSERT_NE(begin, std::string::npos) << r.out;
    // The cut stops just before the closing tag, so the expected text ends with the single space
    // that indents it. Member order, spacing and the underscores in argument names are all part of
    // the comparison.
    const std::string iface = r.out.substr(begin, r.out.find("</interface>", begin) - begin);
    EXPECT_EQ(iface,
              "<interface name=\"org.kde.StatusNotifierItem\">\n"
              "  <method name=\"Activate\">\n"
              "   <arg name=\"x\" type=\"i\" direction=\"in\"/>\n"
              "   <arg name=\"y\" type=\"i\" direction=\"in\"/>\n"
              "  </method>\n"
              "  <method name=\"SecondaryActivate\">\n"
              "   <arg name=\"_x\" type=\"i\" direction=\"in\"/>\n"
              "   <arg name=\"_y\" type=\"i\" direction=\"in\"/>\n"
              "  </method>\n"
              "  <method name=\"ProvideXdgActivationToken\">\n"
              "   <arg name=\"token\" type=\"s\" direction=\"in\"/>\n"
              "  </method>\n"
              "  <method name=\"Scroll\">\n"
              "   <arg name=\"_delta\" type=\"i\" direction=\"in\"/>\n"
              "   <arg name=\"_orientation\" type=\"s\" direction=\"in\"/>\n"
              "  </method>\n"
              "  <method name=\"ContextMenu\">\n"
              "   <arg name=\"_x\" type=\"i\" direction=\"in\"/>\n"
              "   <arg name=\"_y\" type=\"i\" direction=\"in\"/>\n"
              "  </method>\n"
              "  <method name=\"Quit\">\n"
              "  </method>\n"
              "  <signal name=\"NewIcon\">\n"
              "  </signal>\n"
              "  <signal name=\"NewAttentionIcon\">\n"
              "  </signal>\n"
              "  <signal name=\"NewOverlayIcon\">\n"
              "  </signal>\n"
              "  <signal name=\"NewMenu\">\n"
              "  </signal>\n"
              "  <signal name=\"NewStatus\">\n"
              "   <arg name=\"_status\" type=\"s\"/>\n"
              "  </signal>\n"
              "  <signal name=\"NewToolTip\">\n"
              "  </signal>\n"
              "  <property name=\"Category\" type=\"s\" access=\"read\"/>\n"
              "  <property name=\"IconName\" type=\"s\" access=\"read\"/>\n"
              "  <property name=\"IconPixmap\" type=\"a(iiay)\" access=\"read\"/>\n"
              "  <property name=\"IconThemePath\" type=\"s\" access=\"read\"/>\n"
              "  <property name=\"Id\" type=\"s\" access=\"read\"/>\n"
              "  <property name=\"ItemIsMenu\" type=\"b\" access=\"read\"/>\n"
              "  <property name=\"Menu\" type=\"o\" access=\"read\"/>\n"
              "  <property name=\"Status\" type=\"s\" access=\"read\"/>\n"
              "  <property name=\"Title\" type=\"s\" access=\"read\"/>\n"
              " ");
    // gdbus, a second client library, reads the same description.
    ProcessOptions o;
    o.env = base_env();
    // The bus address is passed explicitly, since the private bus is neither the session nor the
    // system bus.
    auto g = run_process({"/usr/bin/gdbus", "introspect", "--address", bus.address(), "--dest",
                          server.unique_name(), "--object-path", "/StatusNotifierItem"},
                         o);
    EXPECT_THAT(g.out, HasSubstr("Activate(in  i x,"));
    EXPECT_THAT(g.out, HasSubstr("readonly a(iiay) IconPixmap"));
    EXPECT_THAT(g.out, HasSubstr("NewStatus(s _status);"));
}

}  // namespace
}  // namespace zolt::test
