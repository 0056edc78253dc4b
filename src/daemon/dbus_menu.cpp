/*
 * Serves the tray menu on the session bus and turns clicks into events for the daemon loop.
 * Configuration is copied into MENU_STATE, and only then does a layout signal tell hosts to fetch
 * again. A host's GetLayout renders a snapshot of that state and records which id stands for which
 * color or format; a later Event call looks the id up there and sends the matching UserEvent. On
 * desktops not known to show the menu themselves, AboutToShowGroup starts the launcher menu
 * instead, through a gate that admits one at a time.
 */
#include "daemon/dbus_menu.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "core/terminal.hpp"
#include "daemon/dbus_object.hpp"
#include "daemon/pipe_menu.hpp"
#include "platform/runtime.hpp"
#include "platform/unicode.hpp"

namespace zolt::daemon::dbus_menu {

LockedMenuState& MENU_STATE() {
    // A local static is built on the first call, and the language makes that safe when several
    // threads arrive at once.
    static LockedMenuState state;
    return state;
}

std::atomic<uint32_t> DBUS_MENU_REVISION{1};
SetOnce<platform::dbus::Connection> DBUS_CONNECTION;

namespace {
// The outer node element is left open here so that the standard interfaces can join it before
// MENU_INTROSPECTION closes it. The input types must agree with the signature strings in serve,
// such as "isvu" for Event.
const char* const MENU_INTROSPECTION_HEAD =
    R"xml(<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
 <interface name="com.canonical.dbusmenu">
  <method name="GetLayout">
   <arg name="_parent_id" type="i" direction="in"/>
   <arg name="_recursion_depth" type="i" direction="in"/>
   <arg name="_property_names" type="as" direction="in"/>
   <arg type="u" direction="out"/>
   <arg type="(ia{sv}av)" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg name="_ids" type="ai" direction="in"/>
   <arg name="_property_names" type="as" direction="in"/>
   <arg type="a(ia{sv})" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg name="_id" type="i" direction="in"/>
   <arg name="_name" type="s" direction="in"/>
   <arg type="v" direction="out"/>
  </method>
  <method name="Event">
   <arg name="id" type="i" direction="in"/>
   <arg name="event_id" type="s" direction="in"/>
   <arg name="_data" type="v" direction="in"/>
   <arg name="_timestamp" type="u" direction="in"/>
  </method>
  <method name="AboutToShow">
   <arg name="_id" type="i" direction="in"/>
   <arg type="b" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg name="_ids" type="ai" direction="in"/>
   <arg type="ai" direction="out"/>
   <arg type="ai" direction="out"/>
  </method>
  <property name="Status" type="s" access="read"/>
  <property name="Version" type="u" access="read"/>
 </interface>
)xml";
const std::string MENU_INTROSPECTION =
    std::string(MENU_INTROSPECTION_HEAD) + dbus_object::STANDARD_INTERFACES_XML + "</node>\n";
}  // namespace

MenuSnapshot MenuSnapshot::take(size_t max_shown) {
    auto& menu = MENU_STATE();
    std::shared_lock lock(menu.lock);
    const MenuState& s = menu.state;
    MenuSnapshot snap;
    // The smallest of three limits wins: with history.show 10, 25 stored colors and max_shown 100,
    // ten are taken.
    size_t n = std::min({s.history_show, s.history.size(), max_shown});
    snap.history.assign(s.history.begin(), s.history.begin() + static_cast<std::ptrdiff_t>(n));
    // Reversed only after the cut, so the newest colors are still the ones chosen. From c3, c2, c1
    // with n = 2, the result is c2, c3.
    if (s.reverse_order) std::reverse(snap.history.begin(), snap.history.end());
    snap.selected_template = s.selected_template;
    snap.template_entries = s.template_entries;
    snap.menu_command = s.menu_command;
    snap.hud_show = s.hud_show;
    return snap;
}

namespace {

// The launcher command comes only from the loop thread's configuration; the
// tray's own first fill leaves it as it is.
void copy_into_state(const core::config::Config& config, bool with_menu_command) {
    // Built before the lock is taken, which keeps the exclusive section down to plain assignments.
    auto entries = config.templates.menu_entries();
    auto& menu = MENU_STATE();
    std::unique_lock lock(menu.lock);
    MenuState& s = menu.state;
    s.history = config.history.colors;
    s.history_show = config.history.show;
    s.reverse_order = config.history.reverse_order;
    if (with_menu_command) s.menu_command = config.system.menu_command;
    s.selected_template = config.templates.selected;
    s.template_entries = std::move(entries);
    s.hud_show = config.hud.show;
}

}  // namespace

void DBusMenu::sync_state(const core::config::Config& config) { copy_into_state(config, true); }

void DBusMenu::fill_from_tray(const core::config::Config& config) { copy_into_state(config, false); }

