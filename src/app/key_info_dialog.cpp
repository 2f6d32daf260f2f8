// The body of the security-key dialog: what the plugged-in key reports.
#include <imgui.h>

#include "app/dialog_model.hpp"
#include "app/dialogs.hpp"
#include "theme/scale.hpp"
#include "theme/widgets.hpp"

namespace kv {

namespace {

void show_key_info_row(const KeyInfoRow& row) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    label(row.first, BODY_SIZE, MUTED_TEXT_COLOR, FontFamily::Proportional, false);
    ImGui::TableNextColumn();
    label(row.second);
}

// 16 points between the columns and 6 between the rows.
void show_key_info_grid(const KeyInfo& info) {
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(px(8.0f), px(3.0f)));
    if (ImGui::BeginTable("key-info-grid", 2, ImGuiTableFlags_SizingFixedFit)) {
        ImGui::TableSetupColumn("name", ImGuiTableColumnFlags_WidthFixed);
        ImGui::TableSetupColumn("value", ImGuiTableColumnFlags_WidthStretch);
        for (const auto& row : key_info_rows(info)) show_key_info_row(row);
        ImGui::EndTable();
    }
    ImGui::PopStyleVar();
}

}  // namespace

DialogButtons show_security_key_dialog(const KeyInfo& info) {
    show_key_info_grid(info);
    if (!info.hmac_secret) {
        gap(8.0f);
        tone_box(RED_TONE, NO_HMAC_SECRET_NOTICE);
    }
    return show_dialog_buttons("Close", true, std::nullopt);
}

}  // namespace kv
