/*
 * Hands a target to external opener programs, trying one after another. open_target builds the
 * ordered command list on the caller's thread, and a detached thread then runs it until one
 * command exits with success or outlives the wait. Under WSL a PowerShell entry comes first; it
 * gets the target through an environment variable, so the target never becomes part of the script
 * text. Commands own their strings, which lets the run go on after the caller's view has ended.
 */
#include "daemon/daemon.hpp"

#include <cctype>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "build_info.hpp"
#include "platform/fs.hpp"
#include "platform/spawn.hpp"

namespace zolt::daemon {
namespace opener {
namespace {

// Stops at the first error; a literal path that exists is opened as one,
// anything else (web addresses, program names) is started.
constexpr std::string_view WSL_OPEN_SCRIPT =
    "$ErrorActionPreference = 'Stop'; $t = $env:ZOLT_OPEN_TARGET; "
    "if (Test-Path -LiteralPath $t) { Invoke-Item -LiteralPath $t } else { Start-Process -FilePath $t }";

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string backslashes(std::string_view path) {
    std::string out(path);
    for (char& c : out)
        if (c == '/') c = '\\';
    return out;
}

// Worked out once per process.
std::optional<WslContext> wsl_context() {
    // A file that can't be read counts as empty text, which leads to "not WSL". Only this answer
    // is cached; the two variables below are read again on each call.
    static const bool wsl = [] {
        std::string release = platform::read_file("/proc/sys/kernel/osrelease").value_or("");
        std::string version = platform::read_file("/proc/version").value_or("");
        std::error_code ec;
        return looks_like_wsl(release, version, std::filesystem::exists("/.dockerenv", ec));
    }();
    if (!wsl) return std::nullopt;
    auto var = [](const char* name) {
        const char* v = std::getenv(name);
        return std::string(v ? v : "");
    };
    return WslContext{var("WSL_DISTRO_NAME"), var("WSLENV")};
}

// The daemon's child environment with `extra` entries replacing same-named ones.
std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
    auto env = platform::child_environment();
    for (const auto& entry : extra) {
        // The prefix keeps its '=', so "WSLENV=" replaces WSLENV but leaves a longer name such as
        // WSLENV2 alone. Entries must contain '=': without one the prefix is empty and matches
        // every variable.
        const std::string_view name = std::string_view(entry).substr(0, entry.find('=') + 1);
        std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
        env.push_back(entry);
    }
    return env;
}

// A child that outlived the wait goes on running; a thread of its own reaps
// it whenever it ends, so no zombie is left behind.
void reap_in_background(platform::Child child) {
    std::thread([child = std::move(child)]() mutable {
        // wait_exit yields nothing on a timeout, so the hour is just the length of one round, not
        // a limit on the child.
        while (!child.wait_exit(std::chrono::hours(1))) {
        }
    }).detach();
}

}  // namespace

std::string option_safe(std::string_view target) {
    if (target.starts_with('-')) return "./" + std::string(target);
    return std::string(target);
}

std::string windows_form(std::string_view target, std::string_view distro) {
    // Seven characters is the shortest match, "/mnt/c/". "/mnt/c/Users/a.txt" becomes
    // "C:\Users\a.txt", while "/mnt/data/x" fails the test for '/' at index 6 and goes on to the
    // share form.
    if (target.size() >= 7 && target.starts_with("/mnt/") &&
        std::isalpha(static_cast<unsigned char>(target[5])) && target[6] == '/') {
        const char drive = static_cast<char>(std::toupper(static_cast<unsigned char>(target[5])));
        return std::string(1, drive) + ":\\" + backslashes(target.substr(7));
    }
    // With distro "Ubuntu", "/home/me/a.txt" becomes "\\wsl$\Ubuntu\home\me\a.txt". Web addresses
    // don't start with '/' and pass through unchanged.
    if (target.starts_with('/') && !distro.empty())
        return "\\\\wsl$\\" + std::string(distro) + backslashes(target);
    return std::string(target);
}

bool looks_like_wsl(std::string_view osrelease, std::string_view version, bool in_docker) {
    if (in_docker) return false;
    // The proc file ends in a newline, which goes here. The check for empty is needed because
    // remove_suffix on an empty view is undefined.
    if (!osrelease.empty()) osrelease.remove_suffix(1);
    if (lower(osrelease).find("microsoft") != std::string::npos) return true;
    return lower(version).find("microsoft") != std::string::npos;
}

std::vector<Command> commands_for(std::string_view target, const std::optional<WslContext>& wsl) {
    std::vector<Command> list;
    if (wsl) {
        // WSL passes a variable on to a Windows process only if WSLENV names it. The list is
        // separated by colons, so the user's own entries are kept behind ours.
        std::string wslenv(WSL_TARGET_VAR);
        if (!wsl->wslenv.empty()) wslenv += ":" + wsl->wslenv;
        list.push_back(
            {{"powershell.exe", "-NoProfile", "-NonInteractive", "-Command", std::string(WSL_OPEN_SCRIPT)},
             {std::string(WSL_TARGET_VAR) + "=" + windows_form(target, wsl->distro), "WSLENV=" + wslenv}});
    }
    const std::string safe = option_safe(target);
    list.push_back({{"xdg-open", safe}, {}});
    list.push_back({{"gio", "open", safe}, {}});
    list.push_back({{"gnome-open", safe}, {}});
    // These get the unchanged target, since "--" already ends their options.
    for (const char* kde : {"kde-open6", "kde-open5", "kde-open"})
        list.push_back({{kde, "--", std::string(target)}, {}});
    return list;
}

std::optional<std::size_t> run_commands(const std::vector<Command>& commands,
                                        std::chrono::milliseconds wait) {
    for (std::size_t i = 0; i < commands.size(); ++i) {
        auto child = platform::Child::spawn({.argv = commands[i].argv,
                                             .env = environment_with(commands[i].env),
                                             .stdin_mode = platform::Stdio::Inherit,
                                             .stdout_mode = platform::Stdio::Null,
                                             .stderr_mode = platform::Stdio::Null});
        // A program that could not be started, for instance because it is not installed, just
        // gives way to the next one.
        if (!child) continue;
        auto status = child->wait_exit(wait);
        if (!status) {
            reap_in_background(std::move(*child));
            return i;
        }
        if (status->success()) return i;
    }
    return std::nullopt;
}

}  // namespace opener

void open_target(std::string_view target) {
    auto commands = opener::commands_for(target, opener::wsl_context());
    // Captured by value: the thread may still be running after open_target has returned.
    auto run = [commands] { (void)opener::run_commands(commands, opener::OPENER_WAIT); };
    try {
        // Like the children it starts, the thread outlives the call: nothing waits for it.
        std::thread(run).detach();
    } catch (const std::system_error&) {
        run();  // no thread to be had: the caller waits instead
    }
}

void open_homepage() { open_target(build_info::HOMEPAGE); }

}  // namespace zolt::daemon
