#include "support/menu_group.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace zolt::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string lingering_menu_config(const fs::path& pid_file) {
    // The daemon's standard error is not held by what may outlive it (a test
    // reading it would wait for ever). The pid is written under another name
    // and renamed, so it is never read half written.
    const std::string script = fmt::format(
        "exec 2>/dev/null; /bin/sleep 600 & (trap \"\" TERM; exec /bin/sleep 600) & echo $$ > {0}.new && "
        "/bin/mv {0}.new {0}; /bin/cat > /dev/null; wait",
        pid_file.string());
    return fmt::format("[system]\nmenu_command = ['/bin/sh', '-c', '{}']\n", script);
}

pid_t wait_for_menu(const fs::path& pid_file, std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    for (;;) {
        std::ifstream in(pid_file);
        pid_t pid = 0;
        if (in >> pid && pid > 0) return pid;
        if (Clock::now() >= deadline) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::vector<std::string> live_group_members(pid_t pgid) {
    std::vector<std::string> live;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::stringstream text;
        text << in.rdbuf();
        const std::string stat = text.str();
        // pid (command) state ppid pgrp ...; the command may hold blanks and parentheses.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        long ppid = 0, pgrp = 0;
        if (!(rest >> state >> ppid >> pgrp) || pgrp != pgid || state == 'Z' || state == 'X') continue;
        live.push_back(name + " " + stat.substr(stat.find('(') + 1, close - stat.find('(') - 1));
    }
    return live;
}

bool group_ends(pid_t pgid, std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    while (!live_group_members(pgid).empty()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace zolt::test
