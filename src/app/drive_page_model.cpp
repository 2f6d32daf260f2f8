#include "app/drive_page_model.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "app/screens.hpp"
#include "disk/inventory.hpp"
#include "disk/transport.hpp"

namespace kv {

namespace {

struct StateRow {
    const char* badge;
    const Tone* tone;
};

// Indexed by DriveState::Kind.
constexpr std::array<StateRow, 7> STATE_ROWS{{
    {"System drive", &NEUTRAL_TONE},
    {"No Opal", &NEUTRAL_TONE},
    {"Ready to set up", &NEUTRAL_TONE},
    {"Other tool", &AMBER_TONE},
    {"Locking off", &AMBER_TONE},
    {"Locked", &BLUE_TONE},
    {"Unlocked", &GREEN_TONE},
}};

constexpr const char* NO_OPAL_NOTE =
    "Not every drive has Opal, and not every USB enclosure passes Opal commands through. Reliable: internal "
    "SATA/NVMe slots, USB4/Thunderbolt NVMe enclosures. Often problematic: some ASMedia USB 3.x bridges.";
constexpr const char* WINDOWS_STEPS =
    "1. Make a boot USB stick (FAT32) and start the computer from it once \u2014 it should start Windows.\n"
    "2. Set up Kelvaret here. Until step 3, start the computer from the USB stick.\n"
    "3. Install pre-boot on the drive: the stick is then only a spare.\n"
    "Secure Boot must be off for now. Turn off BitLocker / device encryption first.";

PageButton button(ButtonStyle style, const char* label, UiAction::Kind kind, bool enabled, std::size_t index = 0) {
    return {style, label, UiAction{kind, index}, enabled};
}

std::string joined_mounts(const DriveEntry& drive) {
    std::string out;
    for (const auto& path : drive.mount_points) {
        if (!out.empty()) out += ' ';
        out += path;
    }
    return out;
}

std::string mount_suffix(const DriveEntry& drive) {
    return drive.mount_points.empty() ? std::string() : " \u00b7 " + joined_mounts(drive);
}

std::string linked_text(std::string created) {
    std::replace(created.begin(), created.end(), 'T', ' ');
    return "linked " + created;
}

KeysSection keys_section(const DriveEntry& drive, bool interactive) {
    KeysSection section;
    const auto& keys = drive.binding->keys;
    for (std::size_t i = 0; i < keys.size(); ++i)
        section.rows.push_back({keys[i].name, linked_text(keys[i].created),
                                button(ButtonStyle::Quiet, "Rename", UiAction::RenameKey, interactive, i),
                                button(ButtonStyle::Quiet, "Remove", UiAction::RemoveKey,
                                       interactive && keys.size() >= 2, i)});
    const auto kind = drive.state.kind;
    const bool owned = kind == DriveState::LockingOff || kind == DriveState::Locked || kind == DriveState::Unlocked;
    section.add_key = button(ButtonStyle::Secondary, "+  Add key", UiAction::AddKey, interactive && owned);
    section.show_recovery_key =
        button(ButtonStyle::Quiet, "Show recovery key", UiAction::ShowRecoveryKey, interactive && owned);
    return section;
}

BindingSection binding_section(const DriveEntry& drive, bool interactive) {
    BindingSection section;
    section.note = drive.binding_on_drive
                       ? "Stored on the drive itself \u2014 it can be unlocked on any computer with Kelvaret. A "
                         "backup copy is kept on this computer."
                       : "Stored on this computer only. Save a copy on the drive or export it to unlock the drive "
                         "elsewhere.";
    section.buttons = {button(ButtonStyle::Secondary, "Export\u2026", UiAction::ExportBinding, interactive),
                       button(ButtonStyle::Secondary, "Import\u2026", UiAction::ImportBinding, interactive)};
    if (!drive.binding_on_drive)
        section.buttons.push_back(
            button(ButtonStyle::Secondary, "Save copy to drive", UiAction::SaveCopyToDrive, interactive));
    return section;
}

PrebootSection preboot_section(const DriveEntry& drive, bool interactive, const std::optional<SleepRisks>& sleep) {
    const bool on = drive.discovery && drive.discovery->mbr_enabled;
    PrebootSection section;
    section.status = on ? PagePill{GREEN_TONE, "On \u2014 stored on this drive"}
                        : PagePill{AMBER_TONE, "Off \u2014 start from the USB stick"};
    if (sleep) {
        SleepPart part;
        part.sleep_possible = sleep->sleep_possible;
        if (sleep->sleep_possible) {
            for (std::size_t i = 0; i < sleep->items.size() && i < 4; ++i)
                part.bullets.push_back("\u2022 " + sleep->items[i]);
            part.hibernate = button(ButtonStyle::Primary, "Use hibernation instead of sleep",
                                    UiAction::UseHibernation, interactive);
        }
        section.sleep = std::move(part);
    }
    section.buttons = {button(ButtonStyle::Secondary, "Create boot USB\u2026", UiAction::CreateBootUsb, interactive),
                       button(ButtonStyle::Primary, on ? "Update pre-boot" : "Install pre-boot on this drive",
                              UiAction::InstallPreboot, interactive)};
    if (on) section.buttons.push_back(button(ButtonStyle::Quiet, "Remove pre-boot", UiAction::RemovePreboot, interactive));
    return section;
}

DangerZone danger_zone(const DriveEntry& drive, bool interactive) {
    DangerZone zone;
    const bool keys = has_linked_keys(drive);
    if (keys)
        zone.protection_row.push_back(button(ButtonStyle::Danger, "Remove protection (keep data)",
                                             UiAction::RemoveProtection, interactive));
    if (drive.system_drive) {
        zone.note = "Erasing is not offered for the drive Windows runs from.";
        return zone;
    }
    if (keys) zone.protection_row.push_back(button(ButtonStyle::Danger, "Erase drive", UiAction::EraseDrive, interactive));
    zone.psid_reset = button(ButtonStyle::Danger, "Erase and reset (PSID)", UiAction::PsidReset, interactive);
    zone.note =
        "PSID reset works even if the drive was set up by another tool or all keys are lost. It destroys all data.";
    return zone;
}

}  // namespace

const char* state_badge(const DriveState& state) { return STATE_ROWS.at(state.kind).badge; }
const Tone& state_tone(const DriveState& state) { return *STATE_ROWS.at(state.kind).tone; }

bool has_linked_keys(const DriveEntry& drive) { return drive.binding && !drive.binding->keys.empty(); }

bool has_opal_locking(const DriveEntry& drive) {
    return drive.discovery && drive.discovery->base_comid != 0 && drive.discovery->locking_supported;
}

std::string drive_avatar_text(const DriveEntry& drive) {
    return drive.mount_points.empty() ? std::to_string(drive.number) : drive.mount_points.front();
}

std::string drive_row_details(const DriveEntry& drive) {
    return fmt::format("{} \u00b7 {}{}", format_drive_size(drive.size), format_bus_kind(drive.bus), mount_suffix(drive));
}

bool lock_all_available(const std::vector<DriveEntry>& drives) {
    return std::any_of(drives.begin(), drives.end(), [](const DriveEntry& d) {
        return d.state.kind == DriveState::Unlocked && !d.system_drive;
    });
}

DriveHeader drive_header(const DriveEntry& drive) {
    DriveHeader header;
    header.avatar = drive_avatar_text(drive);
    header.avatar_tone = state_tone(drive.state);
    header.name = format_drive_display_name(drive);
    header.details = fmt::format("Disk {} \u00b7 {} \u00b7 {}{}", drive.number, format_drive_size(drive.size),
                                 format_bus_kind(drive.bus), mount_suffix(drive));
    header.pills.push_back({state_tone(drive.state), state_badge(drive.state)});
    if (has_opal_locking(drive)) header.pills.push_back({NEUTRAL_TONE, drive.discovery->security_class});
    if (drive.transport) header.pills.push_back({NEUTRAL_TONE, transport_display_name(*drive.transport)});
    return header;
}

StateBox drive_state_box(const DriveEntry& drive, bool interactive) {
    const bool windows = drive.system_drive;
    switch (drive.state.kind) {
        case DriveState::SystemDisk:
            return {NEUTRAL_TONE,
                    "This is the Windows system drive. Kelvaret protects data drives (internal or USB) and does not "
                    "touch the system drive.",
                    {}, {}, {}};
        case DriveState::NoOpal: return {RED_TONE, drive.state.reason, NO_OPAL_NOTE, {}, {}};
        case DriveState::ReadyToSetUp:
            if (!windows)
                return {BLUE_TONE,
                        "This drive has hardware encryption (Opal) and is in its factory state. Set it up to lock it "
                        "with your FIDO2 key. Your data stays in place.",
                        {}, {}, {button(ButtonStyle::Primary, "Set up Kelvaret", UiAction::SetUp, interactive)}};
            return {BLUE_TONE,
                    "Windows runs from this drive. It has hardware encryption (Opal) and is in its factory state. To "
                    "lock it with your FIDO2 key, Kelvaret Boot unlocks it at power-on, before Windows starts.",
                    {}, WINDOWS_STEPS,
                    {button(ButtonStyle::Secondary, "1 \u00b7 Create boot USB\u2026", UiAction::CreateBootUsb, interactive),
                     button(ButtonStyle::Primary, "2 \u00b7 Set up Kelvaret", UiAction::SetUp, interactive)}};
        case DriveState::OtherTool:
            return {AMBER_TONE,
                    "Locking on this drive is managed by another tool, or this computer doesn't have its Kelvaret "
                    "binding. If you have an exported binding, import it. Otherwise reset the drive with its PSID "
                    "(erases data).",
                    {}, {}, {button(ButtonStyle::Secondary, "Import binding\u2026", UiAction::ImportBinding, interactive)}};
        case DriveState::LockingOff:
            return {AMBER_TONE, "Kelvaret owns this drive, but locking is turned off.", {}, {},
                    {button(ButtonStyle::Primary, "Turn locking on", UiAction::TurnLockingOn, interactive)}};
        case DriveState::Locked:
            return {BLUE_TONE, "Locked \u2014 the data is not accessible.", {}, {},
                    {button(ButtonStyle::Primary, "Unlock", UiAction::Unlock, interactive),
                     button(ButtonStyle::Quiet, "Use recovery key", UiAction::UseRecoveryKey, interactive)}};
        case DriveState::Unlocked: {
            StateBox box{GREEN_TONE,
                         windows ? "Unlocked \u2014 Windows runs from this drive. At every power-on it is locked, and "
                                   "Kelvaret Boot unlocks it before Windows starts."
                                 : "Unlocked \u2014 the data is accessible. The drive locks itself when it loses power: "
                                   "unplugging, shutdown, sleep or hibernation.",
                         {}, {}, {}};
            if (!windows) box.buttons.push_back(button(ButtonStyle::Primary, "Lock now", UiAction::LockNow, interactive));
            // A set-up that failed at its last step leaves the Locking SP active
            // but the range not lock-enabled: Level 0 lists that as unlocked, and
            // the set-up's message points at "Turn locking on". Its binding
            // copy is then on the computer only, and no pre-boot is installed.
            const bool preboot_on = drive.discovery && drive.discovery->mbr_enabled;
            if (has_linked_keys(drive) && !drive.binding_on_drive && !preboot_on)
                box.buttons.push_back(button(ButtonStyle::Quiet, "Turn locking on", UiAction::TurnLockingOn, interactive));
            return box;
        }
    }
    return {NEUTRAL_TONE, "", {}, {}, {}};
}

DrivePageModel drive_page_model(const DriveEntry& drive, bool interactive, const std::optional<SleepRisks>& sleep) {
    DrivePageModel page;
    page.header = drive_header(drive);
    page.state_box = drive_state_box(drive, interactive);
    if (has_linked_keys(drive)) {
        page.keys = keys_section(drive, interactive);
        page.binding = binding_section(drive, interactive);
        if (drive.system_drive) page.preboot = preboot_section(drive, interactive, sleep);
    }
    if (has_opal_locking(drive) && drive.state.kind != DriveState::SystemDisk) page.danger = danger_zone(drive, interactive);
    return page;
}

}  // namespace kv
