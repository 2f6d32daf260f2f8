#include <fmt/format.h>

#include "opal/mod.hpp"
#include "store/password_cache.hpp"
#include "tasks/bodies.hpp"
#include "tasks/runner.hpp"

namespace kv {

Result<const Binding*> require_binding_with_keys(const DriveEntry& drive) {
    if (!drive.binding || drive.binding->keys.empty()) return fail(NO_KEYS_TEXT);
    return &*drive.binding;
}

Status lock_drive(const DriveEntry& drive, const DrivePassword& password, ProgressText& progress) {
    if (drive.system_drive)
        return fail("Windows is running from this drive \u2014 it can't be locked now. It locks itself at power-off.");
    set_progress_text(progress, "Closing open files and dismounting\u2026");
    OpalDevice device = TRY(open_listed_drive(drive));
    Status locked;
    {
        // Windows must not touch the volumes while the drive locks.
        LockedVolumes volumes = lock_and_dismount_volumes(drive.number);
        set_progress_text(progress, "Locking the drive\u2026");
        locked = lock_global_range(device, password);
    }
    if (!locked) return fail(reject_not_authorized(std::move(locked.error())));
    Level0Discovery after = TRY(run_level0_discovery(*device.disk));
    if (!after.locked)
        return fail(
            "The drive accepted the lock command but still reports itself unlocked.\n\nRead/write locking may be "
            "disabled for the whole-drive range. Unplug the drive and plug it in again: if it is still unlocked, use "
            "\"Turn locking on\" (Remove protection, then set up again).");
    if (drive.binding) forget_cached_password(drive.binding->driveId);
    rescan_disk(*device.disk);
    return {};
}

Result<TaskMessage> run_lock_all(ProgressText& progress) {
    int locked = 0;
    for (const auto& drive : scan_drives()) {
        if (drive.state.kind != DriveState::Unlocked || drive.system_drive || !drive.binding) continue;
        auto password = get_cached_password(drive.binding->driveId);
        if (!password) continue;
        TRY(lock_drive(drive, *password, progress));
        ++locked;
    }
    std::string status = locked > 0 ? fmt::format("{} drive(s) locked.", locked)
                                    : "No unlocked drives to lock (drives unlocked before Kelvaret started need "
                                      "Lock with the key).";
    return TaskMessage{TaskMessage::Finished{std::move(status), std::nullopt, true}};
}

}  // namespace kv
