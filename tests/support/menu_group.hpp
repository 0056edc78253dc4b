#pragma once
// A launcher menu that would outlive its daemon: a system.menu_command wrapper
// (as `sh -c "...; rofi ..."` is one) that starts children of its own, one of
// them deaf to SIGTERM, and stays open; and a look at what is left of its
// process group.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace zolt::test {

// The configuration text naming the wrapper. Once its children run it
// writes its pid, which is its group's number, to `pid_file`.
[[nodiscard]] std::string lingering_menu_config(const std::filesystem::path& pid_file);

// The pid in `pid_file` once the wrapper has written it, or 0 after `bound`.
[[nodiscard]] pid_t wait_for_menu(const std::filesystem::path& pid_file, std::chrono::milliseconds bound);

// The processes of group `pgid` that still run (a zombie, which only waits to
// be reaped, does not), each as "pid command".
[[nodiscard]] std::vector<std::string> live_group_members(pid_t pgid);

// True once no process of group `pgid` runs; false after `bound`.
[[nodiscard]] bool group_ends(pid_t pgid, std::chrono::milliseconds bound);

}  // namespace zolt::test
