#include "app/app.hpp"
#include "app/command_line.hpp"
#include "app/window.hpp"
#include "binding/recovery.hpp"
#include "check/check_report.hpp"
#include "log/debug_log.hpp"
#include "platform/platform.hpp"
#include "store/bindings_folder.hpp"
#include "util/text.hpp"

int main() {
    using namespace kv;
    platform::load_dlls_from_system_folder_only();  // before anything loads a DLL
    platform::startup();
    platform::run_without_console();  // a GUI-subsystem program, in check mode too
    auto args = split_command_line(platform::get_command_line());
    if (wants_check_mode(args, platform::executable_path())) return run_check_report();

    // The log lives in the bindings folder: one that could not be put under
    // the sole control of administrators gets no log either. What happened
    // to the folder is told in the window.
    if (ensure_bindings_folder()) set_debug_log_path(get_bindings_folder() / "opal-debug.log");
    append_debug_log("==== Kelvaret 0.4.0 started " + format_local_now());
    write_bindings_folder_log_notes();

    WindowOptions options;
    options.title = WINDOW_TITLE;
    options.application_name = APPLICATION_NAME;
    options.icon_rgba = draw_window_icon();
    return run_window(options, [](RepaintHandle repaint) { return create_app(std::move(repaint)); });
}
