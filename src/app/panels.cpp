// The top bar, the status bar, the drive list and the central panel.
#include <imgui.h>

#include <cmath>

#include "app/drive_page_model.hpp"
#include "app/screen_support.hpp"
#include "app/screens.hpp"
#include "disk/inventory.hpp"

namespace kv {

namespace {

constexpr float TOOLBAR_HEIGHT = 40.0f;
constexpr float HEADER_ICON_SIZE = 30.0f;
constexpr float PILL_HEIGHT = SMALL_SIZE + 2 * 3.0f + 2.0f;

void show_toolbar(bool interactive, std::optional<UiAction>& action, const std::vector<DriveEntry>& drives) {
    const PageButton buttons[] = {
        {ButtonStyle::Secondary, "Refresh", UiAction{UiAction::Refresh}, interactive},
        {ButtonStyle::Secondary, "Check key", UiAction{UiAction::CheckKey}, interactive},
        {ButtonStyle::Secondary, "Lock all", UiAction{UiAction::LockAll}, interactive && lock_all_available(drives)},
    };
    RightToLeftRow row(TOOLBAR_HEIGHT);
    for (const auto& button : buttons) {
        row.place(button_width(button.label));
        draw_page_button(button, action);
    }
}

void show_header(bool interactive, std::optional<UiAction>& action, const std::vector<DriveEntry>& drives) {
    const float top = ImGui::GetCursorPosY();
    centre_next_item(top, TOOLBAR_HEIGHT, HEADER_ICON_SIZE);
    paint_key_icon(HEADER_ICON_SIZE);
    ImGui::SameLine(0.0f, px(4.0f));
    centre_next_item(top, TOOLBAR_HEIGHT, WORDMARK_SIZE);
    show_wordmark(WORDMARK_SIZE);
    ImGui::SameLine(0.0f, px(8.0f));
    centre_next_item(top, TOOLBAR_HEIGHT, PILL_HEIGHT);
    pill(NEUTRAL_TONE, "Opal SED + FIDO2");
    ImGui::SameLine();
    ImGui::SetCursorPosY(top);
    show_toolbar(interactive, action, drives);
}

void show_drive_row(const DriveEntry& drive) {
    const Tone& tone = state_tone(drive.state);
    paint_drive_avatar(drive_avatar_text(drive), 38.0f, tone);
    ImGui::SameLine();
    ImGui::BeginGroup();
    // Wrapped at the card's inner edge: a card narrowed by the list's scroll
    // bar keeps its right border.
    label(format_drive_display_name(drive), BODY_SIZE, TEXT_COLOR);
    label(drive_row_details(drive), SMALL_SIZE, MUTED_TEXT_COLOR);
    pill(tone, state_badge(drive.state));
    ImGui::EndGroup();
}

// The selection changes after the loop, so every card of this frame is
// drawn against the same selection.
void show_drive_list(const std::vector<DriveEntry>& drives, std::optional<std::string>& selected_drive_key,
                     bool interactive) {
    std::optional<std::string> clicked;
    for (std::size_t i = 0; i < drives.size(); ++i) {
        const DriveEntry& drive = drives[i];
        std::string key = make_drive_key(drive);
        const bool selected = selected_drive_key && *selected_drive_key == key;
        FrameStyle card;
        card.fill = selected ? WHITE : SURFACE_COLOR;
        card.border = selected ? ACCENT_COLOR : BORDER_COLOR;
        card.rounding = 8.0f;
        card.margin_left = card.margin_right = card.margin_top = card.margin_bottom = 10.0f;
        card.full_width = true;
        ImGui::PushID(static_cast<int>(i));
        begin_frame(card);
        show_drive_row(drive);
        Response response = end_frame(true);
        ImGui::PopID();
        if (response.clicked && interactive) clicked = std::move(key);
        gap(6.0f);
    }
    if (clicked) selected_drive_key = std::move(clicked);
}

void show_empty_state() {
    const float width = ImGui::GetContentRegionAvail().x;
    const float start = ImGui::GetCursorPosX();
    ImGui::SetCursorPosX(start + std::floor((width - px(64.0f)) / 2.0f));
    paint_key_icon(64.0f);
    gap(8.0f);
    constexpr const char* text = "Connect an Opal self-encrypting drive.";
    ImGui::SetCursorPosX(start + std::floor((width - text_width(text, MUTED_LABEL_SIZE)) / 2.0f));
    muted_label(text);
}

}  // namespace

void show_top_bar(bool interactive, std::optional<UiAction>& action, const std::vector<DriveEntry>& drives) {
    show_header(interactive, action, drives);
}

void show_status_bar(const App& app) {
    label(app.status_line, SMALL_SIZE, MUTED_TEXT_COLOR, FontFamily::Proportional, false);
}

void show_drive_list_panel(const std::vector<DriveEntry>& drives, std::optional<std::string>& selected_drive_key,
                           bool first_scan_pending, bool interactive) {
    label("Drives", HEADING_LABEL_SIZE, MUTED_TEXT_COLOR, FontFamily::Proportional, false);
    gap(4.0f);
    if (drives.empty() && !first_scan_pending) muted_label("No drives found.");
    ImGui::BeginChild("drive-list-scroll", ImVec2(0, 0), false, ImGuiWindowFlags_NoBackground);
    show_drive_list(drives, selected_drive_key, interactive);
    ImGui::EndChild();
}

void show_central_panel(const App& app, bool interactive, std::optional<UiAction>& action) {
    if (const DriveEntry* selected = find_selected_drive(app)) {
        DriveEntry copy = clone_drive_entry(*selected);
        ImGui::BeginChild("drive-page-scroll", ImVec2(0, 0), false, ImGuiWindowFlags_NoBackground);
        show_drive_page(copy, interactive, action);
        ImGui::EndChild();
        return;
    }
    gap(40.0f);
    show_empty_state();
}

}  // namespace kv
