// The tray menu at /MenuBar on a private bus: its layout trees, clicks, fixed
// answers, errors and introspection, with busctl as a second peer.

#include "daemon/dbus_menu.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/tray_bus_fixture.hpp"
#include "support/scoped_env.hpp"

namespace zolt::test {
namespace {

namespace dbus = platform::dbus;
using daemon::UserEvent;
using daemon::dbus_menu::DBusMenu;
using daemon::dbus_menu::MenuSnapshot;
using testing::HasSubstr;

// Serves both as the interface of direct method calls and as the interface argument of
// org.freedesktop.DBus.Properties calls.
constexpr const char* MENU = "com.canonical.dbusmenu";

// One item as read back: its id and its properties written as text
// (strings as they are, booleans "true"/"false", numbers, byte arrays "<N bytes>").
struct Item {
    int32_t id = 0;
    std::map<std::string, std::string> props;
    // Count of direct submenu items. read_item keeps the number only; the nested items themselves
    // are dropped.
    size_t children = 0;
};

// Reads one a{sv} dictionary at the message's current position and leaves the position just after
// it, so the caller can go on with the next field. If a name comes twice, the later value wins. On
// an error the message stays inside the open container and is of no further use.
Result<std::map<std::string, std::string>> read_props(dbus::Message& m) {
    std::map<std::string, std::string> props;
    if (auto r = m.enter_container('a', "{sv}"); !r) return std::unexpected(r.error());
    for (;;) {
        auto t = m.peek_type();
        if (!t) return std::unexpected(t.error());
        // A type of '\0' marks the end of the array; this is how the loop stops, as the entry
        // count isn't known beforehand.
        if (t->first == '\0') break;
        (void)m.enter_container('e', "sv");
        std::string name = m.read_string().value_or("?");
        auto vt = m.peek_type();
        // For a variant the second part of the peeked type is the signature of its content. Byte
        // arrays take their own path through read_bytes, and just their size is kept, since tests
        // look at whether an icon is there and not at its pixels.
        if (vt && vt->second == "ay") {
            (void)m.enter_container('v', "ay");
            auto bytes = m.read_bytes();
            props[name] = fmt::format("<{} bytes>", bytes ? bytes->size() : 0);
            (void)m.exit_container();
        } else {
            auto v = m.read_variant();
            if (!v) return std::unexpected(v.error());
            // Stays empty for a value that is neither string, bool nor int32, so a property of
            // another type, such as a uint32, reads back as "".
            std::string text;
            if (auto* s = std::get_if<std::string>(&*v)) text = *s;
            if (auto* b = std::get_if<bool>(&*v)) text = *b ? "true" : "false";
            if (auto* i = std::get_if<int32_t>(&*v)) text = std::to_string(*i);
            props[name] = text;
        }
        (void)m.exit_container();
    }
    (void)m.exit_container();
    return props;
}

// A layout reply flattened to the root and its direct children, the children in the order they
// came over the bus.
struct Layout {
    uint32_t revision = 0;
    Item root;
    std::vector<Item> children;
    // Keeps the reply order, so comparing with expected_ids() checks the position of entries as
    // well as their presence.
    [[nodiscard]] std::vector<int32_t> ids() const {
        std::vector<int32_t> out;
        for (const auto& c : children) out.push_back(c.id);
        return out;
    }
    // Gives nullptr for an unknown id. The pointer goes into this Layout's own vector, so it is
    // valid only while the Layout lives and its children are unchanged.
    [[nodiscard]] const Item* find(int32_t id) const {
        for (const auto& c : children)
            if (c.id == id) return &c;
        return nullptr;
    }
};

// Reads one (ia{sv}av) node and calls itself for the nodes below. Only the outermost call passes a
// vector, so direct children are collected there, while deeper levels are parsed to keep the read
// position right and then merely counted in their parent.
Result<Item> read_item(dbus::Message& m, std::vector<Item>* children) {
    Item item;
    if (auto r = m.enter_container('r', "ia{sv}av"); !r) return std::unexpected(r.error());
    // An unreadable id becomes -1, which can't be mistaken for the root's 0.
    item.id = m.read_int32().value_or(-1);
    auto props = read_props(m);
    if (!props) return std::unexpected(props.error());
    item.props = *props;
    (void)m.enter_container('a', "v");
    for (;;) {
        auto t = m.peek_type();
        if (!t || t->first == '\0') break;
        (void)m.enter_container('v', "(ia{sv}av)");
        // Each child sits in its own variant inside the "av" array, so that variant has to be
        // entered before the recursive read and left after it.
        auto child = read_item(m, nullptr);
        if (!child) return std::unexpected(child.error());
        ++item.children;
        if (children) children->push_back(*child);
        (void)m.exit_container();
    }
    (void)m.exit_container();
    (void)m.exit_container();
    return item;
}

// Serves a real DBusMenu on the fixture's server connection and talks to it through bus calls.
// Tests first set the shared menu state with DBusMenu::sync_state(), then read it back with
// get_layout() or act on it with click(), and collect what the menu sent with events().
class MenuTest : public TrayBusFixture {
  protected:
    std::shared_ptr<DBusMenu> menu;

