// Starting tasks from the window thread.
#pragma once

#include <string>

#include "tasks/runner.hpp"

namespace kv {

void start_drive_refresh(TaskHost& host, std::string_view first_text);
void start_setup(TaskHost& host, const DriveEntry& drive, std::string key_name, SecretString pin);
void start_unlock(TaskHost& host, const DriveEntry& drive, PasswordSource source);
void start_link_key(TaskHost& host, const DriveEntry& drive, DrivePassword password, std::string key_name,
                    SecretString pin);
void start_import_binding(TaskHost& host, const DriveEntry& drive, Binding binding, SecretString pin);
void start_drive_operation(TaskHost& host, const DriveEntry& drive, PasswordSource source, DriveOperation operation);
void start_psid_erase(TaskHost& host, const DriveEntry& drive, SecretString psid, std::string display_name);
void start_power_settings(TaskHost& host);
void start_lock_all(TaskHost& host);
void start_key_check(TaskHost& host);

// Starts a key-confirmed operation at once when the drive's password is
// cached, otherwise opens the "Confirm with your key" dialog.
void request_drive_operation(TaskHost& host, DriveEntry drive, DriveOperation operation);
// Opens "Confirm with your key" for the operation, with the PIN field focused.
void open_confirm_with_key(TaskHost& host, DriveEntry drive, DriveOperation operation);

}  // namespace kv
