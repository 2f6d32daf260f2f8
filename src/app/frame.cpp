// The per-frame update: task results in, the refresh schedule, the panels,
// the action of the frame, the dialog machine and the busy overlay.
#include <imgui.h>

#include <algorithm>
#include <utility>

#include "app/app.hpp"
#include "app/dialogs.hpp"
#include "app/held_input.hpp"
#include "app/repaint.hpp"
#include "app/screens.hpp"
#include "bootimg/boot_loader.hpp"
#include "store/bindings_folder.hpp"
#include "theme/scale.hpp"
#include "theme/theme.hpp"
#include "theme/widgets.hpp"
#include "util/text.hpp"

namespace kv {

namespace {

bool dialog_closed(const DialogState& dialog) { return std::holds_alternative<DialogState::Closed>(dialog.value); }

void start_silent_refresh(App& app) {
    app.last_scan = platform::now();
    app.starters.drive_refresh(app, "");
}

bool has_linked_keys(const DriveEntry& drive) { return drive.binding && !drive.binding->keys.empty(); }

bool counts_as_opal(const DriveEntry& drive) {
    return drive.discovery && drive.discovery->base_comid != 0 && drive.discovery->locking_supported;
}

}  // namespace

bool is_interactive(const App& app) { return dialog_closed(app.dialog) && !app.busy; }

void drain_task_messages(App& app) {
    while (auto message = app.task_receiver.try_receive()) {
        app.busy = false;
        app.progress.set("");
        if (auto* drives = std::get_if<TaskMessage::Drives>(&message->value)) {
            apply_drive_list(app, std::move(drives->drives));
        } else if (auto* finished = std::get_if<TaskMessage::Finished>(&message->value)) {
            app.status_line = std::move(finished->status_text);
            app.keep_status_line = true;
            if (finished->next_dialog) {
                app.dialog = std::move(*finished->next_dialog);
                app.focus_dialog_field = true;
            }
            if (finished->rescan) start_silent_refresh(app);
        } else if (auto* failed = std::get_if<TaskMessage::Failed>(&message->value)) {
            app.status_line = "Error.";
            app.keep_status_line = true;
            app.dialog = DialogState{DialogState::Message{"Something went wrong", std::move(failed->text), true}};
            start_silent_refresh(app);
        }
    }
    show_bindings_folder_notice(app);
}

void show_bindings_folder_notice(App& app) {
    // After the first drive list, and never over another dialog: an unlock
    // prompt at start comes first, and nothing the user is doing is lost.
    if (app.first_scan_pending || !dialog_closed(app.dialog) || !app.take_folder_notice) return;
    auto notice = app.take_folder_notice();
    if (!notice) return;
    const bool moved = notice->kind == BindingsFolderNotice::MovedAside;
    app.dialog = DialogState{DialogState::Message{moved ? BINDINGS_FOLDER_MOVED_TITLE : BINDINGS_FOLDER_NOT_USED_TITLE,
                                                  std::move(notice->text), !moved}};
}

std::optional<DriveEntry> next_unlock_prompt_candidate(const std::vector<DriveEntry>& drives, std::size_t& position,
                                                       const std::unordered_set<std::string>& newly_seen) {
    while (position < drives.size()) {
        const DriveEntry& drive = drives[position++];
        if (drive.state.kind == DriveState::Locked && has_linked_keys(drive) &&
            newly_seen.contains(make_drive_key(drive)))
            return clone_drive_entry(drive);
    }
    return std::nullopt;
}

void apply_drive_list(App& app, std::vector<DriveEntry> drives) {
    app.drives = std::move(drives);

    if (!find_selected_drive(app)) {
        app.selected_drive_key.reset();
        auto pick = [&](auto predicate) -> bool {
            auto it = std::find_if(app.drives.begin(), app.drives.end(), predicate);
            if (it == app.drives.end()) return false;
            app.selected_drive_key = make_drive_key(*it);
            return true;
        };
        pick(has_linked_keys) || pick([](const DriveEntry& d) { return d.state.kind != DriveState::SystemDisk; }) ||
            pick([](const DriveEntry&) { return true; });
    }

    if (app.keep_status_line) {
        app.keep_status_line = false;
    } else {
        auto with_opal = std::count_if(app.drives.begin(), app.drives.end(), counts_as_opal);
        app.status_line = std::to_string(app.drives.size()) + " drive(s), " + std::to_string(with_opal) +
                          " with Opal  \u00b7  backups of bindings: " + file_path_text(get_bindings_folder());
    }

    std::unordered_set<std::string> current;
    for (const auto& drive : app.drives) current.insert(make_drive_key(drive));
    std::unordered_set<std::string> newly_seen;
    for (const auto& key : current)
        if (!app.seen_drive_keys.contains(key)) newly_seen.insert(key);
    app.seen_drive_keys = current;

    std::vector<DriveEntry> candidates;
    std::size_t position = 0;
    while (auto candidate = next_unlock_prompt_candidate(app.drives, position, newly_seen))
        candidates.push_back(std::move(*candidate));

    std::erase_if(app.prompted_drive_keys, [&](const std::string& key) { return !current.contains(key); });

    if (dialog_closed(app.dialog)) {
        for (auto& candidate : candidates) {
            std::string key = make_drive_key(candidate);
            if (app.prompted_drive_keys.contains(key)) continue;
            app.prompted_drive_keys.insert(key);
            app.selected_drive_key = key;
            open_unlock_prompt(app, std::move(candidate));
            break;
        }
    }
    app.first_scan_pending = false;
}

void open_unlock_prompt(App& app, DriveEntry drive) {
    DialogState::EnterPin pin;
    pin.title = "Unlock drive";
    pin.text = "Plug in your security key and enter its PIN to unlock " + format_drive_display_name(drive) + ".";
    pin.purpose.kind = PinPurpose::UnlockDrive;
    pin.drive = std::move(drive);
    app.dialog = DialogState{std::move(pin)};
    app.focus_dialog_field = true;
}

namespace {

bool silent_refresh_due(const App& app, platform::Clock::time_point now) {
    return dialog_closed(app.dialog) && now >= app.last_scan && now - app.last_scan >= AUTO_REFRESH_INTERVAL;
}

// Input that arrives this close to the next silent refresh is held too: the
// frame it would reach may be the one that starts the refresh.
constexpr std::chrono::milliseconds REFRESH_HOLD_LEAD{100};

}  // namespace

void schedule_refresh(App& app) {
    if (app.busy) {
        request_repaint(BUSY_REPAINT_INTERVAL);
        return;
    }
    if (silent_refresh_due(app, platform::now())) start_silent_refresh(app);
    request_repaint(IDLE_REPAINT_INTERVAL);
}

bool input_waits_for_refresh(const App& app) {
    if (app.busy) return app.progress.get().empty();
    return silent_refresh_due(app, platform::now() + REFRESH_HOLD_LEAD);
}

void dispatch_ui_action(App& app, const UiAction& action) {
    switch (action.kind) {
        case UiAction::CheckKey: app.starters.key_check(app); return;
        case UiAction::Refresh:
            app.keep_status_line = false;
            app.last_scan = platform::now();
            app.starters.drive_refresh(app, READING_DRIVES_TEXT);
            return;
        case UiAction::LockAll: app.starters.lock_all(app); return;
        default: break;
    }
    const DriveEntry* selected = find_selected_drive(app);
    if (!selected) return;
    DriveEntry drive = clone_drive_entry(*selected);
    auto operation = [&](DriveOperation::Kind kind) {
        app.starters.request_drive_operation(app, std::move(drive), DriveOperation{kind});
    };
    switch (action.kind) {
        case UiAction::SetUp: app.dialog = DialogState{DialogState::ConfirmSetup{std::move(drive)}}; break;
        case UiAction::Unlock: open_unlock_prompt(app, std::move(drive)); break;
        case UiAction::UseRecoveryKey:
            app.dialog = DialogState{DialogState::EnterRecoveryKey{std::move(drive), {}, std::nullopt}};
            app.focus_dialog_field = true;
            break;
        case UiAction::LockNow: operation(DriveOperation::Lock); break;
        case UiAction::AddKey: operation(DriveOperation::AddKey); break;
        case UiAction::RenameKey: {
            DialogState::NameKey name_key;
            name_key.mode = NameKeyMode::Rename;
            name_key.key_index = action.key_index;
            if (drive.binding && action.key_index < drive.binding->keys.size())
                name_key.name = drive.binding->keys[action.key_index].name;
            name_key.drive = std::move(drive);
            app.dialog = DialogState{std::move(name_key)};
            app.focus_dialog_field = true;
            break;
        }
        case UiAction::RemoveKey:
            app.dialog = DialogState{DialogState::ConfirmRemoveKey{std::move(drive), action.key_index}};
            break;
        case UiAction::ExportBinding: export_binding_to_file(app, drive); break;
        case UiAction::ImportBinding: import_binding_from_file(app, std::move(drive)); break;
        case UiAction::SaveCopyToDrive: operation(DriveOperation::SaveToDrive); break;
        case UiAction::TurnLockingOn: operation(DriveOperation::TurnLockingOn); break;
        case UiAction::RemoveProtection:
            app.dialog = DialogState{DialogState::ConfirmRemoveProtection{std::move(drive)}};
            break;
        case UiAction::EraseDrive:
        case UiAction::PsidReset: {
            DialogState::ConfirmErase erase;
            erase.drive = std::move(drive);
            erase.use_psid = action.kind == UiAction::PsidReset;
            // The PSID field takes what is typed at once, as the name and PIN fields do.
            if (erase.use_psid) app.focus_dialog_field = true;
            app.dialog = DialogState{std::move(erase)};
            break;
        }
        case UiAction::CreateBootUsb: create_boot_usb(app); break;
        case UiAction::InstallPreboot: operation(DriveOperation::InstallPreboot); break;
        case UiAction::RemovePreboot: operation(DriveOperation::RemovePreboot); break;
        case UiAction::ShowRecoveryKey: operation(DriveOperation::ShowRecoveryKey); break;
        case UiAction::UseHibernation: app.starters.power_settings(app); break;
        case UiAction::CheckKey:
        case UiAction::Refresh:
        case UiAction::LockAll: break;
    }
}

void create_boot_usb(App& app) {
    auto picker = [&](std::string_view title) { return app.file_dialogs.pick_folder(utf8_to_utf16(title)); };
    make_boot_usb(app.dialog, picker);
}

// ---- the frame layout -------------------------------------------------------

namespace {

struct PanelLook {
    Color fill;
    bool stroke;
    float margin_x, margin_y;  // points
};

constexpr ImGuiWindowFlags PANEL_FLAGS = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                         ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                         ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoFocusOnAppearing;

// Heights of the two bars as their contents gave them last frame (pixels;
// the first frame guesses).
struct BarHeights {
    float top = 65.0f;
    float status = 28.0f;
};
BarHeights& bar_heights() {
    static BarHeights heights;
    return heights;
}

template <typename Content>
float panel(const char* id, ImVec2 pos, ImVec2 size, const PanelLook& look, bool auto_height, Content content) {
    ImGui::SetNextWindowPos(pos);
    ImGuiWindowFlags flags = PANEL_FLAGS;
    if (auto_height) {
        ImGui::SetNextWindowSizeConstraints(ImVec2(size.x, 0), ImVec2(size.x, FLT_MAX));
        flags |= ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoScrollbar;
    } else {
        ImGui::SetNextWindowSize(size);
    }
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(px(look.margin_x), px(look.margin_y)));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);  // stroked on pixel edges below
    ImGui::PushStyleColor(ImGuiCol_WindowBg, to_imvec4(look.fill));
    ImGui::Begin(id, nullptr, flags);
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(3);
    content();
    if (look.stroke) stroke_window_border(BORDER_COLOR);
    float height = ImGui::GetWindowHeight();
    ImGui::End();
    return height;
}

}  // namespace

