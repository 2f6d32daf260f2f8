// The App: the one record of window state, touched only on the window thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "disk/drive_list.hpp"
#include "platform/platform.hpp"
#include "store/bindings_folder.hpp"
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

// The task starters the window calls; tests put fakes in their place.
struct TaskStarters {
    std::function<void(TaskHost&, std::string_view first_text)> drive_refresh;
    std::function<void(TaskHost&, const DriveEntry&, std::string key_name, SecretString pin)> setup;
    std::function<void(TaskHost&, const DriveEntry&, PasswordSource)> unlock;
    std::function<void(TaskHost&, const DriveEntry&, DrivePassword, std::string key_name, SecretString pin)> link_key;
    std::function<void(TaskHost&, const DriveEntry&, Binding, SecretString pin)> import_binding;
    std::function<void(TaskHost&, const DriveEntry&, PasswordSource, DriveOperation)> drive_operation;
    std::function<void(TaskHost&, const DriveEntry&, SecretString psid, std::string display_name)> psid_erase;
    std::function<void(TaskHost&)> power_settings;
    std::function<void(TaskHost&)> lock_all;
    std::function<void(TaskHost&)> key_check;
    std::function<void(TaskHost&, DriveEntry, DriveOperation)> request_drive_operation;
};
TaskStarters real_task_starters();

// The native file dialogs (modal, on the window thread); tests answer them.
struct FileDialogs {
    std::function<std::optional<std::filesystem::path>(const std::u16string& suggested_name,
                                                       const platform::FileFilter& filter)>
        save;
    std::function<std::optional<std::filesystem::path>(const platform::FileFilter& filter)> open;
    std::function<std::optional<std::filesystem::path>(const std::u16string& title)> pick_folder;
};
FileDialogs native_file_dialogs();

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
    // A task's or an export's status text is on the status line: the next
    // drive list leaves it there instead of the drive count.
    bool keep_status_line = false;

    TaskStarters starters = real_task_starters();
    FileDialogs file_dialogs = native_file_dialogs();
    // What the bindings folder has to tell the user, once each.
    std::function<std::optional<BindingsFolderNotice>()> take_folder_notice = take_bindings_folder_notice;
};

inline constexpr const char* WINDOW_TITLE = "Kelvaret \u2014 Opal drives + FIDO2";
inline constexpr const char* APPLICATION_NAME = "Kelvaret";
inline constexpr const char* READING_DRIVES_TEXT = "Reading drives\u2026";
inline constexpr const char* BINDINGS_FOLDER_MOVED_TITLE = "Bindings folder moved aside";
inline constexpr const char* BINDINGS_FOLDER_NOT_USED_TITLE = "Bindings folder not used";

inline constexpr std::chrono::milliseconds BUSY_REPAINT_INTERVAL{100};
inline constexpr std::chrono::milliseconds IDLE_REPAINT_INTERVAL{1000};
inline constexpr std::chrono::milliseconds AUTO_REFRESH_INTERVAL{5000};

// ---- creation ---------------------------------------------------------------

// The fonts folder: Fonts in the system's Windows folder, or C:\Windows\Fonts.
std::filesystem::path windows_fonts_folder();
// Loads the three Windows fonts over the toolkit's faces and installs them,
// applies the theme.
void install_window_look();
// The application creator: the look, the App, and the first refresh.
// `repaint` wakes the frame loop from any thread.
std::unique_ptr<App> create_app(RepaintHandle repaint, TaskStarters starters = real_task_starters(),
                                FileDialogs file_dialogs = native_file_dialogs());

// The 64 × 64 RGBA window icon.
std::vector<std::uint8_t> draw_window_icon();

// ---- the per-frame update ---------------------------------------------------

// "{number}|{display name}|{serial}"
std::string make_drive_key(const DriveEntry& drive);
// The first listed drive whose key is the selection, or nullptr.
const DriveEntry* find_selected_drive(const App& app);

void update_frame(App& app);
void drain_task_messages(App& app);
// Opens the bindings folder's next notice as a message, once the first drive
// list is in and no dialog is open.
void show_bindings_folder_notice(App& app);
void apply_drive_list(App& app, std::vector<DriveEntry> drives);
void schedule_refresh(App& app);
// No dialog open and no task running.
bool is_interactive(const App& app);
void dispatch_ui_action(App& app, const UiAction& action);
// Advances `position` past the entries that do not qualify and returns a copy
// of the next locked drive with linked keys whose key is newly seen.
std::optional<DriveEntry> next_unlock_prompt_candidate(const std::vector<DriveEntry>& drives, std::size_t& position,
                                                       const std::unordered_set<std::string>& newly_seen);
void open_unlock_prompt(App& app, DriveEntry drive);
// The four panels with their contents.
void show_panels(App& app, bool interactive, std::optional<UiAction>& action);

// ---- the UI-thread file operations ------------------------------------------

void export_binding_to_file(App& app, const DriveEntry& drive);
void import_binding_from_file(App& app, DriveEntry drive);
void create_boot_usb(App& app);

// ---- the busy overlay -------------------------------------------------------

void show_busy_overlay(const App& app);
void show_busy_card(bool touch, std::string_view text);
// True when the text asks for a touch of the key ("Touch", case-sensitive).
bool is_touch_text(std::string_view text);
// The text without its leading 👆 and surrounding white space.
std::string overlay_display_text(std::string_view text);
// The pulse at time t: radius and alpha.
struct Pulse {
    float radius;
    int alpha;
};
Pulse pulse_at(float t);
// The moving segment of the progress bar over [left, right] at time t; the
// segment is empty when end <= start.
struct Segment {
    float start, end;
};
Segment progress_segment(float left, float right, float t);

}  // namespace kv