    void SetUp() override {
        TrayBusFixture::SetUp();
        // A fatal assertion in the base SetUp returns from that function only, so it must be
        // checked here before the connection is used.
        if (HasFatalFailure()) return;
        // The menu state is shared by the whole process. This replaces what an earlier test left
        // with an empty history, ten colors shown and normal order.
        DBusMenu::sync_state(menu_config({}, 10, false));
        menu = std::make_shared<DBusMenu>(sender, gate);
        auto slot = menu->serve(server);
        ASSERT_TRUE(slot) << slot.error().message;
        // The slot would be destroyed at the end of SetUp if it stayed a local; moving it into the
        // fixture keeps it for the test.
        slots.push_back(std::move(*slot));
        // Comes last, so the menu object is already in place when the driver begins its work.
        start_driver();
    }

    // Calls GetLayout and parses the reply. It also matters for its effect on the menu: clicks on
    // color and format ids do nothing until a layout has been requested. If the call fails, a test
    // failure is recorded and an empty Layout comes back, with no children to find.
    Layout get_layout(int32_t parent = 0, int32_t depth = -1, std::vector<std::string> names = {}) {
        auto m = method("/MenuBar", MENU, "GetLayout");
        m.append(parent).append(depth).append_strings(names);
        auto reply = call(m);
        EXPECT_TRUE(reply) << reply.error().message;
        Layout out;
        if (!reply) return out;
        // The signature is checked ahead of the reads below, which rely on a revision followed by
        // the root node.
        EXPECT_EQ(reply->signature(), "u(ia{sv}av)");
        out.revision = reply->read_uint32().value_or(0);
        auto root = read_item(*reply, &out.children);
        EXPECT_TRUE(root) << root.error().message;
        if (root) out.root = *root;
        return out;
    }

