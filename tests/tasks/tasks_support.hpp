// Shared steps of the task tests on the emulated computer.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/emulated_computer.hpp"

#include "disk/inventory.hpp"
#include "store/password_cache.hpp"
#include "tasks/bodies.hpp"
#include "tasks/runner.hpp"

namespace kv::test {

inline constexpr const char* DRIVE_NAME = "ATA Example SSD 870";

// Sets up a factory drive with the plugged key ("Office key"); returns the
// drive password (the recovery key without dashes).
inline std::string set_up_drive(EmulatedComputer& pc, std::uint32_t disk) {
    ProgressText progress;
    DriveEntry entry = pc.listed(disk);
    auto r = run_setup(entry, "Office key", SecretString::from(TEST_PIN), format_drive_display_name(entry), progress);
    const auto& f = finished(r);
    if (!f.next_dialog) return "";
    std::string key(std::get<DialogState::SaveRecoveryKey>(f.next_dialog->value).recovery_key.view());
    std::erase(key, '-');
    return key;
}

inline std::string read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The names of the keys in the entry's binding, in order.
inline std::vector<std::string> key_names(const DriveEntry& entry) {
    std::vector<std::string> names;
    if (entry.binding)
        for (const auto& k : entry.binding->keys) names.push_back(k.name);
    return names;
}

inline Result<TaskMessage> operate(const DriveEntry& drive, DriveOperation operation, PasswordSource source = {}) {
    ProgressText progress;
    return perform_drive_operation({std::move(source), drive, std::move(operation)}, progress);
}

inline PasswordSource with_key(std::string pin = TEST_PIN) {
    return {PasswordSource::FromSecurityKey, SecretString::from(pin)};
}
inline PasswordSource with_recovery_key(const std::string& typed) {
    return {PasswordSource::FromRecoveryKey, SecretString::from(typed)};
}
inline PasswordSource from_cache() { return {PasswordSource::FromCache, {}}; }

inline bool is_cached(const DriveEntry& entry) {
    return entry.binding && get_cached_password(entry.binding->driveId).has_value();
}

inline const DialogState::Message& message_of(const TaskMessage::Finished& f) {
    static const DialogState::Message none{"<no message>", "", true};
    if (!f.next_dialog) return none;
    const auto* m = std::get_if<DialogState::Message>(&f.next_dialog->value);
    return m ? *m : none;
}

// A well-formed recovery key that is not the drive's.
inline std::string other_recovery_key(std::string key) {
    key[0] = key[0] == 'A' ? 'B' : 'A';
    return key;
}

}  // namespace kv::test
