// The drive page, drawn from its model.
#include <imgui.h>

#include "app/drive_page_model.hpp"
#include "app/screen_support.hpp"
#include "app/screens.hpp"

namespace kv {

namespace {

constexpr float KEY_MARK_SIZE = 32.0f;
constexpr float QUIET_BUTTON_HEIGHT = 36.0f;

void show_drive_header(const DriveHeader& header) {
    paint_drive_avatar(header.avatar, 56.0f, header.avatar_tone);
    ImGui::SameLine(0.0f, px(6.0f));
    ImGui::BeginGroup();
    label(header.name, PAGE_NAME_SIZE, TEXT_COLOR, FontFamily::Proportional, false);
    muted_label(header.details);
    for (std::size_t i = 0; i < header.pills.size(); ++i) {
        if (i > 0) ImGui::SameLine();
        pill(header.pills[i].tone, header.pills[i].text);
    }
    ImGui::EndGroup();
}

void show_state_box(const StateBox& box, std::optional<UiAction>& action) {
    tone_box(box.tone, box.text);
    if (box.note) {
        gap(6.0f);
        muted_label(*box.note);
    }
    if (box.steps) {
        gap(8.0f);
        muted_label(*box.steps);
    }
    if (!box.buttons.empty()) {
        gap(10.0f);
        draw_button_row(box.buttons, action);
    }
}

// A gap of 18, the heading, a gap of 4, then the body in a section card.
template <class Body>
void section(const char* heading, Body&& body) {
    gap(18.0f);
    label(heading, HEADING_LABEL_SIZE, MUTED_TEXT_COLOR, FontFamily::Proportional, false);
    gap(4.0f);
    FrameStyle card;
    card.fill = WHITE;
    card.border = BORDER_COLOR;
    card.rounding = 8.0f;
    card.margin_left = card.margin_right = card.margin_top = card.margin_bottom = 16.0f;
    card.shadow_offset_y = 1.0f;
    card.shadow_blur = 2.0f;
    card.shadow = SHADOW_COLOR.with_alpha(13);
    card.full_width = true;
    ImGui::PushID(heading);
    begin_frame(card);
    body();
    end_frame();
    ImGui::PopID();
}

// The product icon's key at the unit 0.6 on a tinted disc.
void paint_key_mark() {
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const float size = px(KEY_MARK_SIZE);
    ImGui::Dummy(ImVec2(size, size));
    const float cx = origin.x + size / 2, cy = origin.y + size / 2;
    ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(cx, cy), scaled(16.0f), packed_colour(ACCENT_TINT_COLOR), 32);
    paint_key_glyph(cx, cy, 0.6f, ACCENT_COLOR);
}

void show_key_row(const KeyRow& row, std::optional<UiAction>& action) {
    const float top = ImGui::GetCursorPosY();
    constexpr float row_height = 40.0f;
    centre_next_item(top, row_height, KEY_MARK_SIZE);
    paint_key_mark();
    ImGui::SameLine();
    ImGui::SetCursorPosY(top);
    ImGui::BeginGroup();
    label(row.name, BODY_SIZE, TEXT_COLOR, FontFamily::Proportional, false);
    muted_label(row.linked);
    ImGui::EndGroup();
    ImGui::SameLine();
    ImGui::SetCursorPosY(top);
    RightToLeftRow buttons(row_height);
    buttons.place(button_width(row.remove.label), QUIET_BUTTON_HEIGHT);
    draw_page_button(row.remove, action);
    buttons.place(button_width(row.rename.label), QUIET_BUTTON_HEIGHT);
    draw_page_button(row.rename, action);
}

void show_keys_section(const KeysSection& keys, std::optional<UiAction>& action) {
    for (std::size_t i = 0; i < keys.rows.size(); ++i) {
        if (i > 0) separator(6.0f);
        ImGui::PushID(static_cast<int>(i));
        show_key_row(keys.rows[i], action);
        ImGui::PopID();
    }
    gap(6.0f);
    draw_button_row({keys.add_key, keys.show_recovery_key}, action);
}

void show_binding_section(const BindingSection& binding, std::optional<UiAction>& action) {
    muted_label(binding.note);
    gap(6.0f);
    draw_button_row(binding.buttons, action);
}

void show_preboot_section(const PrebootSection& preboot, std::optional<UiAction>& action) {
    pill(preboot.status.tone, preboot.status.text);
    gap(4.0f);
    muted_label(PREBOOT_EXPLANATION);
    if (preboot.sleep) {
        gap(8.0f);
        if (preboot.sleep->sleep_possible) {
            tone_box(AMBER_TONE, SLEEP_WARNING);
            for (const auto& bullet : preboot.sleep->bullets) muted_label(bullet);
            gap(4.0f);
            if (preboot.sleep->hibernate) draw_page_button(*preboot.sleep->hibernate, action);
        } else {
            pill(GREEN_TONE, "Sleep off \u00b7 lid and sleep button hibernate");
        }
    }
    gap(6.0f);
    draw_button_row(preboot.buttons, action);
}

void show_danger_zone(const DangerZone& zone, std::optional<UiAction>& action) {
    if (!zone.psid_reset) {  // the Windows drive
        draw_button_row(zone.protection_row, action);
        muted_label(zone.note);
        return;
    }
    if (!zone.protection_row.empty()) {
        draw_button_row(zone.protection_row, action);
        gap(6.0f);
    }
    draw_page_button(*zone.psid_reset, action);
    muted_label(zone.note);
}

}  // namespace

void show_drive_page(const DriveEntry& drive, bool interactive, std::optional<UiAction>& action) {
    const DrivePageModel page = drive_page_model(drive, interactive, read_sleep_risks());
    show_drive_header(page.header);
    gap(14.0f);
    show_state_box(page.state_box, action);
    if (page.keys) section(KEYS_SECTION_HEADING, [&] { show_keys_section(*page.keys, action); });
    if (page.binding) section(BINDING_SECTION_HEADING, [&] { show_binding_section(*page.binding, action); });
    if (page.preboot) section(PREBOOT_SECTION_HEADING, [&] { show_preboot_section(*page.preboot, action); });
    if (page.danger) section(DANGER_SECTION_HEADING, [&] { show_danger_zone(*page.danger, action); });
}

}  // namespace kv