void DBusMenu::notify_layout_update(const core::config::Config& config) {
    sync_state(config);
    {
        auto& menu = MENU_STATE();
        std::unique_lock lock(menu.lock);
        MenuState& s = menu.state;
        // Compares with the history just synced, and with all of it rather than the shown slice,
        // so a color hidden by history.show keeps its swatch.
        std::erase_if(s.icon_cache, [&](const auto& entry) {
            return std::find(s.history.begin(), s.history.end(), entry.first) == s.history.end();
        });
    }
    // Sent last and without the lock: a host may answer the signal with GetLayout at once and must
    // find the new state.
    emit_layout_signal();
}

void DBusMenu::emit_layout_signal() {
    const platform::dbus::Connection* connection = DBUS_CONNECTION.get();
    if (!connection) return;
    auto* rt = platform::runtime::Runtime::current();
    if (!rt) return;
    // fetch_add returns the old value, hence the + 1: the first signal carries 2, the number
    // GetLayout then reports. Both early returns come before this, so the revision doesn't move
    // when no signal can be sent. Relaxed order is enough because the menu data is guarded by its
    // own lock.
    uint32_t revision = DBUS_MENU_REVISION.fetch_add(1, std::memory_order_relaxed) + 1;
    // The connection and revision are parameters, not captures. A coroutine keeps its parameters
    // in its own frame, whereas captures would die with the temporary lambda at the end of this
    // statement.
    rt->spawn([](platform::dbus::Connection bus, uint32_t revision) -> platform::runtime::Task<> {
        auto signal = bus.new_signal("/MenuBar", "com.canonical.dbusmenu", "LayoutUpdated");
        if (signal) {
            // Parent id 0 is the root, which marks the whole tree as changed.
            signal->append(revision).append(int32_t{0});
            (void)bus.send(*signal);
        }
        co_return;
    }(*connection, revision));
}

// ---------------------------------------------------------------- launcher gate

bool LauncherGate::start(const EventSender& sender) {
    // Testing and setting in one atomic step means two simultaneous calls can't both find the gate
    // open.
    if (busy_->exchange(true)) return false;
    // The gate opens again when the launcher drops the last copy of this sender.
    std::shared_ptr<void> release(nullptr, [busy = busy_](void*) { busy->store(false); });
    // The forwarding closure owns the release token, so each copy of the sender keeps the gate
    // shut. The token holds a null pointer, but a shared_ptr with a custom deleter runs it even
    // then. The deleter shares ownership of the flag, so it stays valid if the gate itself is
    // destroyed first.
    launcher_(EventSender::from_proxy(
        [sender, release = std::move(release)](UserEvent event) { sender.send(std::move(event)); }));
    return true;
}

// ---------------------------------------------------------------- the /MenuBar object

namespace {

namespace dbus = platform::dbus;

constexpr const char* MENU_PATH = "/MenuBar";
constexpr const char* MENU_INTERFACE = "com.canonical.dbusmenu";

MenuItem separator(int32_t id) { return {id, {{"type", std::string("separator")}}}; }

MenuItem action(int32_t id, std::string label, std::string icon_name) {
    return {id,
            {{"label", std::move(label)},
             {"enabled", true},
             {"visible", true},
             {"icon-name", std::move(icon_name)}}};
}

MenuItem toggle(int32_t id, std::string label, const char* kind, bool on) {
    return {id,
            {{"label", std::move(label)},
             {"enabled", true},
             {"visible", true},
             {"toggle-type", std::string(kind)},
             {"toggle-state", int32_t{on ? 1 : 0}}}};
}

// Looks the color up under a shared lock and takes the exclusive lock only to store a new image.
// The shared lock has to end first, as a shared_mutex can't be upgraded and the thread would block
// itself. A color that leaves the history meanwhile may be cached again; the next
// notify_layout_update removes it.
std::vector<uint8_t> swatch(const std::string& color) {
    auto& menu = MENU_STATE();
    {
        std::shared_lock lock(menu.lock);
        auto hit = menu.state.icon_cache.find(color);
        if (hit != menu.state.icon_cache.end()) return hit->second;
    }
    // Encoded without the lock; a request that raced us stored the same bytes.
    std::vector<uint8_t> png = pipe_menu::generate_color_png(color);
    std::unique_lock lock(menu.lock);
    menu.state.icon_cache.insert_or_assign(color, png);
    return png;
}

void write_value(dbus::Message& out, const MenuValue& value) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // Bytes are written by hand as a variant holding "ay"; the other alternatives go
            // through dbus::Value.
            if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
                out.open_container('v', "ay").append_bytes(v).close_container();
            } else {
                out.append_variant(dbus::Value(v));
            }
        },
        value);
}

