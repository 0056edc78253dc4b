/*
 * Answers script loading, running and cursor calls on a private bus from one handler, serve(),
 * which tells them apart by interface, member and object path. The bus driver delivers calls while
 * the test reads the records from its own thread, so the records are guarded by m_ and handed out
 * as copies. The plan is set at construction and only read afterwards. ok() turns true after the
 * last export, once the driver is in place.
 */
#include "support/fake_kwin_scripting.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace zolt::test {

namespace dbus = platform::dbus;

FakeKwinScripting::FakeKwinScripting(ScriptingPlan plan) : plan_(plan) {
    auto conns = open_service(bus_, "org.kde.KWin");
    if (!conns) {
        error_ = conns.error().message;
        return;
    }
    service_ = conns->service;
    client_ = conns->client;
    auto handler = [this](dbus::Message& m) { return serve(m); };
    auto scripting = service_.export_object("/Scripting", handler, true);
    auto kwin = service_.export_object("/KWin", handler);
    if (!scripting || !kwin) {
        error_ = !scripting ? scripting.error().message : kwin.error().message;
        return;
    }
    scripting_ = std::move(*scripting);
    kwin_ = std::move(*kwin);
    // KWin 5 scripts live at /<id>, outside /Scripting, so the root has to be exported too.
    if (plan_.kwin5) {
        auto root = service_.export_object("/", handler, true);
        if (!root) {
            error_ = root.error().message;
            return;
        }
        root_ = std::move(*root);
    }
    driver_ = platform::runtime::BusDriver(runtime_, service_);
    ok_ = true;
}

// The handler captures this, so its slots are dropped here, while the members it uses still exist.
FakeKwinScripting::~FakeKwinScripting() {
    scripting_.reset();
    kwin_.reset();
    root_.reset();
    driver_ = platform::runtime::BusDriver();
}

std::vector<LoadedScript> FakeKwinScripting::loads() {
    std::lock_guard g(m_);
    return loads_;
}

std::vector<std::string> FakeKwinScripting::runs() {
    std::lock_guard g(m_);
    return runs_;
}

std::vector<std::string> FakeKwinScripting::calls() {
    std::lock_guard g(m_);
    return calls_;
}

int FakeKwinScripting::cursor_calls() {
    std::lock_guard g(m_);
    return cursor_calls_;
}

bool FakeKwinScripting::serve(dbus::Message& m) {
    if (!m.is_method_call()) return false;
    const std::string iface = m.interface(), member = m.member();
    // Prepared before the call is recognised; the branches that decline or answer with an error
    // leave it unsent.
    auto reply = service_.new_method_return(m);
    if (!reply) return false;
    if (iface == "org.kde.kwin.Scripting" && member == "loadScript" && m.path() == "/Scripting") {
        LoadedScript s;
        s.path = m.read_string().value_or("");
        s.name = m.read_string().value_or("");
        struct stat st {};
        // lstat() looks at the name itself, so a symbolic link is recorded as one, with the link's
        // own mode and not its target's. A missing file leaves the mode at 0. All of this is read
        // before the reply, so a caller that deletes the file after its answer does not change the
        // record.
        if (::lstat(s.path.c_str(), &st) == 0) {
            s.file_mode = st.st_mode & 07777;
            s.file_was_link = S_ISLNK(st.st_mode);
        }
        if (::stat(std::filesystem::path(s.path).parent_path().c_str(), &st) == 0)
            s.dir_mode = st.st_mode & 07777;
        std::ifstream in(s.path, std::ios::binary);
        s.readable = in.good();
        s.content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        int32_t id = plan_.script_id;
        {
            std::lock_guard g(m_);
            loads_.push_back(std::move(s));
            calls_.push_back("load");
            // With ids {3, 5} and script_id 7, four loads answer 3, 5, 7 and 7.
            if (next_id_ < plan_.ids.size()) id = plan_.ids[next_id_++];
        }
        if (plan_.id_as_string)
            reply->append("not an id");
        else
            reply->append(id);
    } else if (iface == "org.kde.kwin.Scripting" && m.path() == "/Scripting" &&
               (member == "unloadScript" || member == "isScriptLoaded")) {
        {
            std::lock_guard g(m_);
            calls_.push_back(member == "unloadScript" ? "unload" : "isScriptLoaded");
        }
        // unloadScript answers true whatever was loaded; isScriptLoaded answers false only when
        // the plan says the script fails.
        reply->append(member == "unloadScript" || !plan_.script_fails);
    } else if (iface == "org.kde.kwin.Script" && member == "run") {
        // With kwin5 set, "/Scripting/Script7" is declined; without it, "/7" is. A declined run is
        // not recorded.
        const std::string path = m.path();
        // Each KWin answers only at its own kind of path.
        if (plan_.kwin5 == path.starts_with("/Scripting/")) return false;
        std::lock_guard g(m_);
        runs_.push_back(path);
    } else if (iface == "org.kde.KWin" && member == "cursorPos" && m.path() == "/KWin") {
        {
            std::lock_guard g(m_);
            ++cursor_calls_;
        }
        // The call has been counted by now, so a cursor request that gets an error still shows in
        // cursor_calls().
        if (!plan_.cursor) {
            auto e = service_.new_method_error(m, "org.freedesktop.DBus.Error.Failed", "no cursor here");
            if (e) (void)service_.send(*e);
            return true;
        }
        reply->open_container('r', "ii")
            .append(plan_.cursor->first)
            .append(plan_.cursor->second)
            .close_container();
    } else {
        return false;
    }
    (void)service_.send(*reply);
    return true;
}

}  // namespace zolt::test
