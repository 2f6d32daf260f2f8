// The dialog machine and the dialog bodies. show_dialog draws the common
// frame (backdrop, centred window, content width 480, the title at 17 points
// and 8 points below it) and then the variant's body; the body draws what
// follows the title and reports the buttons and links pressed this frame.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "tasks/records.hpp"
#include "util/secret.hpp"

namespace kv {

inline constexpr float DIALOG_CONTENT_WIDTH = 480.0f;

// The keys of one frame, read before anything is drawn.
struct DialogInputs {
    bool enter = false;
    bool escape = false;
    bool focus = false;  // the App's focus_dialog_field, read and cleared
};

// What a body reports for the current frame.
struct DialogButtons {
    bool primary = false;        // the confirming button (or Enter where it counts)
    bool cancel = false;
    bool fingerprint = false;    // "Use fingerprint instead (biometric keys)"
    bool recovery_link = false;  // "Use the recovery key instead"
};

// Draws the open dialog, acts on it and returns the next one.
DialogState show_dialog(App& app, DialogState dialog);
// The window title of a variant.
std::string dialog_title(const DialogState& dialog);
// The transition of one frame without drawing: what the dialog machine does
// with the buttons a body reported.
DialogState apply_dialog_buttons(App& app, DialogState dialog, const DialogInputs& inputs,
                                 const DialogButtons& buttons);

// The button row: the primary button at the right end, the cancel button to
// its left. Returns primary and cancel clicks.
DialogButtons show_dialog_buttons(std::string_view primary, bool primary_enabled,
                                  std::optional<std::string_view> cancel);

// Bodies.
DialogButtons show_message_dialog(std::string_view text, bool is_error);
DialogButtons show_setup_dialog(const DriveEntry& drive, bool windows_drive, bool& recovery_key_promised,
                                bool& boot_stick_confirmed);
DialogButtons show_name_key_dialog(std::string_view text, std::string_view button, std::string& name, bool focus,
                                   bool enter);
DialogButtons show_pin_dialog(std::string_view text, SecretString& pin, bool focus, bool offer_recovery_link,
                              bool enter);
DialogButtons show_recovery_key_dialog(SecretString& recovery_key_input, bool focus, bool enter);
DialogButtons show_new_key_dialog();
DialogButtons show_save_recovery_key_dialog(std::string_view drive_name, const SecretString& recovery_key,
                                            std::optional<std::string>& note, bool& saved_confirmed);
DialogButtons show_remove_key_dialog(std::string_view key_name);
DialogButtons show_remove_protection_dialog(const DriveEntry& drive);
DialogButtons show_erase_dialog(const DriveEntry& drive, bool use_psid, SecretString& psid_input,
                                std::string& confirm_input, bool focus);
DialogButtons show_security_key_dialog(const KeyInfo& info);

// A CTAP 2 PIN is 4 to 63 bytes of UTF-8: a longer one only costs a retry.
inline constexpr std::size_t PIN_MAX_BYTES = 63;
inline constexpr const char* PIN_TOO_LONG_TEXT =
    "This PIN is too long: a security key PIN has at most 63 bytes (63 plain letters or digits).";

// Enabling rules shared by the bodies and the machine.
bool pin_long_enough(const SecretString& pin);             // at least 4 bytes
bool pin_too_long(const SecretString& pin);                // more than PIN_MAX_BYTES
bool pin_acceptable(const SecretString& pin);              // neither too short nor too long
bool recovery_key_accepted(const SecretString& input);     // parse_recovery_key accepts it
bool psid_complete(std::string_view psid);                 // 32 ASCII letters and digits, blanks and "-" aside
// Why a PSID keeps "Erase" disabled, or nothing when it is complete or empty.
std::optional<std::string> psid_hint(std::string_view psid);
bool erase_confirmed(std::string_view confirm_input);      // "ERASE" after trimming Unicode white space

}  // namespace kv
