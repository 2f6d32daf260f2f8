// The App: the one record of window state, touched only on the window thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "disk/drive_list.hpp"
#include "platform/platform.hpp"
#include "tasks/runner.hpp"

namespace kv {

// What a button of the top bar or of the drive page asks for.
struct UiAction {
    enum Kind {
        SetUp, Unlock, UseRecoveryKey, LockNow, LockAll, AddKey, RenameKey, RemoveKey, ExportBinding,
        ImportBinding, SaveCopyToDrive, TurnLockingOn, RemoveProtection, EraseDrive, PsidReset, CheckKey,
        Refresh, CreateBootUsb, InstallPreboot, RemovePreboot, ShowRecoveryKey, UseHibernation,
    } kind = Refresh;
    std::size_t key_index = 0;  // RenameKey, RemoveKey
    friend bool operator==(const UiAction&, const UiAction&) = default;
};

// The task fields (channel, progress, repaint handle, busy, dialog, focus)
// come from TaskHost, so the task starters take the App as it is.
struct App : TaskHost {
    std::vector<DriveEntry> drives;
    std::string status_line = "Reading drives\u2026";
    std::optional<std::string> selected_drive_key;
    platform::Clock::time_point last_scan{};
    std::unordered_set<std::string> prompted_drive_keys;
    std::unordered_set<std::string> seen_drive_keys;
    bool first_scan_pending = true;
};

// "{number}|{display name}|{serial}"
std::string make_drive_key(const DriveEntry& drive);
// The first listed drive whose key is the selection, or nullptr.
const DriveEntry* find_selected_drive(const App& app);

}  // namespace kv