// Writes only the id and the property dictionary. The caller opens the surrounding struct and must
// still append the children array to complete "(ia{sv}av)".
void write_item(dbus::Message& out, int32_t id, const std::vector<std::pair<std::string, MenuValue>>& props) {
    out.append(id).open_container('a', "{sv}");
    for (const auto& [name, value] : props) {
        out.open_container('e', "sv").append(name);
        write_value(out, value);
        out.close_container();
    }
    out.close_container();
}

}  // namespace

void MenuLayout::write(dbus::Message& out) const {
    out.append(revision).open_container('r', "ia{sv}av");
    write_item(out, 0, {{"children-display", std::string("submenu")}});
    out.open_container('a', "v");
    for (const MenuItem& child : children) {
        // Children travel as variants, each wrapping a struct of the same shape as the root.
        out.open_container('v', "(ia{sv}av)").open_container('r', "ia{sv}av");
        write_item(out, child.id, child.properties);
        // No item has a submenu, but the signature still demands the array, so an empty one is
        // written.
        out.open_container('a', "v").close_container();
        out.close_container().close_container();
    }
    out.close_container().close_container();
}

DBusMenu::DBusMenu(EventSender sender, std::shared_ptr<LauncherGate> launcher)
    : sender_(std::move(sender)), launcher_(std::move(launcher)) {}

MenuLayout DBusMenu::get_layout(const std::vector<std::string>& /*property_names*/) {
    MenuLayout layout;
    // Read before the snapshot on purpose. If the state changes in between, new content goes out
    // under an old number and the coming signal makes the host fetch again; the other way round,
    // old content could carry the new number.
    layout.revision = DBUS_MENU_REVISION.load();
    // Only as many entries as their id ranges hold: the newest colors and the
    // first formats.
    MenuSnapshot snap = MenuSnapshot::take(MAX_MENU_HISTORY);
    if (snap.template_entries.size() > MAX_MENU_TEMPLATES) snap.template_entries.resize(MAX_MENU_TEMPLATES);

    auto& items = layout.children;
    items.reserve(snap.history.size() + snap.template_entries.size() + 10);
    items.push_back(action(1, "Pick Color", "zolt"));
    // Held until the function returns, so a click can't see a half-filled map. swatch takes the
    // MENU_STATE lock under this one, which is the permitted order; the snapshot has already
    // released its own.
    std::unique_lock ids(item_ids_lock_);
    item_ids_.clear();
    if (!snap.history.empty()) {
        items.push_back(separator(20));
        for (size_t k = 0; k < snap.history.size(); ++k) {
            const std::string& color = snap.history[k];
            // Ids follow display order: the first shown color is 100 and the hundredth 199,
            // whichever end of the history comes first.
            const auto id = static_cast<int32_t>(100 + k);
            items.push_back(
                {id, {{"label", color}, {"enabled", true}, {"visible", true}, {"icon-data", swatch(color)}}});
            // Stores the text rather than a position, so a click copies the color the user saw
            // even if the history has moved on since.
            item_ids_[id] = color;
        }
    }
    // Separator ids are neither in item_ids_ nor in the switch of event, so a click reported for
    // one sends nothing.
    items.push_back(separator(23));
    for (size_t j = 0; j < snap.template_entries.size(); ++j) {
        const auto& [key, label] = snap.template_entries[j];
        const auto id = static_cast<int32_t>(200 + j);
        // If the selected key matches none of the listed formats, no radio item is marked.
        items.push_back(toggle(id, label, "radio", key == snap.selected_template));
        item_ids_[id] = key;
    }
    items.push_back(separator(24));
    items.push_back(toggle(12, "Show HUD", "checkmark", snap.hud_show));
    items.push_back(separator(21));
    items.push_back(action(10, "Edit Config", "preferences-system"));
    items.push_back(action(14, "Homepage", "web-browser"));
    items.push_back(action(13, "About", "help-about"));
    items.push_back(separator(22));
    items.push_back(action(11, "Quit", "application-exit"));
    return layout;
}

void DBusMenu::event(int32_t id, std::string_view event_id) {
    core::terminal::log_step(
        "DBus", fmt::format("Menu Event: Id={}, Event={}", id, platform::escape_controls(event_id)));
    // Hosts also report things like hovering or opening; those are logged above and go no further.
    if (event_id != "clicked") return;
    // These ids must match the fixed items built in get_layout. The ids made per color and per
    // format are looked up below.
    switch (id) {
        case 1:
            return sender_.send({UserEvent::LaunchOverlay{}});
        case 10:
            return sender_.send({UserEvent::OpenConfig{}});
        case 11:
            return sender_.send({UserEvent::Quit{}});
        case 12:
            return sender_.send({UserEvent::ToggleHud{}});
        case 13:
            return sender_.send({UserEvent::ShowAbout{}});
        case 14:
            return sender_.send({UserEvent::OpenHomepage{}});
        default:
            break;
    }
    std::shared_lock ids(item_ids_lock_);
    auto hit = item_ids_.find(id);
    // An id from an older layout may no longer exist, as each get_layout call starts the map
    // afresh.
    if (hit == item_ids_.end()) return;
    // Only two ranges are ever stored, so an id outside 200..299 is a history color. For example,
    // 203 selects the fourth format and 100 copies the first shown color.
    if (id >= 200 && id <= 299) {
        sender_.send({UserEvent::SelectTemplate{hit->second}});
    } else {
        sender_.send({UserEvent::CopyColor{hit->second}});
    }
}

