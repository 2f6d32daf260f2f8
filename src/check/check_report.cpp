#include "check/check_report.hpp"

#include <fmt/format.h>

#include "store/bindings_folder.hpp"
#include "util/text.hpp"

namespace kv {

namespace {

constexpr std::size_t REASON_MAX_BYTES = 90;

struct Verdict {
    const char* mark;
    std::string text;
    bool supported;
};

// The first line of a reason, trimmed, cut to at most 90 bytes without
// splitting a character.
std::string shorten_reason(const std::string& reason) {
    std::string line = reason.substr(0, reason.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = trim_unicode_white_space(line);
    if (line.size() <= REASON_MAX_BYTES) return line;
    std::size_t cut = 0;
    for (std::size_t pos = 0; pos < line.size();) {
        std::size_t start = pos;
        next_code_point(line, pos);
        if (start >= REASON_MAX_BYTES) break;
        cut = pos;
    }
    return line.substr(0, cut);
}

Verdict verdict_for(const DriveState& state) {
    switch (state.kind) {
        case DriveState::SystemDisk: return {"\u2718", "Not supported: no TCG Opal.", false};
        case DriveState::NoOpal:
            return {"\u2718", fmt::format("Not supported: no TCG Opal ({}).", shorten_reason(state.reason)), false};
        case DriveState::ReadyToSetUp: return {"\u2714", "Supported: TCG Opal, ready to set up with Kelvaret.", true};
        case DriveState::OtherTool:
            return {"\u2714",
                    "Supported (TCG Opal), but managed by another tool: it must be reset before Kelvaret can use it.",
                    true};
        case DriveState::LockingOff:
            return {"\u2714", "Supported (TCG Opal), but already set up by Kelvaret or another tool.", true};
        case DriveState::Locked:
        case DriveState::Unlocked: return {"\u2714", "Supported: already protected by Kelvaret.", true};
    }
    return {"\u2718", "Not supported: no TCG Opal.", false};
}

}  // namespace

CheckReport build_check_report(const std::vector<DriveEntry>& drives, std::optional<std::string> open_bindings_folder) {
    CheckReport report;
    if (drives.empty()) report.text += "No drives were found. Run the check as administrator.\n";
    for (const auto& drive : drives) {
        Verdict v = verdict_for(drive.state);
        report.supported |= v.supported;
        report.text += fmt::format("Disk {} \u00B7 {} \u00B7 {} \u00B7 {}{}\n", drive.number,
                                   format_drive_display_name(drive), format_drive_size(drive.size),
                                   format_bus_kind(drive.bus), drive.system_drive ? " \u00B7 Windows drive" : "");
        report.text += fmt::format("  {} {}\n\n", v.mark, v.text);
    }
    if (open_bindings_folder) report.text += fmt::format(fmt::runtime(CHECK_FOLDER_OPEN_TEXT), *open_bindings_folder);
    report.text += "\nCtrl+C copies this text.";
    return report;
}

int run_check_report() {
    // Check mode writes nothing: a folder that others can change is only named.
    auto drives = scan_drives(ScanMode::ReadOnly);
    std::optional<std::string> open_folder;
    if (check_bindings_folder().state == BindingsFolderState::OpenToOthers)
        open_folder = file_path_text(get_bindings_folder());
    CheckReport report = build_check_report(drives, std::move(open_folder));
    const char* caption = report.supported ? "Kelvaret check: your computer has a supported drive"
                                           : "Kelvaret check: no supported drive found";
    platform::message_box(utf8_to_utf16(report.text), utf8_to_utf16(caption),
                          platform::MB_OK | (report.supported ? platform::MB_ICONINFORMATION : platform::MB_ICONWARNING));
    return report.supported ? 0 : 1;
}

}  // namespace kv
