/*
 * Answers D-Bus method calls on one exported path from the tables in an ObjectSpec. The handler
 * installed by serve lets messages it does not own pass, and hands the rest to handle, inside a
 * spawned task when the thread has a current run time. From there a call goes to the property
 * code, the introspection text or the matching entry of the method table. Argument signatures are
 * compared before anything is read, so the readers below can take values in order. A call that
 * matches nothing gets a D-Bus error.
 */
#include "daemon/dbus_object.hpp"

#include <fmt/format.h>

#include "platform/runtime.hpp"

namespace zolt::daemon::dbus_object {

namespace dbus = platform::dbus;

// A fragment with no root element: it has to sit inside an open node element that the user of it
// closes afterwards, as TrayItem::serve does.
const char* const STANDARD_INTERFACES_XML =
    R"xml( <interface name="org.freedesktop.DBus.Peer">
  <method name="Ping"/>
  <method name="GetMachineId">
   <arg type="s" name="machine_uuid" direction="out"/>
  </method>
 </interface>
 <interface name="org.freedesktop.DBus.Introspectable">
  <method name="Introspect">
   <arg name="data" type="s" direction="out"/>
  </method>
 </interface>
 <interface name="org.freedesktop.DBus.Properties">
  <method name="Get">
   <arg name="interface" direction="in" type="s"/>
   <arg name="property" direction="in" type="s"/>
   <arg name="value" direction="out" type="v"/>
  </method>
  <method name="GetAll">
   <arg name="interface" direction="in" type="s"/>
   <arg name="properties" direction="out" type="a{sv}"/>
  </method>
  <method name="Set">
   <arg name="interface" direction="in" type="s"/>
   <arg name="property" direction="in" type="s"/>
   <arg name="value" direction="in" type="v"/>
  </method>
  <signal name="PropertiesChanged">
   <arg type="s" name="interface"/>
   <arg type="a{sv}" name="changed_properties"/>
   <arg type="as" name="invalidated_properties"/>
  </signal>
 </interface>
)xml";

void reply_error(dbus::Connection& bus, const dbus::Message& call, const char* name,
                 const std::string& text) {
    // sd-bus refuses to build a reply to a call flagged as expecting none.
    if (auto e = bus.new_method_error(call, name, text)) (void)bus.send(*e);
}