    // Sends Event with the arguments "isvu": the id, the event name, an empty string as data and
    // timestamp 0. It returns once the reply is in, and expects success even for ids and names the
    // menu ignores.
    void click(int32_t id, const std::string& event_id = "clicked") {
        auto m = method("/MenuBar", MENU, "Event");
        m.append(id).append(event_id).open_container('v', "s").append("").close_container().append(
            uint32_t{0});
        auto reply = call(m);
        EXPECT_TRUE(reply) << reply.error().message;
    }
};

// Makes n different colors, each one step of 0x010203 above the last: #100000, #110203, #120406
// and so on. Even the 150th, #A62BBF, still fits in six digits.
std::vector<std::string> colors(size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) out.push_back(fmt::format("#{:06X}", 0x100000 + i * 0x010203));
    return out;
}

// Ids of the fixed entries after the formats, in display order. The numbers aren't sorted because
// an id names an entry and says nothing about its place.
const std::vector<int32_t> TAIL = {24, 12, 21, 10, 14, 13, 22, 11};

// Builds the full id list for a number of colors and formats. For example, expected_ids(2, 1)
// gives 1, 20, 100, 101, 23, 200 and then TAIL.
std::vector<int32_t> expected_ids(size_t shown, size_t formats) {
    std::vector<int32_t> ids{1};
    // Entry 20 belongs to the color section and disappears with it when no color is shown.
    if (shown) ids.push_back(20);
    for (size_t k = 0; k < shown; ++k) ids.push_back(static_cast<int32_t>(100 + k));
    ids.push_back(23);
    for (size_t j = 0; j < formats; ++j) ids.push_back(static_cast<int32_t>(200 + j));
    ids.insert(ids.end(), TAIL.begin(), TAIL.end());
    return ids;
}

TEST_F(MenuTest, EmptyHistoryLayoutHasTheFixedEntriesOnly) {
    // Three colors are in the history but zero are to be shown, so the menu must look the same as
    // with an empty history.
    auto config = menu_config(colors(3), 0, false);
    config.hud.show = false;
    DBusMenu::sync_state(config);
    const size_t formats = config.templates.menu_entries().size();
    // Parent 5, depth 0 and a single property name are deliberately narrow. The checks below still
    // expect the root, its entries and their full properties, so these arguments must have no
    // effect on the answer.
    Layout l = get_layout(5, 0, {"label"});
    EXPECT_EQ(l.revision, daemon::dbus_menu::DBUS_MENU_REVISION.load());
    EXPECT_EQ(l.root.id, 0);
    EXPECT_EQ(l.root.props, (std::map<std::string, std::string>{{"children-display", "submenu"}}));
    EXPECT_EQ(l.ids(), expected_ids(0, formats));
    using P = std::map<std::string, std::string>;
    EXPECT_EQ(l.find(1)->props,
              (P{{"label", "Pick Color"}, {"enabled", "true"}, {"visible", "true"}, {"icon-name", "zolt"}}));
    EXPECT_EQ(l.find(23)->props, (P{{"type", "separator"}}));
    EXPECT_EQ(l.find(12)->props, (P{{"label", "Show HUD"},
                                    {"enabled", "true"},
                                    {"visible", "true"},
                                    {"toggle-type", "checkmark"},
                                    {"toggle-state", "0"}}));
    EXPECT_EQ(l.find(10)->props.at("icon-name"), "preferences-system");
    EXPECT_EQ(l.find(14)->props.at("label"), "Homepage");
    EXPECT_EQ(l.find(14)->props.at("icon-name"), "web-browser");
    EXPECT_EQ(l.find(13)->props.at("icon-name"), "help-about");
    EXPECT_EQ(l.find(11)->props.at("label"), "Quit");
    EXPECT_EQ(l.find(11)->props.at("icon-name"), "application-exit");
    // The tree is flat: entries hang directly below the root and have no submenus of their own.
    for (const auto& c : l.children) EXPECT_EQ(c.children, 0u) << c.id;
}

// Twelve colors with a limit of ten: the last two must be missing in both orders, and one of the
// three format entries must be marked as selected.
TEST_F(MenuTest, FullHistoryInBothOrdersAndTheSelectedFormat) {
    auto config = menu_config(colors(12), 10, false);
    config.templates.keys = {"hex", "rgb", "hsl"};
    config.templates.selected = "rgb";
    for (bool reverse : {false, true}) {
        config.history.reverse_order = reverse;
        DBusMenu::sync_state(config);
        Layout l = get_layout();
        // Fatal on purpose, since the find() results below are dereferenced without a check.
        ASSERT_EQ(l.ids(), expected_ids(10, 3)) << reverse;
        for (size_t k = 0; k < 10; ++k) {
            const Item* item = l.find(static_cast<int32_t>(100 + k));
            // The limit applies before the order is turned. In reverse, id 100 therefore has
            // colors(12)[9] and id 109 has colors(12)[0]; entries 10 and 11 of the history never
            // show up.
            const std::string want = reverse ? colors(12)[9 - k] : colors(12)[k];
            EXPECT_EQ(item->props.at("label"), want);
            EXPECT_EQ(item->props.at("enabled"), "true");
            EXPECT_EQ(item->props.count("icon-data"), 1u);
        }
        EXPECT_EQ(l.find(200)->props.at("toggle-state"), "0");
        EXPECT_EQ(l.find(201)->props.at("toggle-state"), "1");
        EXPECT_EQ(l.find(201)->props.at("toggle-type"), "radio");
        EXPECT_EQ(l.find(201)->props.at("label"), config.templates.label("rgb"));
        EXPECT_EQ(l.find(202)->props.at("toggle-state"), "0");
    }
    // The comparison is exact: "RGB" selects nothing.
    config.templates.selected = "RGB";
    DBusMenu::sync_state(config);
    Layout l = get_layout();
    for (int32_t id : {200, 201, 202}) EXPECT_EQ(l.find(id)->props.at("toggle-state"), "0");
}

// Colors use ids 100 to 199 and formats start at 200. The test asks for 150 colors and clicks both
// sides of that border, so a color that spilled over would be seen as a wrong event.
TEST_F(MenuTest, ShownHistoryIsCappedBelowTheFormatIds) {
    // history.show above 100 would make color 100 take id 200, a format's id.
    auto config = menu_config(colors(150), 150, false);
    config.templates.keys = {"hex", "rgb"};
    for (bool reverse : {false, true}) {
        config.history.reverse_order = reverse;
        DBusMenu::sync_state(config);
        Layout l = get_layout();
        ASSERT_EQ(l.ids(), expected_ids(100, 2)) << reverse;
        // The newest hundred colors stay, in display order.
        EXPECT_EQ(l.find(100)->props.at("label"), reverse ? colors(150)[99] : colors(150)[0]);
        EXPECT_EQ(l.find(199)->props.at("label"), reverse ? colors(150)[0] : colors(150)[99]);
        EXPECT_EQ(l.find(200)->props.at("label"), config.templates.label("hex"));
        // The result is dropped: events sent earlier must not count among the two expected from
        // the clicks below.
        events();
        click(200);
        click(199);
        auto got = events(2);
        ASSERT_EQ(got.size(), 2u);
        ASSERT_TRUE(got[0].is<UserEvent::SelectTemplate>());
        EXPECT_EQ(got[0].get<UserEvent::SelectTemplate>()->key, "hex");
        ASSERT_TRUE(got[1].is<UserEvent::CopyColor>());
        EXPECT_EQ(got[1].get<UserEvent::CopyColor>()->color, reverse ? colors(150)[0] : colors(150)[99]);
    }
}

// Clicks known and unknown ids one at a time and turns what was sent into a text that is compared
// with the wanted one.
TEST_F(MenuTest, EveryIdClickedSendsItsEvent) {
    auto config = menu_config(colors(6), 10, false);
    config.templates.keys = {"hex", "rgb", "hsl", "oklch"};
    DBusMenu::sync_state(config);
    // Before any layout no history or format id is known.
    click(100);
    click(203);
    EXPECT_TRUE(events(0, std::chrono::milliseconds(100)).empty());
    // Called for its effect only: from here on the color and format ids can be resolved.
    get_layout();

    struct Case {
        int32_t id;
        std::string want;  // "" = nothing sent
    };
    // Six colors take ids 100 to 105 and four formats 200 to 203, so 106 and 204 are the first ids
    // past each range. The root, the ids 20 to 24 and a negative id must stay silent too.
    const Case cases[] = {
        {1, "LaunchOverlay"},
        {10, "OpenConfig"},
        {11, "Quit"},
        {12, "ToggleHud"},
        {13, "ShowAbout"},
        {14, "OpenHomepage"},
        {105, "CopyColor " + colors(6)[5]},
        {100, "CopyColor " + colors(6)[0]},
        {203, "SelectTemplate oklch"},
        {0, ""},
        {2, ""},
        {9, ""},
        {20, ""},
        {21, ""},
        {22, ""},
        {23, ""},
        {24, ""},
        {106, ""},
        {204, ""},
        {-1, ""},
    };
    for (const Case& c : cases) {
        click(c.id);
        // A case that expects nothing waits just 30 ms, to keep the test short; one that expects
        // an event allows up to five seconds for it.
        auto got = events(c.want.empty() ? 0 : 1,
                          c.want.empty() ? std::chrono::milliseconds(30) : std::chrono::milliseconds(5000));
        // Texts are joined without a separator, so an event sent twice, such as "QuitQuit", fails
        // the comparison.
        std::string text;
        for (const auto& e : got) {
            if (auto* l = e.get<UserEvent::LaunchOverlay>())
                text += l->point ? "LaunchOverlay at" : "LaunchOverlay";
            if (e.is<UserEvent::OpenConfig>()) text += "OpenConfig";
            if (e.is<UserEvent::Quit>()) text += "Quit";
            if (e.is<UserEvent::ToggleHud>()) text += "ToggleHud";
            if (e.is<UserEvent::ShowAbout>()) text += "ShowAbout";
            if (e.is<UserEvent::OpenHomepage>()) text += "OpenHomepage";
            if (auto* cc = e.get<UserEvent::CopyColor>()) text += "CopyColor " + cc->color;
            if (auto* st = e.get<UserEvent::SelectTemplate>()) text += "SelectTemplate " + st->key;
        }
        EXPECT_EQ(text, c.want) << "id " << c.id;
    }
    // Other event names only log.
    for (const char* name : {"Clicked", "hovered", "opened", "closed", ""}) click(1, name);
    // Id 1 launches the overlay on "clicked", so silence here shows that the event name is matched
    // exactly, including its case.
    EXPECT_TRUE(events(0, std::chrono::milliseconds(100)).empty());
}

// Calls event() directly, in this process, where stderr can be captured. The escape character and
// the line break must come out as visible text, so that one event stays one log line whatever name
// a peer sends.
TEST_F(MenuTest, EventLogEscapesControlCharacters) {
    testing::internal::CaptureStderr();
    menu->event(7, "clicked\x1b[2J\nnext");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("Menu Event: Id=7, Event=clicked\\u{1b}[2J\\nnext\n"));
}

