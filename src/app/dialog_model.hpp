// The texts and rules of the dialog bodies that do not need a window: the
// new-key count box, the recovery-key file, the security-key grid, and the
// recovery-key dialog's two actions behind a seam that tests answer.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tasks/records.hpp"
#include "theme/palette.hpp"
#include "util/secret.hpp"

namespace kv {

inline constexpr int NEW_KEY_POLL_INTERVAL_MS = 700;
inline constexpr std::size_t KEY_NAME_MAX_CHARS = 40;

struct ToneText {
    Tone tone;
    std::string text;
    friend bool operator==(const ToneText&, const ToneText&) = default;
};
// The box of "Plug in the new key" for this many connected keys.
ToneText new_key_count_box(std::size_t connected);
// The number of connected security keys, without opening them (0 when
// listing fails).
std::size_t count_security_keys();

// "Kelvaret-recovery-{}-{}.txt" with the drive name made safe and the date.
std::string recovery_file_name(std::string_view drive_name, std::string_view date_yyyymmdd);
// The file's whole content, CRLF lines; it holds the key, so it is secret.
SecretString recovery_file_text(std::string_view drive_name, std::string_view created,
                                const SecretString& recovery_key);
// Today's local date as eight digits.
std::string local_date_digits();

inline constexpr const char* COPIED_NOTE =
    "Copied to the clipboard. Paste it somewhere safe, then clear the clipboard.";
// {} is why the copy failed.
inline constexpr const char* COPY_FAILED_NOTE =
    "Could not copy to the clipboard ({}). Write the key down or save it to a file.";
inline constexpr const char* NOT_SAVED_NOTE = "Not saved.";

// Where the recovery-key actions reach the system; tests replace it.
struct RecoveryKeyActionsSeam {
    // Nothing when the text is on the clipboard; otherwise why it is not.
    std::function<std::optional<std::string>(std::string_view text)> copy_to_clipboard;
    // The chosen path, or nothing when the user cancelled.
    std::function<std::optional<std::filesystem::path>(const std::string& suggested_name)> ask_save_path;
    // Writes the whole file; an error text on failure.
    std::function<std::optional<std::string>(const std::filesystem::path& path, std::string_view bytes)> write_file;
};
RecoveryKeyActionsSeam& recovery_key_actions_seam();

// "Copy": returns the new note.
std::string copy_recovery_key(const SecretString& recovery_key);
// "Save to file…": asks for a path and writes the file; returns the new note.
std::string save_recovery_key_file(std::string_view drive_name, const SecretString& recovery_key);

// The row of "Copy" and "Save to file…" of the recovery-key dialog; both act
// in the frame of the click and leave their note.
void show_recovery_key_actions(const SecretString& recovery_key, std::optional<std::string>& note,
                               std::string_view drive_name);

// Whether a typed text holds nothing but white space.
bool is_blank(std::string_view text);

// One row of the security-key grid: name and value text.
using KeyInfoRow = std::pair<std::string, std::string>;
std::vector<KeyInfoRow> key_info_rows(const KeyInfo& info);
inline constexpr const char* NO_HMAC_SECRET_NOTICE = "This key can't be used with Kelvaret: it lacks hmac-secret.";

// The confirming button of a NameKey mode and its text.
struct NameKeyTexts {
    const char* title;
    const char* text;
    const char* button;
};
NameKeyTexts name_key_texts(NameKeyMode mode);

// The remove-key dialog names the entry at the index, or nothing past the keys.
std::string key_name_at(const DriveEntry& drive, std::size_t index);

}  // namespace kv
