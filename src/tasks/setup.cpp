#include <fmt/format.h>

#include "key/security_key.hpp"
#include "opal/mod.hpp"
#include "store/bindings_folder.hpp"
#include "store/password_cache.hpp"
#include "tasks/bodies.hpp"
#include "tasks/runner.hpp"

namespace kv {

namespace {

constexpr const char* STEP1 = "Step 1 of 4: checking the drive";
constexpr const char* STEP2 = "Step 2 of 4: linking the security key";
constexpr const char* STEP3 = "Step 3 of 4: taking ownership \u2014 the drive was not changed, or only its owner password was";
// Once the owner password is the new one, the binding file is the only copy
// of it (the recovery key has not been shown yet), so it must stay. Neither
// "Turn locking on" nor "Remove protection" can work before Admin1 has the
// password, but the key still shows the recovery key and the owner can erase.
constexpr const char* STEP3_KEPT =
    "Step 3 of 4: taking ownership \u2014 the drive's owner password is already the recovery key, so the binding "
    "file was kept: \"Show recovery key\" shows it, and \"Erase drive\" returns the drive to its factory state";
constexpr const char* STEP4 =
    "Step 4 of 4: turning on locking \u2014 the drive is owned by Kelvaret now; press \"Turn locking on\" to retry";

// Takes ownership in one SID session; `owner_changed` tells whether the SID
// password was already set when a later step failed.
Status take_ownership_steps(OpalDevice& device, const DrivePassword& password, SecretBytes& msid,
                            bool& owner_changed) {
    msid = TRY_CONTEXT("Reading the factory password (MSID)", read_msid(device));
    SessionCredentials sid{UID_AUTHORITY_SID, msid};
    auto session = start_session(*device.disk, device.comid, UID_ADMIN_SP, &sid, DEFAULT_RECEIVE_SIZE);
    if (!session) {
        if (is_not_authorized(session.error())) return fail(ALREADY_OWNED_MESSAGE);
        return fail(std::move(session.error()).add_context("Signing in as the drive owner (SID)"));
    }
    if (auto set = set_pin_column(*session, UID_C_PIN_SID, password.bytes()); !set) {
        close_session(*session);
        return fail(std::move(set.error()).add_context("Setting the drive owner password"));
    }
    owner_changed = true;
    auto activated = activate_locking_sp(*session);
    close_session(*session);
    return activated;
}

}  // namespace

Result<TaskMessage> run_setup(const DriveEntry& drive, const std::string& key_name, SecretString pin,
                              const std::string& display_name, ProgressText& progress) {
    const ForgetOwnerPasswordVerdictOnExit forget_verdict{drive};  // any step may have changed the owner
    OpalDevice device = TRY(open_listed_drive(drive));
    if (device.discovery.locking_enabled) return fail("Locking is already enabled on this drive.");

    set_progress_text(progress, "Checking the drive\u2026");
    bool factory = TRY_CONTEXT(STEP1, check_sid_equals_msid(device));
    if (!factory) return fail(ALREADY_OWNED_MESSAGE);
    DrivePassword password = TRY(generate_recovery_key());
    Binding binding;
    binding.format = BINDING_FORMAT;
    binding.driveId = TRY(generate_drive_id());
    binding.model = display_name;
    binding.serial = drive.serial;
    binding.size = drive.size;
    binding.created = format_local_now();
    binding.rpId = RELYING_PARTY_ID;

    KeyEntry first = TRY_CONTEXT(STEP2, link_security_key(binding.driveId, key_name, pin, password, progress));
    pin.wipe();
    binding.keys.push_back(std::move(first));
    TRY(save_binding_file(binding));

    set_progress_text(progress, "Taking ownership of the drive\u2026");
    SecretBytes msid;
    bool owner_changed = false;
    Status owned = take_ownership_steps(device, password, msid, owner_changed);
    if (owned) owned = fix_admin1_password(device, password, msid);
    msid.wipe();
    if (!owned) {
        if (owner_changed) return fail(std::move(owned.error()).add_context(STEP3_KEPT));
        delete_binding_file(binding.driveId);
        return fail(std::move(owned.error()).add_context(STEP3));
    }

    set_progress_text(progress, "Turning on locking\u2026");
    TRY_CONTEXT(STEP4, enable_global_range_locking(device, password));

    set_progress_text(progress, "Saving the binding on the drive\u2026");
    std::optional<std::string> warning = TRY(save_binding_everywhere(device, binding, password));
    remember_password(binding.driveId, password);

    DialogState::SaveRecoveryKey dialog;
    dialog.drive_name = display_name;
    dialog.recovery_key = format_recovery_key(password);
    if (warning) dialog.note = "\u26A0 " + *warning;
    return TaskMessage{TaskMessage::Finished{fmt::format("{}: Kelvaret is set up.", display_name),
                                             DialogState{std::move(dialog)}, true}};
}

}  // namespace kv
