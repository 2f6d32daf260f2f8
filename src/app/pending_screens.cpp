// Temporary panels and dialog bodies until the screens land; the screens replace this file.
#include "app/dialogs.hpp"
#include "app/screens.hpp"
#include "theme/widgets.hpp"

namespace kv {

const char* state_badge(const DriveState&) { return "Drive"; }
const Tone& state_tone(const DriveState&) { return NEUTRAL_TONE; }

void show_top_bar(bool interactive, std::optional<UiAction>& action, const std::vector<DriveEntry>&) {
    begin_row();
    show_wordmark(WORDMARK_SIZE);
    if (secondary_button("Refresh", interactive).clicked) action = UiAction{UiAction::Refresh};
    if (secondary_button("Check key", interactive).clicked) action = UiAction{UiAction::CheckKey};
    if (secondary_button("Lock all", interactive).clicked) action = UiAction{UiAction::LockAll};
    end_row();
}

void show_status_bar(const App& app) { muted_label(app.status_line); }

void show_drive_list_panel(const std::vector<DriveEntry>& drives, std::optional<std::string>& selected_drive_key,
                           bool first_scan_pending, bool interactive) {
    label("Drives", HEADING_LABEL_SIZE, MUTED_TEXT_COLOR);
    if (drives.empty() && !first_scan_pending) muted_label("No drives found.");
    for (const auto& drive : drives) {
        std::string key = make_drive_key(drive);
        FrameStyle style;
        style.fill = selected_drive_key == key ? WHITE : SURFACE_COLOR;
        style.border = selected_drive_key == key ? ACCENT_COLOR : BORDER_COLOR;
        style.rounding = 10;
        style.margin_left = style.margin_right = style.margin_top = style.margin_bottom = 10;
        style.full_width = true;
        begin_frame(style);
        label(format_drive_display_name(drive));
        if (auto r = end_frame(true); r.clicked && interactive) selected_drive_key = key;
    }
}

void show_central_panel(const App& app, bool interactive, std::optional<UiAction>& action) {
    if (const DriveEntry* drive = find_selected_drive(app)) show_drive_page(*drive, interactive, action);
}

void show_drive_page(const DriveEntry& drive, bool, std::optional<UiAction>&) {
    label(format_drive_display_name(drive), PAGE_NAME_SIZE);
}

DialogButtons show_message_dialog(std::string_view text, bool is_error) {
    if (is_error)
        tone_box(RED_TONE, text);
    else
        label(text);
    return show_dialog_buttons("OK", true, std::nullopt);
}

DialogButtons show_setup_dialog(const DriveEntry&, bool windows_drive, bool& recovery_key_promised,
                                bool& boot_stick_confirmed) {
    check_box("I will write down the recovery key", recovery_key_promised);
    if (windows_drive) check_box("I made the boot USB stick", boot_stick_confirmed);
    return show_dialog_buttons("Continue", recovery_key_promised && (!windows_drive || boot_stick_confirmed),
                               "Cancel");
}

DialogButtons show_name_key_dialog(std::string_view text, std::string_view button, std::string& name, bool focus,
                                   bool enter) {
    label(text);
    text_field("name", name, {.max_chars = 40, .focus = focus});
    bool ok = name.find_first_not_of(" \t\r\n") != std::string::npos;
    auto buttons = show_dialog_buttons(button, ok, "Cancel");
    buttons.primary = buttons.primary || (enter && ok);
    return buttons;
}

DialogButtons show_pin_dialog(std::string_view text, SecretString& pin, bool focus, bool offer_recovery_link,
                              bool enter) {
    label(text);
    secret_text_field("pin", pin, {.hint = "Security key PIN", .masked = true, .focus = focus});
    DialogButtons links;
    links.fingerprint = link_button("Use fingerprint instead (biometric keys)");
    if (offer_recovery_link) links.recovery_link = link_button("Use the recovery key instead");
    auto buttons = show_dialog_buttons("Continue", pin_long_enough(pin), "Cancel");
    buttons.primary = buttons.primary || (enter && pin_long_enough(pin));
    buttons.fingerprint = links.fingerprint;
    buttons.recovery_link = links.recovery_link;
    return buttons;
}

DialogButtons show_recovery_key_dialog(SecretString& recovery_key_input, bool focus, bool enter) {
    secret_text_field("recovery", recovery_key_input, {.style = TextStyle::Monospace, .focus = focus});
    bool ok = recovery_key_accepted(recovery_key_input);
    auto buttons = show_dialog_buttons("Continue", ok, "Cancel");
    buttons.primary = buttons.primary || (enter && ok);
    return buttons;
}

DialogButtons show_new_key_dialog() { return show_dialog_buttons("Next", true, "Cancel"); }

DialogButtons show_save_recovery_key_dialog(std::string_view drive_name, const SecretString&,
                                            std::optional<std::string>& note, bool& saved_confirmed) {
    label(drive_name);
    if (note) muted_label(*note);
    check_box("I saved the recovery key", saved_confirmed);
    return show_dialog_buttons("Done", saved_confirmed, std::nullopt);
}

DialogButtons show_remove_key_dialog(std::string_view key_name) {
    label(key_name);
    return show_dialog_buttons("Remove", true, "Cancel");
}

DialogButtons show_remove_protection_dialog(const DriveEntry&) {
    return show_dialog_buttons("Remove protection", true, "Cancel");
}

DialogButtons show_erase_dialog(const DriveEntry&, bool use_psid, SecretString& psid_input,
                                std::string& confirm_input, bool focus) {
    if (use_psid) secret_text_field("psid", psid_input, {.style = TextStyle::Monospace, .focus = focus});
    text_field("confirm", confirm_input, {.width = 160});
    bool ok = erase_confirmed(confirm_input) && (!use_psid || psid_complete(psid_input.view()));
    return show_dialog_buttons("Erase", ok, "Cancel");
}

DialogButtons show_security_key_dialog(const KeyInfo& info) {
    label(info.product);
    return show_dialog_buttons("Close", true, std::nullopt);
}

}  // namespace kv