void show_panels(App& app, bool interactive, std::optional<UiAction>& action) {
    ImVec2 screen = ImGui::GetIO().DisplaySize;
    BarHeights& bars = bar_heights();
    bars.top = panel("##top_bar", ImVec2(0, 0), ImVec2(screen.x, 0), {WHITE, true, 20, 12}, true,
                     [&] { show_top_bar(interactive, action, app.drives); });
    float status_y = screen.y - bars.status;
    bars.status = panel("##status_bar", ImVec2(0, status_y), ImVec2(screen.x, 0), {SURFACE_COLOR, true, 20, 6}, true,
                        [&] { show_status_bar(app); });
    float middle = std::max(0.0f, status_y - bars.top);
    const float side = px(300);
    panel("##drive_list", ImVec2(0, bars.top), ImVec2(side, middle), {SURFACE_COLOR, true, 14, 14}, false, [&] {
        show_drive_list_panel(app.drives, app.selected_drive_key, app.first_scan_pending, interactive);
    });
    panel("##central", ImVec2(side, bars.top), ImVec2(std::max(0.0f, screen.x - side), middle), {WHITE, false, 24, 24},
          false, [&] { show_central_panel(app, interactive, action); });
}

void update_frame(App& app) {
    static std::size_t last_dialog_index = 0;
    drain_task_messages(app);
    schedule_refresh(app);
    bool interactive = is_interactive(app);
    std::optional<UiAction> action;
    show_panels(app, interactive, action);
    if (action) dispatch_ui_action(app, *action);

    DialogState taken = std::exchange(app.dialog, DialogState{});
    DialogState next = show_dialog(app, std::move(taken));
    if (dialog_closed(app.dialog)) app.dialog = std::move(next);

    // The toolkit's copies of a closed dialog's fields are zeroed.
    if (app.dialog.value.index() != last_dialog_index) wipe_text_field_state();
    last_dialog_index = app.dialog.value.index();

    show_busy_overlay(app);
}

}  // namespace kv
