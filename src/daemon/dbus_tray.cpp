#include "daemon/dbus_tray.hpp"

#include <fmt/format.h>

#include <chrono>

#include "core/capture/portal.hpp"
#include "core/config/config.hpp"
#include "core/terminal.hpp"
#include "daemon/dbus_object.hpp"
#include "daemon/file_backed.hpp"
#include "daemon/pipe_menu.hpp"
#include "platform/runtime.hpp"
#include "platform/unicode.hpp"

namespace zolt::daemon::dbus_tray {

namespace {

namespace dbus = platform::dbus;
namespace rt = platform::runtime;
using core::terminal::log_step;
using namespace std::chrono_literals;

constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
constexpr uint32_t NAME_FLAGS =
    dbus::NAME_ALLOW_REPLACEMENT | dbus::NAME_REPLACE_EXISTING | dbus::NAME_DO_NOT_QUEUE;

const char* const ITEM_INTROSPECTION_HEAD =
    R"xml(<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
 <interface name="org.kde.StatusNotifierItem">
  <method name="Activate">
   <arg name="x" type="i" direction="in"/>
   <arg name="y" type="i" direction="in"/>
  </method>
  <method name="SecondaryActivate">
   <arg name="_x" type="i" direction="in"/>
   <arg name="_y" type="i" direction="in"/>
  </method>
  <method name="ProvideXdgActivationToken">
   <arg name="token" type="s" direction="in"/>
  </method>
  <method name="Scroll">
   <arg name="_delta" type="i" direction="in"/>
   <arg name="_orientation" type="s" direction="in"/>
  </method>
  <method name="ContextMenu">
   <arg name="_x" type="i" direction="in"/>
   <arg name="_y" type="i" direction="in"/>
  </method>
  <method name="Quit">
  </method>
  <signal name="NewIcon">
  </signal>
  <signal name="NewAttentionIcon">
  </signal>
  <signal name="NewOverlayIcon">
  </signal>
  <signal name="NewMenu">
  </signal>
  <signal name="NewStatus">
   <arg name="_status" type="s"/>
  </signal>
  <signal name="NewToolTip">
  </signal>
  <property name="Category" type="s" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
 </interface>
)xml";

// Tray hosts read the properties often: the style is parsed again only when
// the configuration file changed, and the history plays no part in it.
core::config::TrayIcon configured_style() {
    // Never destroyed: run-time workers may still read it while the process ends.
    static auto& style = *new FileBacked<core::config::TrayIcon>(core::config::Config::get_config_path, [] {
        return core::config::Config::load_settings(true).system.tray_icon;
    });
    return style.get();
}

void write_pixmaps(dbus::Message& out, const tray_icons::PixmapList& list) {
    out.open_container('v', "a(iiay)").open_container('a', "(iiay)");
    for (const auto& p : list) {
        out.open_container('r', "iiay")
            .append(p.width)
            .append(p.height)
            .append_bytes(p.argb)
            .close_container();
    }
    out.close_container().close_container();
}

// What the tray task sets up lives for the rest of the process, answering
// calls after the task has ended. It is never destroyed: at exit the run time
// that drives the connection is already gone, and a driver must not be torn
// down after its run time.
struct Serving {
    rt::BusDriver driver;
    std::shared_ptr<dbus_menu::DBusMenu> menu;
    std::shared_ptr<TrayItem> item;
    dbus::Slot menu_slot;
    dbus::Slot item_slot;
    dbus::Slot watch_slot;
    dbus::Slot name_slot;
};

Serving& serving() {
    static Serving& s = *new Serving();
    return s;
}

Result<dbus::Message> registration(dbus::Connection& bus) {
    auto m = bus.new_method_call(WATCHER_NAME, WATCHER_PATH, WATCHER_NAME, "RegisterStatusNotifierItem");
    if (m) m->append(TRAY_BUS_NAME);
    return m;
}

// Registers the item again with every new watcher owner. Only the bus daemon's
// own NameOwnerChanged counts: another peer sending one must not trigger it.
Result<dbus::Slot> watch_watcher(dbus::Connection bus) {
    return bus.add_match(
        "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
        "interface='org.freedesktop.DBus',member='NameOwnerChanged'",
        [bus](dbus::Message& m) mutable {
            auto name = m.read_string();
            auto old_owner = name ? m.read_string() : name;
            auto new_owner = old_owner ? m.read_string() : old_owner;
            if (!new_owner) {
                core::terminal::log_error("DBus Tray Error: {}", new_owner.error().message);
                // The watch ends, as the tray task would.
                serving().watch_slot.reset();
                return false;
            }
            if (*name != WATCHER_NAME || new_owner->empty()) return false;
            log_step("DBus", "StatusNotifierWatcher reappeared — re-registering");
            if (auto reg = registration(bus)) (void)bus.send(*reg);
            return false;
        });
}

// A daemon whose name another one took over is no longer the one the desktop
// and a later start talk to: it ends.
Result<dbus::Slot> watch_name(dbus::Connection bus, EventSender sender) {
    return bus.add_match(
        fmt::format("type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                    "interface='org.freedesktop.DBus',member='NameLost',arg0='{}'",
                    TRAY_BUS_NAME),
        [sender = std::move(sender)](dbus::Message&) {
            core::terminal::log_warn("Another instance took over the tray's bus name {}. Shutting down...",
                                     TRAY_BUS_NAME);
            sender.send({UserEvent::Quit{}});
            return false;
        });
}

// A new daemon asks this one to quit and waits for it to end, within a bound.
// When this one was held up beyond it, the new one has ended, and following its
// request now would leave no daemon at all. A caller that did not wait for the
// answer may have left at once: its request stands.
bool asker_has_left(dbus::Connection bus, const dbus::Message& call) {
    const std::string asker = call.sender();
    if (asker.empty() || !call.expects_reply()) return false;
    auto there = bus.name_has_owner(asker, 1000ms);
    return there && !*there;
}

rt::Task<Result<>> run_dbus(EventSender sender) {
    rt::Runtime* runtime = rt::Runtime::current();
    auto opened = dbus::Connection::open_session();
    if (!opened) co_return std::unexpected(opened.error());
    dbus::Connection bus = *opened;
    dbus_menu::DBUS_CONNECTION.set(bus);
    // Driven from here on, so even a connection left without the name sends
    // the menu's layout signals and reads what arrives.
    Serving& s = serving();
    s.driver = rt::BusDriver(*runtime, bus);

    // The objects are served before the name is taken: a new daemon that finds
    // the name asks its owner to quit at once, and a request that came before
    // the item was there would be lost, leaving the new daemon waiting in vain.
    dbus_menu::DBusMenu::fill_from_tray(core::config::Config::load_impl(true));
    auto launcher = std::make_shared<dbus_menu::LauncherGate>(pipe_menu::show_menu);
    s.menu = std::make_shared<dbus_menu::DBusMenu>(sender, launcher);
    auto menu_slot = s.menu->serve(bus);
    if (!menu_slot) co_return std::unexpected(menu_slot.error());
    s.menu_slot = std::move(*menu_slot);
    s.item = std::make_shared<TrayItem>(sender, launcher);
    auto item_slot = s.item->serve(bus);
    if (!item_slot) co_return std::unexpected(item_slot.error());
    s.item_slot = std::move(*item_slot);

    // Watching before the request: the name may be taken at once.
    auto lost = watch_name(bus, std::move(sender));
    if (!lost) co_return std::unexpected(lost.error());
    s.name_slot = std::move(*lost);
    auto name = bus.request_name(TRAY_BUS_NAME, NAME_FLAGS);
    if (!name) co_return std::unexpected(name.error());
    if (*name != dbus::NameReply::PrimaryOwner && *name != dbus::NameReply::AlreadyOwner)
        co_return fail("name already taken on the bus");

    // Watching before the first registration: a watcher that comes up while
    // that call fails is still seen.
    auto watch = watch_watcher(bus);
    if (!watch) co_return std::unexpected(watch.error());
    s.watch_slot = std::move(*watch);

    auto reg = registration(bus);
    if (!reg) co_return std::unexpected(reg.error());
    if (auto r = co_await rt::call(bus, *reg); r) {
        log_step("DBus", "StatusNotifierItem registered");
    } else {
        log_step("DBus", "Watcher not ready at startup ({}), will register when it appears",
                 r.error().message);
    }

    co_await rt::sleep_for(300ms);
    if (auto signal = bus.new_signal("/MenuBar", "com.canonical.dbusmenu", "LayoutUpdated")) {
        signal->append(dbus_menu::DBUS_MENU_REVISION.load()).append(int32_t{0});
        if (bus.send(*signal)) log_step("DBus", "LayoutUpdated signal emitted");
    }
    co_return Result<>{};
}

}  // namespace