// Compares whole pieces between colons, with case: "ubuntu:GNOME" matches on its second piece,
// "gnome" does not match. An empty text is one empty piece and gives false.
bool desktop_shows_menu(std::string_view current_desktop) {
    static constexpr std::string_view SHOWS_MENU[] = {"KDE",    "LXQt",     "MATE",      "GNOME",
                                                      "Deepin", "Pantheon", "X-Cinnamon"};
    size_t start = 0;
    for (;;) {
        const size_t end = current_desktop.find(':', start);
        // For the last piece end is npos; the count is then far too large and substr cuts it at
        // the end of the text.
        const std::string_view piece = current_desktop.substr(start, end - start);
        if (std::find(std::begin(SHOWS_MENU), std::end(SHOWS_MENU), piece) != std::end(SHOWS_MENU))
            return true;
        if (end == std::string_view::npos) return false;
        start = end + 1;
    }
}

void DBusMenu::about_to_show_group() {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    std::string_view text = desktop ? desktop : "";
    // An unset or non-UTF-8 value counts as an unknown desktop, so the launcher is started.
    if (!platform::is_utf8(text)) text = "";
    if (desktop_shows_menu(text)) return;
    launcher_->start(sender_);
}

Result<dbus::Slot> DBusMenu::serve(dbus::Connection bus) {
    using dbus_object::Method;
    using dbus_object::Property;
    auto spec = std::make_shared<dbus_object::ObjectSpec>();
    spec->path = MENU_PATH;
    spec->interface = MENU_INTERFACE;
    spec->introspection = MENU_INTROSPECTION;
    spec->properties = {
        {"Status", [](dbus::Message& out) { out.append_variant(std::string("normal")); }},
        {"Version", [](dbus::Message& out) { out.append_variant(uint32_t{3}); }},
    };
    // The handlers hold the menu weakly, so serving it doesn't keep it alive. weak_from_this needs
    // the menu to be owned by a shared_ptr already; otherwise lock() yields nothing and the bodies
    // wrapped by with_menu are skipped.
    std::weak_ptr<DBusMenu> weak = weak_from_this();
    auto with_menu = [weak](auto body) {
        return [weak, body](dbus::Message& call, dbus::Message& reply) {
            if (auto self = weak.lock()) body(*self, call, reply);
        };
    };
    spec->methods = {
        {"GetLayout", "iias", with_menu([](DBusMenu& self, dbus::Message& call, dbus::Message& reply) {
             (void)call.read_int32();
             (void)call.read_int32();
             // Arguments are read in order, so the parent id and depth are read merely to get past
             // them. Every request is answered with the whole tree.
             auto names = call.read_strings();
             self.get_layout(names ? *names : std::vector<std::string>{}).write(reply);
         })},
        {"GetGroupProperties", "aias",
         [](dbus::Message&, dbus::Message& reply) {
             // An empty list is enough here, as GetLayout already delivers each item with all its
             // properties.
             reply.open_container('a', "(ia{sv})").close_container();
         }},
        {"GetProperty", "is",
         [](dbus::Message&, dbus::Message& reply) { reply.append_variant(std::string()); }},
        {"Event", "isvu", with_menu([](DBusMenu& self, dbus::Message& call, dbus::Message&) {
             // An unreadable argument becomes 0 or an empty text, and event ignores both: 0 names
             // no clickable item, and an empty text is not "clicked".
             const int32_t id = call.read_int32().value_or(0);
             const std::string event_id = call.read_string().value_or("");
             self.event(id, event_id);
         })},
        {"AboutToShow", "i", [](dbus::Message&, dbus::Message& reply) { reply.append(false); }},
        {"AboutToShowGroup", "ai", with_menu([](DBusMenu& self, dbus::Message&, dbus::Message& reply) {
             self.about_to_show_group();
             // Two empty arrays: no item needs an update, and no id was in error.
             reply.open_container('a', "i").close_container().open_container('a', "i").close_container();
         })},
    };
    return dbus_object::serve(std::move(bus), std::move(spec));
}

}  // namespace zolt::daemon::dbus_menu