namespace {

constexpr const char* PROPERTIES = "org.freedesktop.DBus.Properties";
constexpr const char* INTROSPECTABLE = "org.freedesktop.DBus.Introspectable";

// Replies with whatever `fill` appends; nothing when no reply is expected.
template <class Fill>
void reply(dbus::Connection& bus, const dbus::Message& call, Fill fill) {
    auto r = bus.new_method_return(call);
    if (!r) return;
    fill(*r);
    (void)bus.send(*r);
}

// True means the error has already been sent and the caller must return without replying again. A
// Get call carrying only "s" is answered with "Invalid arguments 's' to call
// org.freedesktop.DBus.Properties.Get(), expecting 'ss'."
bool wrong_signature(dbus::Connection& bus, dbus::Message& call, const std::string& expected) {
    const std::string got = call.signature();
    if (got == expected) return false;
    reply_error(bus, call, ERROR_INVALID_ARGS,
                fmt::format("Invalid arguments '{}' to call {}.{}(), expecting '{}'.", got, call.interface(),
                            call.member(), expected));
    return true;
}

void unknown_property(dbus::Connection& bus, const dbus::Message& call, const ObjectSpec& spec,
                      const std::string& name) {
    reply_error(bus, call, ERROR_UNKNOWN_PROPERTY,
                fmt::format("Unknown property or interface {}.{}.", spec.interface, name));
}

void properties_call(dbus::Connection& bus, dbus::Message& call, const ObjectSpec& spec) {
    const std::string member = call.member();
    // An empty interface name means "whichever has it" for Get and GetAll.
    auto ours = [&](const std::string& iface) { return iface.empty() || iface == spec.interface; };
    if (member == "Get") {
        if (wrong_signature(bus, call, "ss")) return;
        const std::string iface = call.read_string().value_or("");
        const std::string name = call.read_string().value_or("");
        // A known name under a foreign interface fails the match too, and falls through to the
        // UnknownProperty error, whose text names the spec's interface rather than the requested
        // one.
        for (const Property& p : spec.properties) {
            if (ours(iface) && p.name == name) {
                reply(bus, call, [&](dbus::Message& r) { p.write(r); });
                return;
            }
        }
        unknown_property(bus, call, spec, name);
    } else if (member == "GetAll") {
        if (wrong_signature(bus, call, "s")) return;
        const std::string iface = call.read_string().value_or("");
        if (!ours(iface)) {
            reply_error(bus, call, ERROR_UNKNOWN_INTERFACE, fmt::format("Unknown interface {}.", iface));
            return;
        }
        reply(bus, call, [&](dbus::Message& r) {
            // Builds a{sv}: each entry is the name followed by the variant that write appends, so
            // a write that appended anything else would break the entry's "sv" signature.
            r.open_container('a', "{sv}");
            for (const Property& p : spec.properties) {
                r.open_container('e', "sv").append(p.name);
                p.write(r);
                r.close_container();
            }
            r.close_container();
        });
    } else if (member == "Set") {
        // Badly typed arguments get InvalidArgs before the refusal. The first string is read only
        // to move on to the property name, which the error text needs.
        if (wrong_signature(bus, call, "ssv")) return;
        (void)call.read_string();
        // Every property is read-only, and no other program may change one.
        unknown_property(bus, call, spec, call.read_string().value_or(""));
    } else {
        reply_error(bus, call, ERROR_UNKNOWN_METHOD,
                    fmt::format("Unknown method {} or interface {}.", member, PROPERTIES));
    }
}

void handle(dbus::Connection& bus, dbus::Message& call, const ObjectSpec& spec) {
    const std::string iface = call.interface();
    const std::string member = call.member();
    // A call without an interface skips both standard branches and is looked up in the spec's
    // methods alone, so a bare "Get" ends as UnknownMethod unless the spec has a method of that
    // name.
    if (iface == PROPERTIES) return properties_call(bus, call, spec);
    if (iface == INTROSPECTABLE && member == "Introspect") {
        if (wrong_signature(bus, call, "")) return;
        return reply(bus, call, [&](dbus::Message& r) { r.append(spec.introspection); });
    }
    if (iface.empty() || iface == spec.interface) {
        for (const Method& m : spec.methods) {
            // The first entry with the name decides: a signature mismatch ends the call, so a
            // second entry of the same name is never tried.
            if (m.name != member) continue;
            if (wrong_signature(bus, call, m.signature)) return;
            auto r = bus.new_method_return(call);
            if (r) {
                m.run(call, *r);
                (void)bus.send(*r);
            } else {
                // No reply expected: the call still takes effect.
                dbus::Message ignored;
                m.run(call, ignored);
            }
            return;
        }
    }
    reply_error(
        bus, call, ERROR_UNKNOWN_METHOD,
        fmt::format("Unknown method {} or interface {}.", member, iface.empty() ? spec.interface : iface));
}

}  // namespace

Result<dbus::Slot> serve(dbus::Connection bus, std::shared_ptr<const ObjectSpec> spec) {
    std::string path = spec->path;
    // Returning false leaves the message to sd-bus, true claims it. The captured spec pointer
    // keeps the tables alive for as long as the handler exists.
    auto handler = [bus, spec](dbus::Message& m) mutable -> bool {
        if (!m.is_method_call()) return false;
        // The peer interface is sd-bus's own.
        if (m.interface() == "org.freedesktop.DBus.Peer") return false;
        auto* rt = platform::runtime::Runtime::current();
        if (!rt) {
            handle(bus, m, *spec);
            return true;
        }
        // The coroutine takes its state as parameters, which are copied into its frame. Captures
        // would live in the temporary lambda, which is gone once this statement ends, while the
        // task may still be running.
        rt->spawn([](dbus::Connection bus, dbus::Message call,
                     std::shared_ptr<const ObjectSpec> spec) -> platform::runtime::Task<> {
            handle(bus, call, *spec);
            co_return;
        }(bus, m, spec));
        return true;
    };
    return bus.export_object(path, std::move(handler));
}

}  // namespace zolt::daemon::dbus_object
