#include "tasks/starters.hpp"

#include "power/power_settings.hpp"
#include "power/sleep_risks.hpp"
#include "store/password_cache.hpp"
#include "tasks/bodies.hpp"

namespace kv {

Result<TaskMessage> run_drive_refresh(ProgressText&) {
    check_sleep_risks();
    return TaskMessage{TaskMessage::Drives{scan_drives()}};
}

void start_drive_refresh(TaskHost& host, std::string_view first_text) {
    launch_task(host, first_text, [](ProgressText& p) { return run_drive_refresh(p); });
}

void start_setup(TaskHost& host, const DriveEntry& drive, std::string key_name, SecretString pin) {
    std::string name = format_drive_display_name(drive);
    launch_task(host, TOUCH_KEY_PROMPT,
                [drive = clone_drive_entry(drive), key_name = std::move(key_name), pin = std::move(pin),
                 name = std::move(name)](ProgressText& p) mutable {
                    return run_setup(drive, key_name, std::move(pin), name, p);
                });
}

void start_unlock(TaskHost& host, const DriveEntry& drive, PasswordSource source) {
    std::string name = format_drive_display_name(drive);
    launch_task(host, TOUCH_KEY_PROMPT,
                [drive = clone_drive_entry(drive), source = std::move(source), name = std::move(name)](
                    ProgressText& p) mutable { return run_unlock(drive, std::move(source), name, p); });
}

void start_link_key(TaskHost& host, const DriveEntry& drive, DrivePassword password, std::string key_name,
                    SecretString pin) {
    launch_task(host, TOUCH_KEY_PROMPT,
                [drive = clone_drive_entry(drive), password = std::move(password), key_name = std::move(key_name),
                 pin = std::move(pin)](ProgressText& p) mutable {
                    return run_link_key(drive, std::move(password), key_name, std::move(pin), p);
                });
}

void start_import_binding(TaskHost& host, const DriveEntry& drive, Binding binding, SecretString pin) {
    launch_task(host, TOUCH_KEY_PROMPT,
                [drive = clone_drive_entry(drive), binding = std::move(binding), pin = std::move(pin)](
                    ProgressText& p) mutable { return run_import_binding(drive, binding, std::move(pin), p); });
}

void start_drive_operation(TaskHost& host, const DriveEntry& drive, PasswordSource source, DriveOperation operation) {
    const char* first = source.kind == PasswordSource::FromCache ? "Working\u2026" : TOUCH_KEY_PROMPT;
    DriveOperationRequest request{std::move(source), clone_drive_entry(drive), std::move(operation)};
    launch_task(host, first, [request = std::move(request)](ProgressText& p) mutable {
        return perform_drive_operation(std::move(request), p);
    });
}

void start_psid_erase(TaskHost& host, const DriveEntry& drive, SecretString psid, std::string display_name) {
    launch_task(host, "Erasing\u2026",
                [drive = clone_drive_entry(drive), psid = std::move(psid), name = std::move(display_name)](
                    ProgressText& p) mutable { return run_psid_erase(drive, std::move(psid), name, p); });
}

void start_power_settings(TaskHost& host) {
    launch_task(host, "Changing power settings\u2026", [](ProgressText& p) { return run_power_settings(p); });
}

void start_lock_all(TaskHost& host) {
    launch_task(host, "Locking drives\u2026", [](ProgressText& p) { return run_lock_all(p); });
}

void request_drive_operation(TaskHost& host, DriveEntry drive, DriveOperation operation) {
    // Showing the recovery key reveals the drive password, so it always asks
    // for a linked key, even when the password is cached.
    bool may_use_cache = operation.kind != DriveOperation::ShowRecoveryKey;
    if (may_use_cache && drive.binding) {
        if (auto cached = get_cached_password(drive.binding->driveId)) {
            cached->wipe();
            start_drive_operation(host, drive, PasswordSource{PasswordSource::FromCache, {}}, std::move(operation));
            return;
        }
    }
    open_confirm_with_key(host, std::move(drive), std::move(operation));
}

void open_confirm_with_key(TaskHost& host, DriveEntry drive, DriveOperation operation) {
    DialogState::EnterPin pin_dialog;
    pin_dialog.drive = std::move(drive);
    pin_dialog.title = "Confirm with your key";
    pin_dialog.text = "Confirm with a key linked to this drive: plug it in and enter its PIN.";
    pin_dialog.purpose.kind = PinPurpose::ConfirmOperation;
    pin_dialog.purpose.operation = std::move(operation);
    host.dialog = DialogState{std::move(pin_dialog)};
    host.focus_dialog_field = true;
}

}  // namespace kv
