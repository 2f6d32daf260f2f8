#include <fmt/format.h>

#include "opal/mod.hpp"
#include "store/bindings_folder.hpp"
#include "store/password_cache.hpp"
#include "tasks/bodies.hpp"
#include "util/text.hpp"

namespace kv {

namespace {
// The PSID as printed, without the blanks and dashes it was typed with.
SecretBytes psid_credential(const SecretString& typed) {
    SecretBytes out;
    std::string_view text = typed.view();
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t start = pos;
        char32_t cp = next_code_point(text, pos);
        if (cp == U'-' || is_unicode_white_space(cp)) continue;
        out.append(text.substr(start, pos - start));
    }
    return out;
}
}  // namespace

Result<TaskMessage> run_psid_erase(const DriveEntry& drive, SecretString psid, const std::string& display_name,
                                   ProgressText& progress) {
    const ForgetOwnerPasswordVerdictOnExit forget_verdict{drive};
    if (drive.system_drive) return fail("Windows is running from this drive \u2014 it can't be erased from here.");
    set_progress_text(progress, "Erasing the drive (PSID revert)\u2026");
    // The drive is confirmed before its volumes are taken away, so that a
    // changed drive numbering cannot dismount another disk's volumes.
    OpalDevice device = TRY(open_listed_drive(drive));
    {
        LockedVolumes volumes = lock_and_dismount_volumes(drive.number);
        SecretBytes credential = psid_credential(psid);
        psid.wipe();
        if (auto reverted = revert_admin_sp(device, UID_AUTHORITY_PSID, credential.bytes()); !reverted) {
            // A refused sign-in is bare; a failed Revert carries "PSID revert".
            if (is_not_authorized(reverted.error()) && reverted.error().contexts().empty())
                return fail("Wrong PSID. Check the 32 characters on the drive label.");
            return fail(std::move(reverted.error()));
        }
    }
    if (drive.binding) {
        forget_cached_password(drive.binding->driveId);
        delete_binding_file(drive.binding->driveId);
    }
    rescan_disk(*device.disk);
    return TaskMessage{TaskMessage::Finished{
        fmt::format("{} erased.", display_name),
        DialogState{DialogState::Message{"Drive erased",
                                         "The drive is back in its factory state. Windows will ask to initialize it "
                                         "before use; after that you can set up Kelvaret.",
                                         false}},
        true}};
}

}  // namespace kv