// These calls are answered without looking at the menu's entries: GetProperty gives an empty
// string for the label of id 1, although the layout shows "Pick Color" there.
TEST_F(MenuTest, FixedAnswers) {
    auto gp = method("/MenuBar", MENU, "GetProperty");
    gp.append(int32_t{1}).append("label");
    auto r = call(gp);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->signature(), "v");
    EXPECT_EQ(r->read_variant().value(), dbus::Value(std::string()));

    auto ats = method("/MenuBar", MENU, "AboutToShow");
    ats.append(int32_t{0});
    r = call(ats);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->read_bool().value(), false);

    auto ggp = method("/MenuBar", MENU, "GetGroupProperties");
    ggp.open_container('a', "i").append(int32_t{1}).close_container().append_strings({"label"});
    r = call(ggp);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->signature(), "a(ia{sv})");

    // busctl prints the type and the entry count first, so this also shows that there are exactly
    // two properties.
    auto all = busctl(
        {"call", server.unique_name(), "/MenuBar", "org.freedesktop.DBus.Properties", "GetAll", "s", MENU});
    EXPECT_EQ(all.out, "a{sv} 2 \"Status\" s \"normal\" \"Version\" u 3\n") << all.err;
}

// On some desktops AboutToShowGroup only answers; elsewhere it also opens the launcher. The values
// cover the matching rule: one part of a colon-separated list is enough ("ubuntu:GNOME"), but case
// counts ("kde") and a part must match as a whole ("GNOME-Flashback").
TEST_F(MenuTest, AboutToShowGroupOpensOneLauncherOutsideMenuDesktops) {
    ScopedEnv desktop("XDG_CURRENT_DESKTOP");
    // Returns nothing because ASSERT_TRUE needs a void function; when it fails it leaves just this
    // lambda, and the test goes on.
    auto about = [&] {
        auto m = method("/MenuBar", MENU, "AboutToShowGroup");
        m.open_container('a', "i").close_container();
        auto r = call(m);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->signature(), "aiai");
    };
    for (const char* d : {"ubuntu:GNOME", "KDE", "X-Cinnamon", "LXQt:MATE"}) {
        desktop.set(d);
        about();
    }
    EXPECT_EQ(launcher.count(), 0);
    for (std::optional<std::string> d : std::initializer_list<std::optional<std::string>>{
             "Hyprland", "sway", "kde", "GNOME-Flashback", std::nullopt}) {
        if (d) {
            desktop.set(*d);
        } else {
            desktop.unset();
        }
        // The count grows over the rounds, so each round compares with its own starting value.
        const int before = launcher.count();
        about();
        about();  // the first launcher is still open: no second one
        EXPECT_EQ(launcher.count(), before + 1) << d.value_or("unset");
        // Without this the launcher would still be open in the next round, and no new one would
        // start.
        launcher.close_all();
    }
}

