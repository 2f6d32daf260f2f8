#include <cstdio>

#include "app/command_line.hpp"
#include "binding/recovery.hpp"
#include "check/check_report.hpp"
#include "log/debug_log.hpp"
#include "platform/platform.hpp"
#include "store/bindings_folder.hpp"

int main() {
    using namespace kv;
    platform::startup();
    platform::run_without_console();  // a GUI-subsystem program, in check mode too
    auto args = split_command_line(platform::get_command_line());
    if (wants_check_mode(args, platform::executable_path())) return run_check_report();

    (void)ensure_bindings_folder();
    set_debug_log_path(get_bindings_folder() / "opal-debug.log");
    append_debug_log("==== Kelvaret 0.4.0 started " + format_local_now());

    // The window is not part of this build: only the check mode runs.
    std::fputs("Kelvaret: the window is not available in this build; run with --check.\n", stderr);
    return 1;
}
