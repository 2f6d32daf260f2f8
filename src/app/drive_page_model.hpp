// What the drive list and the drive page show for a drive, as plain values:
// which state box, tone and text, which sections, which buttons with their
// enabled flags and actions. The screens draw from these; the tests read them
// without a window.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "power/sleep_risks.hpp"
#include "theme/palette.hpp"

namespace kv {

enum class ButtonStyle { Primary, Secondary, Danger, Quiet };

struct PageButton {
    ButtonStyle style = ButtonStyle::Secondary;
    std::string label;
    UiAction action;
    bool enabled = false;
    friend bool operator==(const PageButton&, const PageButton&) = default;
};

struct PagePill {
    Tone tone;
    std::string text;
    friend bool operator==(const PagePill&, const PagePill&) = default;
};

// The box that says in one sentence what the state means, and what follows it.
struct StateBox {
    Tone tone;
    std::string text;
    std::optional<std::string> note;   // a gap of 6, then a muted label (no Opal)
    std::optional<std::string> steps;  // a gap of 8, then the step list (Windows drive to set up)
    std::vector<PageButton> buttons;   // a gap of 10, then one row, left to right
};

struct DriveHeader {
    std::string avatar;  // first mount path, else the drive number
    Tone avatar_tone;
    std::string name;
    std::string details;  // "Disk {} · {} · {}" and the mount paths
    std::vector<PagePill> pills;
};

struct KeyRow {
    std::string name;
    std::string linked;  // "linked {}"
    PageButton rename, remove;
};

struct KeysSection {
    std::vector<KeyRow> rows;
    PageButton add_key, show_recovery_key;
};

struct BindingSection {
    std::string note;
    std::vector<PageButton> buttons;
};

struct SleepPart {
    bool sleep_possible = false;
    std::vector<std::string> bullets;  // "• {}", at most four
    std::optional<PageButton> hibernate;
};

struct PrebootSection {
    PagePill status;
    std::optional<SleepPart> sleep;  // nothing before the first sleep check has finished
    std::vector<PageButton> buttons;
};

struct DangerZone {
    std::vector<PageButton> protection_row;  // followed by a gap of 6 when the PSID reset follows
    std::optional<PageButton> psid_reset;
    std::string note;
};

struct DrivePageModel {
    DriveHeader header;
    StateBox state_box;
    std::optional<KeysSection> keys;
    std::optional<BindingSection> binding;
    std::optional<PrebootSection> preboot;
    std::optional<DangerZone> danger;
};

inline constexpr const char* KEYS_SECTION_HEADING = "Linked security keys";
inline constexpr const char* BINDING_SECTION_HEADING = "Binding";
inline constexpr const char* PREBOOT_SECTION_HEADING = "Pre-boot \u00b7 Kelvaret Boot";
inline constexpr const char* DANGER_SECTION_HEADING = "Danger zone";
inline constexpr const char* PREBOOT_EXPLANATION =
    "At power-on the drive is locked. Kelvaret Boot asks for a linked security key (PIN and touch, or "
    "fingerprint) or the recovery key, unlocks the drive and starts Windows.";
inline constexpr const char* SLEEP_WARNING =
    "Sleep can crash Windows on this drive: asleep, the computer may cut the drive's power, the drive locks "
    "itself, and Windows wakes up to a blue screen. Hibernation is safe: it goes through Kelvaret Boot.";

bool has_linked_keys(const DriveEntry& drive);
// A Level 0 discovery with a base ComID and the Locking feature.
bool has_opal_locking(const DriveEntry& drive);

DriveHeader drive_header(const DriveEntry& drive);
StateBox drive_state_box(const DriveEntry& drive, bool interactive);
DrivePageModel drive_page_model(const DriveEntry& drive, bool interactive, const std::optional<SleepRisks>& sleep);

// The drive list.
std::string drive_avatar_text(const DriveEntry& drive);
std::string drive_row_details(const DriveEntry& drive);  // "{} · {}{}"
// "Lock all": an unlocked drive that is not the system drive is listed.
bool lock_all_available(const std::vector<DriveEntry>& drives);

}  // namespace kv