// Sends calls that must be refused, each with a given D-Bus error name, then checks that no event
// went out and that Status kept its value.
TEST_F(MenuTest, ErrorsChangeNothing) {
    struct Case {
        const char* iface;
        const char* member;
        // Appends the call's arguments to a message that already has its path, interface and
        // member.
        std::function<void(dbus::Message&)> args;
        const char* error;
    };
    const Case cases[] = {
        {"org.freedesktop.DBus.Properties", "Set",
         [](dbus::Message& m) {
             m.append(MENU).append("Status").open_container('v', "s").append("busy").close_container();
         },
         "org.freedesktop.DBus.Error.UnknownProperty"},
        {"org.freedesktop.DBus.Properties", "Set",
         [](dbus::Message& m) {
             m.append(MENU).append("Version").open_container('v', "u").append(uint32_t{4}).close_container();
         },
         "org.freedesktop.DBus.Error.UnknownProperty"},
        {"org.freedesktop.DBus.Properties", "Get",
         [](dbus::Message& m) { m.append(MENU).append("Revision"); },
         "org.freedesktop.DBus.Error.UnknownProperty"},
        {MENU, "Frobnicate", [](dbus::Message&) {}, "org.freedesktop.DBus.Error.UnknownMethod"},
        {"org.example.Other", "Event", [](dbus::Message&) {}, "org.freedesktop.DBus.Error.UnknownMethod"},
        {MENU, "Event",
         [](dbus::Message& m) {
             // The id is sent as the string "1", so the body is "ssvu" where "isvu" is wanted:
             // right number of arguments, wrong type.
             m.append("1").append("clicked").open_container('v', "s").append("").close_container().append(
                 uint32_t{0});
         },
         "org.freedesktop.DBus.Error.InvalidArgs"},
        {MENU, "Event", [](dbus::Message& m) { m.append(int32_t{1}).append("clicked"); },
         "org.freedesktop.DBus.Error.InvalidArgs"},
        {MENU, "GetLayout", [](dbus::Message& m) { m.append(int32_t{0}).append(int32_t{-1}); },
         "org.freedesktop.DBus.Error.InvalidArgs"},
    };
    for (const Case& c : cases) {
        auto m = method("/MenuBar", c.iface, c.member);
        c.args(m);
        auto r = call(m);
        ASSERT_FALSE(r) << c.member;
        // The colon is part of the comparison, so the error name has to match to its end and not
        // just as a prefix of a longer name.
        EXPECT_THAT(r.error().message, testing::StartsWith(std::string(c.error) + ":")) << c.member;
    }
    // Two of the refused Event calls name id 1 and "clicked"; had either been carried out, an
    // overlay launch would show up here.
    EXPECT_TRUE(events(0, std::chrono::milliseconds(100)).empty());
    auto status = busctl({"get-property", server.unique_name(), "/MenuBar", MENU, "Status"});
    EXPECT_EQ(status.out, "s \"normal\"\n");
}

