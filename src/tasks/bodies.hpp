// The task bodies started by the window, each run on its own worker.
#pragma once

#include <string>

#include "binding/binding.hpp"
#include "binding/recovery.hpp"
#include "disk/drive_list.hpp"
#include "tasks/records.hpp"
#include "util/error.hpp"
#include "util/secret.hpp"

namespace kv {

Result<TaskMessage> run_drive_refresh(ProgressText& progress);
Result<TaskMessage> run_setup(const DriveEntry& drive, const std::string& key_name, SecretString pin,
                              const std::string& display_name, ProgressText& progress);
Result<TaskMessage> run_unlock(const DriveEntry& drive, PasswordSource source, const std::string& display_name,
                               ProgressText& progress);
Status lock_drive(const DriveEntry& drive, const DrivePassword& password, ProgressText& progress);
Result<TaskMessage> run_lock_all(ProgressText& progress);
Result<const Binding*> require_binding_with_keys(const DriveEntry& drive);

Result<TaskMessage> run_link_key(const DriveEntry& drive, DrivePassword password, const std::string& key_name,
                                 SecretString pin, ProgressText& progress);
Result<TaskMessage> run_import_binding(const DriveEntry& drive, const Binding& binding, SecretString pin,
                                       ProgressText& progress);
Result<TaskMessage> perform_drive_operation(DriveOperationRequest request, ProgressText& progress);
Result<TaskMessage> run_psid_erase(const DriveEntry& drive, SecretString psid, const std::string& display_name,
                                   ProgressText& progress);
Result<TaskMessage> run_key_details(ProgressText& progress);
Result<TaskMessage> install_preboot(const DriveEntry& drive, const DrivePassword& password, ProgressText& progress);

// The cause of REJECTED_PASSWORD_MESSAGE, found by type where the caller
// knows better where the password came from.
class RejectedPasswordError final : public ErrorCause {
public:
    std::string message() const override;
};

// A NOT_AUTHORIZED refusal anywhere in the chain becomes the rejected-password
// message; every other error passes unchanged.
ErrorChain reject_not_authorized(ErrorChain error);
// For a password typed as the recovery key: the rejected-password message
// becomes REJECTED_RECOVERY_KEY_MESSAGE; every other error passes unchanged.
ErrorChain reject_typed_recovery_key(ErrorChain error);

}  // namespace kv
