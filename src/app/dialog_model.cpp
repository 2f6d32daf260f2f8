#include "app/dialog_model.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include "key/security_key.hpp"
#include "platform/platform.hpp"
#include "store/bindings_folder.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace kv {

ToneText new_key_count_box(std::size_t connected) {
    if (connected == 0) return {AMBER_TONE, "No key connected."};
    if (connected == 1) return {GREEN_TONE, "One key connected. \u2714"};
    return {AMBER_TONE, fmt::format("{} keys connected \u2014 leave only the new one.", connected)};
}

std::size_t count_security_keys() {
    auto keys = list_security_keys();
    return keys ? keys->size() : 0;
}

std::string recovery_file_name(std::string_view drive_name, std::string_view date_yyyymmdd) {
    return fmt::format("Kelvaret-recovery-{}-{}.txt", sanitize_file_name_part(drive_name), date_yyyymmdd);
}

SecretString recovery_file_text(std::string_view drive_name, std::string_view created,
                                const SecretString& recovery_key) {
    SecretString text;
    text.append("Kelvaret recovery key\r\nDrive: ");
    text.append(drive_name);
    text.append("\r\nCreated: ");
    text.append(created);
    text.append("\r\n\r\n");
    text.append(recovery_key.view());
    text.append(
        "\r\n\r\nUnlock without a security key: Kelvaret \u2192 Unlock \u2192 Use the recovery key.\r\n"
        "Other Opal tools: the key without dashes is the drive's Admin1/SID password (no hashing).\r\n");
    return text;
}

std::string local_date_digits() {
    platform::LocalTime t = platform::local_time_now();
    return fmt::format("{:04}{:02}{:02}", t.year, t.month, t.day);
}

RecoveryKeyActionsSeam& recovery_key_actions_seam() {
    static RecoveryKeyActionsSeam* seam = new RecoveryKeyActionsSeam{
        [](std::string_view text) -> std::optional<std::string> {
            // Windows' clipboard, kept out of clipboard history and cloud sync;
            // a refusal there never falls back to a plain copy.
            if (auto copied = platform::copy_secret_to_clipboard(text)) {
                if (*copied) return std::nullopt;
                std::string cause = platform::format_system_message(platform::get_last_error());
                if (cause.ends_with('.')) cause.pop_back();  // it ends inside the note's parentheses
                return cause;
            }
            // ImGui takes a zero-terminated text; the copy is wiped at once.
            SecretString terminated = SecretString::from(text);
            terminated.push_back(0);
            ImGui::SetClipboardText(reinterpret_cast<const char*>(terminated.data()));
            return std::nullopt;
        },
        [](const std::string& suggested) {
            return platform::save_file_dialog(utf8_to_utf16(suggested), platform::FileFilter{u"Text", u"txt"});
        },
        [](const std::filesystem::path& path, std::string_view bytes) -> std::optional<std::string> {
            if (platform::write_file_durable(path, bytes)) return std::nullopt;
            return ErrorChain::last_os_error().full();
        },
    };
    return *seam;
}

std::string copy_recovery_key(const SecretString& recovery_key) {
    if (auto cause = recovery_key_actions_seam().copy_to_clipboard(recovery_key.view()))
        return fmt::format(fmt::runtime(COPY_FAILED_NOTE), *cause);
    return COPIED_NOTE;
}

std::string save_recovery_key_file(std::string_view drive_name, const SecretString& recovery_key) {
    auto& seam = recovery_key_actions_seam();
    auto path = seam.ask_save_path(recovery_file_name(drive_name, local_date_digits()));
    if (!path) return NOT_SAVED_NOTE;
    SecretString text = recovery_file_text(drive_name, format_local_now(), recovery_key);
    if (auto error = seam.write_file(*path, text.view())) return "Could not save: " + *error;
    return "Saved: " + file_path_text(*path);
}

bool is_blank(std::string_view text) {
    if (!is_valid_utf8(text)) return false;
    for (std::size_t pos = 0; pos < text.size();)
        if (!is_unicode_white_space(next_code_point(text, pos))) return false;
    return true;
}

std::vector<KeyInfoRow> key_info_rows(const KeyInfo& info) {
    std::string versions;
    for (const auto& v : info.versions) {
        if (!versions.empty()) versions += ", ";
        versions += v;
    }
    std::string pin;
    if (!info.client_pin) pin = "\u2014";
    else if (!*info.client_pin) pin = "not set \u2014 set a PIN first";
    else if (info.pin_retries) pin = fmt::format("set ({} attempts left)", *info.pin_retries);
    else pin = "set";
    std::string fingerprint;
    if (!info.fingerprint) fingerprint = "\u2014";
    else if (*info.fingerprint) fingerprint = "enrolled \u2714 (can be used instead of the PIN)";
    else fingerprint = "sensor present, no fingerprint enrolled";
    return {
        {"Product", info.product},
        {"FIDO versions", versions},
        {"Firmware", info.firmware.value_or("\u2014")},
        {"hmac-secret", info.hmac_secret ? "supported \u2714" : "NOT supported"},
        {"PIN", pin},
        {"Fingerprint", fingerprint},
    };
}

NameKeyTexts name_key_texts(NameKeyMode mode) {
    switch (mode) {
        case NameKeyMode::FirstKey:
            return {"Name your key", "A name helps you tell keys apart, e.g. \"Blue key\".", "Next"};
        case NameKeyMode::NewKey: return {"Name the new key", "A name for the key you just plugged in.", "Next"};
        case NameKeyMode::Rename: return {"Rename key", "New name:", "Rename"};
    }
    return {"", "", ""};
}

std::string key_name_at(const DriveEntry& drive, std::size_t index) {
    if (!drive.binding || index >= drive.binding->keys.size()) return {};
    return drive.binding->keys[index].name;
}

}  // namespace kv
