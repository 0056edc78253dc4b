#include "daemon/daemon.hpp"

#include "build_info.hpp"

namespace zolt::daemon {

// Placeholder until the opener list is built.
void open_target(std::string_view target) { (void)target; }

void open_homepage() { open_target(build_info::HOMEPAGE); }

}  // namespace zolt::daemon