// Compares the XML character by character, so a renamed argument, another order or different
// indentation fails the test.
TEST_F(MenuTest, IntrospectionListsTheInterfaceExactly) {
    auto r = busctl({"introspect", "--xml-interface", server.unique_name(), "/MenuBar"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string xml = r.out;
    const size_t begin = xml.find("<interface name=\"com.canonical.dbusmenu\">");
    ASSERT_NE(begin, std::string::npos) << xml;
    // Cuts just before the closing tag, which is why the expected text ends with the single space
    // that indents that tag.
    const std::string iface = xml.substr(begin, xml.find("</interface>", begin) - begin);
    EXPECT_EQ(iface,
              "<interface name=\"com.canonical.dbusmenu\">\n"
              "  <method name=\"GetLayout\">\n"
              "   <arg name=\"_parent_id\" type=\"i\" direction=\"in\"/>\n"
              "   <arg name=\"_recursion_depth\" type=\"i\" direction=\"in\"/>\n"
              "   <arg name=\"_property_names\" type=\"as\" direction=\"in\"/>\n"
              "   <arg type=\"u\" direction=\"out\"/>\n"
              "   <arg type=\"(ia{sv}av)\" direction=\"out\"/>\n"
              "  </method>\n"
              "  <method name=\"GetGroupProperties\">\n"
              "   <arg name=\"_ids\" type=\"ai\" direction=\"in\"/>\n"
              "   <arg name=\"_property_names\" type=\"as\" direction=\"in\"/>\n"
              "   <arg type=\"a(ia{sv})\" direction=\"out\"/>\n"
              "  </method>\n"
              "  <method name=\"GetProperty\">\n"
              "   <arg name=\"_id\" type=\"i\" direction=\"in\"/>\n"
              "   <arg name=\"_name\" type=\"s\" direction=\"in\"/>\n"
              "   <arg type=\"v\" direction=\"out\"/>\n"
              "  </method>\n"
              "  <method name=\"Event\">\n"
              "   <arg name=\"id\" type=\"i\" direction=\"in\"/>\n"
              "   <arg name=\"event_id\" type=\"s\" direction=\"in\"/>\n"
              "   <arg name=\"_data\" type=\"v\" direction=\"in\"/>\n"
              "   <arg name=\"_timestamp\" type=\"u\" direction=\"in\"/>\n"
              "  </method>\n"
              "  <method name=\"AboutToShow\">\n"
              "   <arg name=\"_id\" type=\"i\" direction=\"in\"/>\n"
              "   <arg type=\"b\" direction=\"out\"/>\n"
              "  </method>\n"
              "  <method name=\"AboutToShowGroup\">\n"
              "   <arg name=\"_ids\" type=\"ai\" direction=\"in\"/>\n"
              "   <arg type=\"ai\" direction=\"out\"/>\n"
              "   <arg type=\"ai\" direction=\"out\"/>\n"
              "  </method>\n"
              "  <property name=\"Status\" type=\"s\" access=\"read\"/>\n"
              "  <property name=\"Version\" type=\"u\" access=\"read\"/>\n"
              " ");
    // busctl reads it too: members with their signatures.
    auto table = busctl({"introspect", server.unique_name(), "/MenuBar", MENU});
    EXPECT_THAT(table.out, HasSubstr(".GetLayout"));
    // Column widths in the table vary, hence " +" between the columns. "iias" is the input (two
    // integers and a string array), and the rest is the output.
    EXPECT_THAT(table.out, testing::ContainsRegex(R"(\.GetLayout +method +iias +u\(ia\{sv\}av\))"));
    EXPECT_THAT(table.out, testing::ContainsRegex(R"(\.Version +property +u +3)"));
}

// Needs no bus: it sets the shared state and takes snapshots of it. The list is cut first and
// turned afterwards, so showing 3 of A to D in reverse gives C, B, A and not D, C, B. A limit
// above the history's length gives the whole list.
TEST(MenuState, SnapshotSlicesAndOrders) {
    const std::vector<std::string> h = {"A", "B", "C", "D"};
    struct Case {
        size_t show;
        bool reverse;
        std::vector<std::string> want;
    };
    const Case cases[] = {{3, true, {"C", "B", "A"}},
                          {3, false, {"A", "B", "C"}},
                          {0, true, {}},
                          {9, false, {"A", "B", "C", "D"}},
                          {1, true, {"A"}},
                          {1, false, {"A"}}};
    for (const Case& c : cases) {
        DBusMenu::sync_state(menu_config(h, c.show, c.reverse));
        EXPECT_EQ(MenuSnapshot::take().history, c.want) << c.show << c.reverse;
    }
    DBusMenu::sync_state(menu_config(h, 4, true));
    // The argument of take() is a further limit, also applied before turning: 2 out of 4 in
    // reverse gives B, A.
    EXPECT_EQ(MenuSnapshot::take(2).history, (std::vector<std::string>{"B", "A"}));
}

// Covers two updates of the shared state: filling it from the tray's configuration, and dropping
// cached icons whose color has left the history.
TEST(MenuState, TrayFillKeepsTheLauncherCommandAndPruningKeepsHistoryColors) {
    auto config = menu_config({"#AAAAAA", "#BBBBBB"}, 0, false);
    config.system.menu_command = std::vector<std::string>{"my-menu", "-x"};
    DBusMenu::sync_state(config);
    {
        auto& state = daemon::dbus_menu::MENU_STATE();
        // Held in a block of its own, so that the exclusive lock is gone before the calls below
        // work on the same state.
        std::unique_lock lock(state.lock);
        // The third key differs from the second in case only. Keys are compared as written, so it
        // counts as a color of its own.
        state.state.icon_cache = {{"#AAAAAA", {1}}, {"#BBBBBB", {2}}, {"#bbbbbb", {3}}};
    }
    auto tray = config;
    tray.system.menu_command.reset();
    tray.hud.show = false;
    DBusMenu::fill_from_tray(tray);
    auto snap = MenuSnapshot::take();
    // The tray's configuration has no menu command, yet the earlier one must survive, while the
    // HUD setting is taken over from the tray.
    EXPECT_EQ(snap.menu_command, config.system.menu_command);
    EXPECT_FALSE(snap.hud_show);

    const uint32_t revision = daemon::dbus_menu::DBUS_MENU_REVISION.load();
    // Zero colors are shown, but "#AAAAAA" is still in the history and so keeps its icon; pruning
    // goes by the history and not by what is visible. The other two keys must go.
    DBusMenu::notify_layout_update(menu_config({"#AAAAAA"}, 0, false));
    auto& state = daemon::dbus_menu::MENU_STATE();
    // Taken only after the update has returned, and held to the end of the test while the cache is
    // read.
    std::shared_lock lock(state.lock);
    EXPECT_EQ(state.state.icon_cache.size(), 1u);
    EXPECT_EQ(state.state.icon_cache.count("#AAAAAA"), 1u);
    // Without a tray connection nothing is announced.
    EXPECT_EQ(daemon::dbus_menu::DBUS_MENU_REVISION.load(), revision);
}

}  // namespace
}  // namespace zolt::test
