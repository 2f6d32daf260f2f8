// Exporting and importing a binding file: short file operations on the
// window thread, each behind a native file dialog.
#include "app/app.hpp"
#include "store/bindings_folder.hpp"
#include "store/export.hpp"
#include "util/text.hpp"

namespace kv {

namespace {

const platform::FileFilter BINDING_FILTER{u"Kelvaret binding", u"json"};

void show_error(App& app, const char* title, std::string text) {
    app.dialog = DialogState{DialogState::Message{title, std::move(text), true}};
}

}  // namespace

void export_binding_to_file(App& app, const DriveEntry& drive) {
    if (!drive.binding) return;
    Binding binding = *drive.binding;
    std::string name = default_export_file_name(format_drive_display_name(drive), binding);
    auto path = app.file_dialogs.save(utf8_to_utf16(name), BINDING_FILTER);
    if (!path) return;
    if (auto written = write_export_file(*path, binding); !written) {
        show_error(app, "Export failed", written.error().full());
        return;
    }
    app.status_line = "Binding exported to " + file_path_text(*path);
    app.keep_status_line = true;
}

void import_binding_from_file(App& app, DriveEntry drive) {
    auto path = app.file_dialogs.open(BINDING_FILTER);
    if (!path) return;
    auto binding = load_import_file(*path);
    if (!binding) {
        show_error(app, "Import failed", binding.error().full());
        return;
    }
    if (binding->keys.empty()) {
        show_error(app, "Import failed", "The file has no linked keys.");
        return;
    }
    DialogState::EnterPin pin;
    pin.drive = std::move(drive);
    pin.title = "Import binding";
    pin.text =
        "Plug in a key from this binding and enter its PIN. Kelvaret checks the binding against the drive before "
        "using it.";
    pin.purpose.kind = PinPurpose::ImportBinding;
    pin.purpose.binding = std::move(*binding);
    app.dialog = DialogState{std::move(pin)};
    app.focus_dialog_field = true;
}

}  // namespace kv