// ---------------------------------------------------------------- TrayItem

TrayItem::TrayItem(EventSender sender, std::shared_ptr<dbus_menu::LauncherGate> launcher)
    : sender_(std::move(sender)), launcher_(std::move(launcher)) {}

tray_icons::PixmapList TrayItem::icon_pixmap() { return tray_icons::pixmap_for(configured_style()); }

std::string TrayItem::icon_theme_path() { return tray_icons::icon_theme_path(); }

Result<dbus::Slot> TrayItem::serve(dbus::Connection bus) {
    auto spec = std::make_shared<dbus_object::ObjectSpec>();
    spec->path = ITEM_PATH;
    spec->interface = ITEM_INTERFACE;
    spec->introspection =
        std::string(ITEM_INTROSPECTION_HEAD) + dbus_object::STANDARD_INTERFACES_XML + "</node>\n";
    auto text = [](const char* value) {
        return [value](dbus::Message& out) { out.append_variant(std::string(value)); };
    };
    spec->properties = {
        {"Category", text("ApplicationStatus")},
        {"IconName",
         [](dbus::Message& out) {
             const bool mono = configured_style() == core::config::TrayIcon::Mono;
             out.append_variant(std::string(mono ? "zolt-symbolic" : ""));
         }},
        {"IconPixmap", [](dbus::Message& out) { write_pixmaps(out, icon_pixmap()); }},
        {"IconThemePath", [](dbus::Message& out) { out.append_variant(icon_theme_path()); }},
        {"Id", text("zolt")},
        {"ItemIsMenu", [](dbus::Message& out) { out.append_variant(false); }},
        {"Menu", [](dbus::Message& out) { out.append_variant(dbus::ObjectPath{"/MenuBar"}); }},
        {"Status", text("Active")},
        {"Title", text("Tintavo")},
    };
    std::weak_ptr<TrayItem> weak = weak_from_this();
    auto with_item = [weak](auto body) {
        return [weak, body](dbus::Message& call, dbus::Message&) {
            if (auto self = weak.lock()) body(*self, call);
        };
    };
    auto nothing = [](dbus::Message&, dbus::Message&) {};
    spec->methods = {
        {"Activate", "ii", with_item([](TrayItem& self, dbus::Message& call) {
             const int32_t x = call.read_int32().value_or(0);
             const int32_t y = call.read_int32().value_or(0);
             log_step("DBus", "Activate (Left Click) at {}, {}", x, y);
             self.sender_.send({UserEvent::LaunchOverlay{std::pair{x, y}}});
         })},
        {"SecondaryActivate", "ii", nothing},
        {"ProvideXdgActivationToken", "s", with_item([](TrayItem&, dbus::Message& call) {
             std::string token = call.read_string().value_or("");
             log_step("DBus", "ActivationToken: {}", platform::escape_controls(token));
             core::capture::portal::LAST_ACTIVATION_TOKEN.store(std::move(token));
         })},
        {"Scroll", "is", nothing},
        {"ContextMenu", "ii", with_item([](TrayItem& self, dbus::Message&) {
             log_step("DBus", "ContextMenu → external menu");
             self.launcher_->start(self.sender_);
         })},
        {"Quit", "", with_item([bus](TrayItem& self, dbus::Message& call) {
             if (asker_has_left(bus, call)) {
                 core::terminal::log_info(
                     "Received polite Quit request from a new instance that has already ended. Staying...");
                 return;
             }
             core::terminal::log_info("Received polite Quit request from new instance. Shutting down...");
             self.sender_.send({UserEvent::Quit{}});
         })},
    };
    return dbus_object::serve(std::move(bus), std::move(spec));
}

// ---------------------------------------------------------------- DBusTray

DBusTray DBusTray::create(EventSender sender) {
    if (configured_style() == core::config::TrayIcon::None) {
        log_step("DBus", "Tray icon disabled (tray_icon = none)");
        return DBusTray();
    }
    rt::Runtime* runtime = rt::Runtime::current();
    if (!runtime) {
        core::terminal::log_error("DBus Tray Error: no async run time entered");
        return DBusTray();
    }
    runtime->spawn([](EventSender sender) -> rt::Task<> {
        auto r = co_await run_dbus(std::move(sender));
        if (!r) core::terminal::log_error("DBus Tray Error: {}", r.error().message);
    }(std::move(sender)));
    return DBusTray();
}

}  // namespace zolt::daemon::dbus_tray
