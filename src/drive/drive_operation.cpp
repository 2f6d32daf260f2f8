#include <fmt/format.h>

#include "binding/wrap.hpp"
#include "opal/mod.hpp"
#include "store/bindings_folder.hpp"
#include "store/password_cache.hpp"
#include "tasks/bodies.hpp"
#include "tasks/runner.hpp"

namespace kv {

namespace {

constexpr const char* RECOVERY_KEY_LENGTH_TEXT = "A recovery key has 32 characters (8 groups of 4).";
constexpr const char* NO_SUCH_KEY_TEXT = "No such key.";

TaskMessage finished(std::string status, std::optional<DialogState> dialog, bool rescan) {
    return TaskMessage{TaskMessage::Finished{std::move(status), std::move(dialog), rescan}};
}

DialogState message(std::string title, std::string text) {
    return DialogState{DialogState::Message{std::move(title), std::move(text), false}};
}

TaskMessage make_saved_outcome(const std::optional<std::string>& warning, std::string status) {
    std::optional<DialogState> dialog;
    if (warning) dialog = message("Saved with a warning", *warning);
    return finished(std::move(status), std::move(dialog), true);
}

// Showing the recovery key reveals the drive password: it is never taken
// from the cache, a linked key (or the recovery key) must confirm it.
bool uses_cache(const DriveOperation& op) { return op.kind != DriveOperation::ShowRecoveryKey; }

struct ObtainedPassword {
    DrivePassword password;
    bool typed = false;  // a recovery key as the user typed it, not yet proved
};

Result<ObtainedPassword> obtain_password(DriveOperationRequest& request, ProgressText& progress) {
    const Binding& binding = *TRY(require_binding_with_keys(request.drive));
    if (uses_cache(request.operation)) {
        if (auto cached = get_cached_password(binding.driveId)) {
            request.source.text.wipe();
            return ObtainedPassword{std::move(*cached)};
        }
    }
    switch (request.source.kind) {
        case PasswordSource::FromCache: return fail("Confirm with your key first.");
        case PasswordSource::FromRecoveryKey: {
            auto parsed = parse_recovery_key(request.source.text.view());
            request.source.text.wipe();
            if (!parsed) return fail(RECOVERY_KEY_LENGTH_TEXT);
            return ObtainedPassword{std::move(*parsed), true};
        }
        case PasswordSource::FromSecurityKey: {
            auto opened = open_binding_with_key(binding, request.source.text, progress);
            request.source.text.wipe();
            if (!opened) return fail(std::move(opened.error()));
            return ObtainedPassword{std::move(opened->password)};
        }
    }
    return fail("Confirm with your key first.");
}

Status verified(OpalDevice& device, const DrivePassword& password) {
    if (auto ok = verify_admin1_password(device, password); !ok) return fail(reject_not_authorized(std::move(ok.error())));
    return {};
}

// A mistyped recovery key must not be shown as the drive's, nor turn a save
// into a copy on this computer only that the next scan overwrites, nor be
// found out only after the new key is plugged in, named and touched.
bool proves_typed_key_first(DriveOperation::Kind kind) {
    return kind == DriveOperation::ShowRecoveryKey || kind == DriveOperation::RenameKey ||
           kind == DriveOperation::RemoveKey || kind == DriveOperation::AddKey;
}

Status verify_typed_key(const DriveEntry& drive, const DrivePassword& password) {
    OpalDevice device = TRY(open_listed_drive(drive));
    return verified(device, password);
}

Result<TaskMessage> remove_key(const DriveEntry& drive, std::size_t index, const DrivePassword& password) {
    const Binding& listed = *drive.binding;
    std::string name = index < listed.keys.size() ? listed.keys[index].name : std::string();
    Binding binding = clone_binding(listed);
    if (binding.keys.size() < 2) return fail("This is the last key. Link another key first, or remove protection.");
    if (index >= binding.keys.size()) return fail(NO_SUCH_KEY_TEXT);
    binding.keys.erase(binding.keys.begin() + std::ptrdiff_t(index));
    OpalDevice device = TRY(open_listed_drive(drive));
    TRY(verified(device, password));
    auto warning = TRY(save_binding_everywhere(device, binding, password));
    return make_saved_outcome(warning, fmt::format("Key \"{}\" removed.", name));
}

Result<TaskMessage> rename_key(const DriveEntry& drive, std::size_t index, const std::string& new_name,
                               const DrivePassword& password) {
    Binding binding = clone_binding(*drive.binding);
    if (index >= binding.keys.size()) return fail(NO_SUCH_KEY_TEXT);
    binding.keys[index].name = new_name;
    OpalDevice device = TRY(open_listed_drive(drive));
    auto warning = TRY(save_binding_everywhere(device, binding, password));
    return make_saved_outcome(warning, "Key renamed.");
}

Result<TaskMessage> save_to_drive(const DriveEntry& drive, const DrivePassword& password) {
    Binding binding = clone_binding(*drive.binding);
    OpalDevice device = TRY(open_listed_drive(drive));
    TRY(verified(device, password));
    auto warning = TRY(save_binding_everywhere(device, binding, password));
    return make_saved_outcome(warning, "Binding saved on the drive.");
}

Result<TaskMessage> turn_locking_on(const DriveEntry& drive, const DrivePassword& password) {
    OpalDevice device = TRY(open_listed_drive(drive));
    if (auto on = enable_global_range_locking(device, password); !on)
        return fail(reject_not_authorized(std::move(on.error())));
    if (drive.binding && !drive.binding->keys.empty())
        (void)save_binding_everywhere(device, clone_binding(*drive.binding), password);
    return finished("Locking turned on.", std::nullopt, true);
}

void forget_drive(const DriveEntry& drive) {
    if (!drive.binding) return;
    forget_cached_password(drive.binding->driveId);
    delete_binding_file(drive.binding->driveId);
}

Result<TaskMessage> remove_protection(const DriveEntry& drive, const DrivePassword& password, ProgressText& progress) {
    const ForgetOwnerPasswordVerdictOnExit forget_verdict{drive};
    set_progress_text(progress, "Removing protection\u2026");
    OpalDevice device = TRY(open_listed_drive(drive));
    bool full_reset = false;
    {
        auto session = open_admin1_session(device, password);
        if (!session) return fail(reject_not_authorized(std::move(session.error())));
        if (auto off = disable_global_range_locking(*session); !off)
            return fail(reject_not_authorized(std::move(off.error())));
        full_reset = revert_locking_sp(*session);
    }
    if (full_reset) {
        if (auto reset = reset_sid_to_msid(device, password); !reset)
            return fail(reject_not_authorized(std::move(reset.error())));
    } else {
        // The drive keeps its shadow MBR table, and with it the binding copy
        // that every scan would adopt again: the drive would be listed as
        // protected although it never locks. An empty block removes it.
        (void)write_binding_block(device, password, {});
    }
    forget_drive(drive);
    rescan_disk(*device.disk);
    const char* text = full_reset
        ? "Protection removed. The drive is back in its factory state; your data is untouched."
        : "Locking is turned off and your data is untouched. The drive did not allow a full factory reset without "
          "erasing, so it stays owned (it will never lock by itself).";
    return finished("Protection removed.", message("Protection removed", text), true);
}

Result<TaskMessage> erase(const DriveEntry& drive, const DrivePassword& password, ProgressText& progress) {
    const ForgetOwnerPasswordVerdictOnExit forget_verdict{drive};
    if (drive.system_drive) return fail("Windows is running from this drive \u2014 it can't be erased from here.");
    set_progress_text(progress, "Erasing the drive\u2026");
    // Confirm the drive before taking its volumes away: with changed drive
    // numbers another disk's volumes would be dismounted.
    OpalDevice device = TRY(open_listed_drive(drive));
    {
        LockedVolumes volumes = lock_and_dismount_volumes(drive.number);
        if (auto reverted = revert_admin_sp(device, UID_AUTHORITY_SID, password.bytes()); !reverted)
            return fail(reject_not_authorized(std::move(reverted.error())));
    }
    forget_drive(drive);
    rescan_disk(*device.disk);
    return finished("Drive erased.",
                    message("Drive erased", "All data was destroyed and the drive is back in its factory state. "
                                            "Windows will ask to initialize it before use."),
                    true);
}

Result<TaskMessage> remove_preboot(const DriveEntry& drive, const DrivePassword& password) {
    OpalDevice device = TRY(open_listed_drive(drive));
    if (auto off = set_mbr_control(device, password, false); !off)
        return fail(reject_not_authorized(std::move(off.error())));
    return finished("Pre-boot removed.",
                    message("Pre-boot removed", "Pre-boot is off. While locking is on, the drive is locked at "
                                                "power-on: start the computer from the Kelvaret boot USB stick to "
                                                "unlock it."),
                    true);
}

}  // namespace

namespace {

Result<TaskMessage> run_operation(const DriveEntry& drive, const DriveOperation& op, ObtainedPassword& obtained,
                                  ProgressText& progress) {
    DrivePassword& password = obtained.password;
    if (obtained.typed && proves_typed_key_first(op.kind)) TRY(verify_typed_key(drive, password));
    switch (op.kind) {
        case DriveOperation::Lock:
            TRY(lock_drive(drive, password, progress));
            return finished(fmt::format("{} locked.", format_drive_display_name(drive)), std::nullopt, true);
        case DriveOperation::AddKey:
            return finished("Plug in the new key.",
                            DialogState{DialogState::PlugInNewKey{clone_drive_entry(drive), std::move(password)}}, false);
        case DriveOperation::RemoveKey: return remove_key(drive, op.key_index, password);
        case DriveOperation::RenameKey: return rename_key(drive, op.key_index, op.new_name, password);
        case DriveOperation::SaveToDrive: return save_to_drive(drive, password);
        case DriveOperation::TurnLockingOn: return turn_locking_on(drive, password);
        case DriveOperation::RemoveProtection: return remove_protection(drive, password, progress);
        case DriveOperation::Erase: return erase(drive, password, progress);
        case DriveOperation::InstallPreboot: return install_preboot(drive, password, progress);
        case DriveOperation::RemovePreboot: return remove_preboot(drive, password);
        case DriveOperation::ShowRecoveryKey: {
            DialogState::SaveRecoveryKey dialog;
            dialog.drive_name = format_drive_display_name(drive);
            dialog.recovery_key = format_recovery_key(password);
            return finished("Recovery key shown.", DialogState{std::move(dialog)}, false);
        }
    }
    return fail("Internal error.");
}

}  // namespace

Result<TaskMessage> perform_drive_operation(DriveOperationRequest request, ProgressText& progress) {
    ObtainedPassword obtained = TRY(obtain_password(request, progress));
    auto result = run_operation(request.drive, request.operation, obtained, progress);
    if (!result && obtained.typed) return fail(reject_typed_recovery_key(std::move(result.error())));
    return result;
}

}  // namespace kv
