#include <fmt/format.h>

#include "binding/wrap.hpp"
#include "opal/mod.hpp"
#include "platform/platform.hpp"
#include "store/password_cache.hpp"
#include "tasks/bodies.hpp"
#include "tasks/runner.hpp"

namespace kv {

namespace {
constexpr std::chrono::milliseconds UNLOCK_SETTLE_DELAY{800};
constexpr const char* RECOVERY_KEY_LENGTH_TEXT = "A recovery key has 32 characters (8 groups of 4).";
}  // namespace

std::string RejectedPasswordError::message() const { return REJECTED_PASSWORD_MESSAGE; }

ErrorChain reject_not_authorized(ErrorChain error) {
    if (is_not_authorized(error)) return ErrorChain::make<RejectedPasswordError>();
    return error;
}

ErrorChain reject_typed_recovery_key(ErrorChain error) {
    if (error.find<RejectedPasswordError>()) return ErrorChain::text(REJECTED_RECOVERY_KEY_MESSAGE);
    return error;
}

Result<TaskMessage> run_unlock(const DriveEntry& drive, PasswordSource source, const std::string& display_name,
                               ProgressText& progress) {
    if (!drive.binding || drive.binding->keys.empty()) return fail(NO_KEYS_TEXT);

    DrivePassword password;
    std::string label;
    const bool typed = source.kind == PasswordSource::FromRecoveryKey;
    if (typed) {
        auto parsed = parse_recovery_key(source.text.view());
        source.text.wipe();
        if (!parsed) return fail(RECOVERY_KEY_LENGTH_TEXT);
        password = std::move(*parsed);
        label = "recovery key";
    } else {
        auto opened = open_binding_with_key(*drive.binding, source.text, progress);
        source.text.wipe();
        if (!opened) return fail(std::move(opened.error()));
        password = std::move(opened->password);
        label = std::move(opened->key_name);
    }

    set_progress_text(progress, "Unlocking the drive\u2026");
    OpalDevice device = TRY(open_listed_drive(drive));
    if (auto unlocked = unlock_global_range(device, password); !unlocked) {
        ErrorChain rejected = reject_not_authorized(std::move(unlocked.error()));
        return fail(typed ? reject_typed_recovery_key(std::move(rejected)) : std::move(rejected));
    }
    remember_password(drive.binding->driveId, password);

    set_progress_text(progress, "Waiting for Windows to see the drive\u2026");
    rescan_disk(*device.disk);
    platform::sleep_for(UNLOCK_SETTLE_DELAY);
    return TaskMessage{TaskMessage::Finished{fmt::format("{} unlocked ({}).", display_name, label), std::nullopt, true}};
}

}  // namespace kv
