#pragma once
// One object served on the tray's bus connection with exact answers: its own
// introspection text, read-only properties (any write and any unknown name is
// "UnknownProperty"), methods checked against their exact signatures before
// anything runs, and "UnknownMethod" for everything else. Every call is
// handled in a task of its own on the run time that drives the connection, so
// no handler holds up the bus.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dbus.hpp"
#include "platform/error.hpp"

namespace zolt::daemon::dbus_object {

inline constexpr const char* ERROR_UNKNOWN_PROPERTY = "org.freedesktop.DBus.Error.UnknownProperty";
inline constexpr const char* ERROR_UNKNOWN_METHOD = "org.freedesktop.DBus.Error.UnknownMethod";
inline constexpr const char* ERROR_UNKNOWN_INTERFACE = "org.freedesktop.DBus.Error.UnknownInterface";
inline constexpr const char* ERROR_INVALID_ARGS = "org.freedesktop.DBus.Error.InvalidArgs";

struct Property {
    std::string name;
    // Appends the value as a variant.
    std::function<void(platform::dbus::Message& out)> write;
};

struct Method {
    std::string name;
    std::string signature;  // of the arguments, exactly
    // Reads the arguments from `call` and appends the results to `reply`.
    std::function<void(platform::dbus::Message& call, platform::dbus::Message& reply)> run;
};

struct ObjectSpec {
    std::string path;
    std::string interface;
    std::string introspection;  // the whole XML document
    std::vector<Property> properties;
    std::vector<Method> methods;
};

// Serves `spec` at its path on `bus` until the slot is dropped.
Result<platform::dbus::Slot> serve(platform::dbus::Connection bus, std::shared_ptr<const ObjectSpec> spec);

// Answers a call with an error; nothing is sent when the caller expects no reply.
void reply_error(platform::dbus::Connection& bus, const platform::dbus::Message& call, const char* name,
                 const std::string& text);

// The standard interfaces every served path offers, as introspection XML.
extern const char* const STANDARD_INTERFACES_XML;

}  // namespace zolt::daemon::dbus_object
