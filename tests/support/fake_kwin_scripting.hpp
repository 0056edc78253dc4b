#pragma once
// KWin's scripting and cursor services as the X11 connector calls them, on a
// private bus: org.kde.kwin.Scripting.loadScript, unloadScript and
// isScriptLoaded at /Scripting, org.kde.kwin.Script.run at /Scripting/Script<id>
// (KWin 6) or /<id> (KWin 5), org.kde.KWin.cursorPos at /KWin. Each call is recorded; loadScript also records
// what the named file held and how it was protected at the moment KWin was asked to load it.

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/dbus.hpp"
#include "platform/runtime.hpp"
#include "support/private_bus.hpp"

namespace zolt::test {

struct ScriptingPlan {
    int32_t script_id = 7;
    std::vector<int32_t> ids;   // answers to loadScript in turn (then script_id)
    bool kwin5 = false;         // scripts at /<id>, as KWin 5 keeps them
    bool script_fails = false;  // the script errs: isScriptLoaded answers false after run
    bool id_as_string = false;  // answer loadScript with "s" instead of "i"
    std::optional<std::pair<int32_t, int32_t>> cursor;  // none: cursorPos answers an error
};

struct LoadedScript {
    std::string path;
    std::string name;
    bool readable = false;
    std::string content;
    mode_t file_mode = 0;  // permission bits
    mode_t dir_mode = 0;
    bool file_was_link = false;
};

class FakeKwinScripting {
  public:
    explicit FakeKwinScripting(ScriptingPlan plan = {});
    ~FakeKwinScripting();

    [[nodiscard]] bool ok() const { return ok_; }
    [[nodiscard]] const std::string& error() const { return error_; }
    [[nodiscard]] const std::string& address() const { return bus_.address(); }
    // A connection for code under test in this process.
    platform::dbus::Connection& client() { return client_; }

    [[nodiscard]] std::vector<LoadedScript> loads();
    [[nodiscard]] std::vector<std::string> runs();  // object paths `run` was called on
    // The Scripting calls in order: "load", "unload", "isScriptLoaded".
    [[nodiscard]] std::vector<std::string> calls();
    [[nodiscard]] int cursor_calls();

  private:
    bool serve(platform::dbus::Message& m);

    PrivateBus bus_;
    platform::runtime::Runtime runtime_{2};
    platform::dbus::Connection service_;
    platform::dbus::Connection client_;
    platform::dbus::Slot scripting_;
    platform::dbus::Slot kwin_;
    platform::dbus::Slot root_;
    platform::runtime::BusDriver driver_;
    ScriptingPlan plan_;
    std::mutex m_;
    std::vector<LoadedScript> loads_;
    std::vector<std::string> runs_;
    std::vector<std::string> calls_;
    size_t next_id_ = 0;
    int cursor_calls_ = 0;
    bool ok_ = false;
    std::string error_;
};

}  // namespace zolt::test
