// The panel contents and the drive page. They only draw: a clicked button
// stores its UiAction in the action slot and a clicked card changes the
// selection; the per-frame update acts afterwards.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "theme/palette.hpp"

namespace kv {

const char* state_badge(const DriveState& state);
const Tone& state_tone(const DriveState& state);

void show_top_bar(bool interactive, std::optional<UiAction>& action, const std::vector<DriveEntry>& drives);
void show_status_bar(const App& app);
void show_drive_list_panel(const std::vector<DriveEntry>& drives, std::optional<std::string>& selected_drive_key,
                           bool first_scan_pending, bool interactive);
void show_central_panel(const App& app, bool interactive, std::optional<UiAction>& action);
void show_drive_page(const DriveEntry& drive, bool interactive, std::optional<UiAction>& action);

}  // namespace kv
