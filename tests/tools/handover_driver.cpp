// Runs the single-instance hand-over of a starting daemon against the session
// bus named by DBUS_SESSION_BUS_ADDRESS, with every log level printing.
// Usage: handover_driver

#include "core/terminal.hpp"
#include "handover.hpp"
#include "platform/spawn.hpp"

int main() {
    zolt::platform::ignore_sigpipe();
    zolt::core::terminal::VERBOSITY = 2;
    zolt::check_and_kill_existing_instance_blocking();
    zolt::core::terminal::write_stderr("handover done\n");
    return 0;
}
