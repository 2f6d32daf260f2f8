// The bodies of the message, set-up, recovery-key and confirmation dialogs.
#include <imgui.h>

#include <fmt/format.h>

#include "app/dialog_model.hpp"
#include "app/dialogs.hpp"
#include "disk/inventory.hpp"
#include "theme/widgets.hpp"

namespace kv {

DialogButtons show_message_dialog(std::string_view text, bool is_error) {
    if (is_error) tone_box(RED_TONE, text);
    else label(text);
    return show_dialog_buttons("OK", true, std::nullopt);
}

DialogButtons show_setup_dialog(const DriveEntry& drive, bool windows_drive, bool& recovery_key_promised,
                                bool& boot_stick_confirmed) {
    label(fmt::format("{} \u00b7 {}", format_drive_display_name(drive), format_drive_size(drive.size)));
    gap(6.0f);
    label("Kelvaret takes ownership of the drive's hardware encryption and links your FIDO2 key. Your data stays "
          "in place \u2014 nothing is re-encrypted.");
    gap(6.0f);
    tone_box(AMBER_TONE,
             "After setup the drive locks itself whenever it loses power. Without a linked key or the recovery key "
             "the data cannot be recovered \u2014 not even by the manufacturer.");
    if (windows_drive) {
        gap(6.0f);
        tone_box(RED_TONE,
                 "Windows runs from this drive. From the next power-off it is locked at power-on, and only Kelvaret "
                 "Boot can unlock it: from the boot USB stick, or from the drive itself once you install pre-boot. "
                 "Without them the computer won't start Windows.");
        gap(4.0f);
        check_box("I made the Kelvaret boot USB stick and it started Windows on this computer.", boot_stick_confirmed);
    }
    gap(4.0f);
    check_box("I understand. I'll keep the recovery key safe.", recovery_key_promised);
    const bool enabled = recovery_key_promised && (!windows_drive || boot_stick_confirmed);
    return show_dialog_buttons("Continue", enabled, "Cancel");
}

void show_recovery_key_actions(const SecretString& recovery_key, std::optional<std::string>& note,
                               std::string_view drive_name) {
    if (secondary_button("Copy", true).clicked) note = copy_recovery_key(recovery_key);
    ImGui::SameLine();
    if (secondary_button("Save to file\u2026", true).clicked) note = save_recovery_key_file(drive_name, recovery_key);
}

DialogButtons show_save_recovery_key_dialog(std::string_view drive_name, const SecretString& recovery_key,
                                            std::optional<std::string>& note, bool& saved_confirmed) {
    label(fmt::format("Recovery key for {}:", drive_name));
    gap(6.0f);
    FrameStyle box;
    box.fill = SURFACE_COLOR;
    box.border = BORDER_COLOR;
    box.rounding = 8.0f;
    box.margin_left = box.margin_right = box.margin_top = box.margin_bottom = 12.0f;
    box.full_width = true;
    begin_frame(box);
    label(recovery_key.view(), DIALOG_TITLE_SIZE, TEXT_COLOR, FontFamily::Monospace);
    end_frame();
    gap(6.0f);
    muted_label(
        "It unlocks the drive without a security key \u2014 and it is the only way in if all keys are lost. Store it "
        "offline (paper, password manager). It works with other Opal tools too: type it without dashes, with "
        "password hashing off (sedutil-cli -n).");
    show_recovery_key_actions(recovery_key, note, drive_name);
    if (note) muted_label(*note);
    check_box("I saved the recovery key.", saved_confirmed);
    return show_dialog_buttons("Done", saved_confirmed, std::nullopt);
}

DialogButtons show_remove_key_dialog(std::string_view key_name) {
    label(fmt::format("Remove \"{}\" from this drive?", key_name));
    gap(4.0f);
    muted_label(
        "The key will no longer be listed. Note: the drive password itself does not change, so an old copy of the "
        "binding (an export) would still work with that key.");
    return show_dialog_buttons("Remove", true, "Cancel");
}

DialogButtons show_remove_protection_dialog(const DriveEntry& drive) {
    label(fmt::format("Turn off locking on {}?", format_drive_display_name(drive)));
    gap(4.0f);
    label("The data stays on the drive and becomes readable without a key, on any computer.");
    gap(4.0f);
    tone_box(AMBER_TONE, "Make a backup first if the data matters.");
    return show_dialog_buttons("Remove protection", true, "Cancel");
}

DialogButtons show_erase_dialog(const DriveEntry& drive, bool use_psid, SecretString& psid_input,
                                std::string& confirm_input, bool focus) {
    tone_box(RED_TONE, fmt::format("ALL DATA on {} ({}) will be destroyed instantly and permanently. The drive "
                                   "returns to its factory state.",
                                   format_drive_display_name(drive), format_drive_size(drive.size)));
    gap(6.0f);
    if (use_psid) {
        label("PSID \u2014 the 32 characters printed on the drive label after \"PSID\":");
        TextFieldOptions psid;
        psid.style = TextStyle::Monospace;
        psid.focus = focus;
        secret_text_field("psid", psid_input, psid);
        if (auto hint = psid_hint(psid_input.view())) muted_label(*hint);
        gap(4.0f);
    }
    label("Type ERASE to confirm:");
    TextFieldOptions confirm;
    confirm.width = 160.0f;
    text_field("erase-confirm", confirm_input, confirm);
    const bool enabled = (!use_psid || psid_complete(psid_input.view())) && erase_confirmed(confirm_input);
    return show_dialog_buttons("Erase", enabled, "Cancel");
}

}  // namespace kv
