// The bodies of the key-name, PIN, recovery-key and new-key dialogs.
#include <imgui.h>

#include "app/dialog_model.hpp"
#include "app/dialogs.hpp"
#include "app/repaint.hpp"
#include "theme/widgets.hpp"

namespace kv {

DialogButtons show_name_key_dialog(std::string_view text, std::string_view button, std::string& name, bool focus,
                                   bool enter) {
    label(text);
    TextFieldOptions field;
    field.max_chars = KEY_NAME_MAX_CHARS;
    field.focus = focus;
    text_field("key-name", name, field);
    const bool enabled = !is_blank(name);
    DialogButtons buttons = show_dialog_buttons(button, enabled, "Cancel");
    buttons.primary = buttons.primary || (enter && enabled);
    return buttons;
}

DialogButtons show_pin_dialog(std::string_view text, SecretString& pin, bool focus, bool offer_recovery_link,
                              bool enter) {
    label(text);
    gap(4.0f);
    TextFieldOptions field;
    field.hint = "Security key PIN";
    field.masked = true;
    field.focus = focus;
    // One character past the limit: a long paste stays visible, and refused.
    field.max_chars = PIN_MAX_BYTES + 1;
    secret_text_field("pin", pin, field);
    if (pin_too_long(pin)) muted_label(PIN_TOO_LONG_TEXT);
    gap(4.0f);
    const bool fingerprint = link_button(
        "Use fingerprint instead (biometric keys)",
        "For keys with a fingerprint sensor: touch the sensor with an enrolled finger when the key blinks.");
    bool recovery = false;
    if (offer_recovery_link) {
        gap(4.0f);
        recovery = link_button("Use the recovery key instead");
    }
    const bool enabled = pin_acceptable(pin);
    DialogButtons buttons = show_dialog_buttons("Continue", enabled, "Cancel");
    // The fingerprint link confirms too: the machine empties the PIN first.
    buttons.primary = buttons.primary || (enter && enabled) || fingerprint;
    buttons.fingerprint = fingerprint;
    buttons.recovery_link = recovery;
    return buttons;
}

DialogButtons show_recovery_key_dialog(SecretString& recovery_key_input, bool focus, bool enter) {
    label("Enter the 32-character recovery key you saved when setting up the drive.");
    TextFieldOptions field;
    field.hint = "XXXX-XXXX-XXXX-XXXX-XXXX-XXXX-XXXX-XXXX";
    field.style = TextStyle::Monospace;
    field.focus = focus;
    secret_text_field("recovery-key", recovery_key_input, field);
    const bool accepted = recovery_key_accepted(recovery_key_input);
    if (!accepted && !is_blank(recovery_key_input.view()))
        muted_label("32 characters: letters A\u2013Z (no I, O) and digits 2\u20139.");
    DialogButtons buttons = show_dialog_buttons("Continue", accepted, "Cancel");
    buttons.primary = buttons.primary || (enter && accepted);
    return buttons;
}

DialogButtons show_new_key_dialog() {
    label("Unplug the current key and plug in the key you want to add.");
    gap(4.0f);
    const std::size_t connected = count_security_keys();
    const ToneText box = new_key_count_box(connected);
    tone_box(box.tone, box.text);
    // The count follows plugging and unplugging without any input.
    request_repaint(std::chrono::milliseconds(NEW_KEY_POLL_INTERVAL_MS));
    return show_dialog_buttons("Next", connected == 1, "Cancel");
}

}  // namespace kv
