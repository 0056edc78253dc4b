#pragma once
// Whether the legacy Enter correction applies: Hyprland 0.56 and older place
// the first batch of pointer Enters in layout coordinates. The running
// Hyprland is asked for its version once, over its IPC socket.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace zolt::connectors::wayland::oracle {

// The version in a reply of Hyprland's "version" request: the first word after
// "Hyprland" or "Tag:" that reads as MAJOR.MINOR (leading v's and trailing
// commas dropped).
[[nodiscard]] std::optional<std::pair<uint32_t, uint32_t>> parse_version(std::string_view reply);

// Asks the Hyprland named by HYPRLAND_INSTANCE_SIGNATURE; true for 0.56 and older.
[[nodiscard]] bool hyprland_legacy_enter();

}  // namespace zolt::connectors::wayland::oracle
