#include "theme/theme.hpp"

namespace kv {

void apply_theme() {
    ImGuiStyle style;
    ImGui::StyleColorsLight(&style);

    style.ItemSpacing = ImVec2(ITEM_SPACING, ITEM_SPACING);
    style.ItemInnerSpacing = ImVec2(ITEM_SPACING, ITEM_SPACING / 2);
    style.FramePadding = ImVec2(BUTTON_PADDING_X, BUTTON_PADDING_Y);
    style.WindowPadding = ImVec2(0, 0);
    style.WindowRounding = 12.0f;
    style.WindowBorderSize = 1.0f;
    style.ChildRounding = 0.0f;
    style.ChildBorderSize = 0.0f;
    style.FrameRounding = 6.0f;
    style.FrameBorderSize = 1.0f;
    style.PopupRounding = 8.0f;
    style.PopupBorderSize = 1.0f;
    style.GrabRounding = 6.0f;
    style.ScrollbarRounding = 6.0f;
    style.TabRounding = 6.0f;
    style.DisplaySafeAreaPadding = ImVec2(3, 3);  // the clip margin
    style.WindowMinSize = ImVec2(1, 1);

    auto set = [&](ImGuiCol slot, Color c) { style.Colors[slot] = to_imvec4(c); };
    set(ImGuiCol_Text, TEXT_COLOR);
    set(ImGuiCol_TextDisabled, MUTED_TEXT_COLOR);
    set(ImGuiCol_WindowBg, WHITE);
    set(ImGuiCol_ChildBg, TRANSPARENT);
    set(ImGuiCol_PopupBg, WHITE);
    set(ImGuiCol_Border, BORDER_COLOR);
    set(ImGuiCol_BorderShadow, TRANSPARENT);
    set(ImGuiCol_FrameBg, WHITE);
    set(ImGuiCol_FrameBgHovered, SURFACE_COLOR);
    set(ImGuiCol_FrameBgActive, SURFACE_COLOR);
    set(ImGuiCol_Button, WHITE);
    set(ImGuiCol_ButtonHovered, SURFACE_COLOR);
    set(ImGuiCol_ButtonActive, SURFACE_COLOR);
    set(ImGuiCol_Header, SURFACE_COLOR);
    set(ImGuiCol_HeaderHovered, SURFACE_COLOR);
    set(ImGuiCol_HeaderActive, SURFACE_COLOR);
    set(ImGuiCol_CheckMark, TEXT_COLOR);
    set(ImGuiCol_TextSelectedBg, ACCENT_TINT_COLOR);
    set(ImGuiCol_Separator, BORDER_COLOR);
    set(ImGuiCol_SeparatorHovered, HOVER_BORDER_COLOR);
    set(ImGuiCol_SeparatorActive, HOVER_BORDER_COLOR);
    set(ImGuiCol_ScrollbarBg, TRANSPARENT);
    set(ImGuiCol_ScrollbarGrab, BORDER_COLOR);
    set(ImGuiCol_ScrollbarGrabHovered, HOVER_BORDER_COLOR);
    set(ImGuiCol_ScrollbarGrabActive, HOVER_BORDER_COLOR);
    set(ImGuiCol_NavHighlight, TRANSPARENT);
    set(ImGuiCol_ModalWindowDimBg, SHADOW_COLOR.with_alpha(70));

    ImGui::GetStyle() = style;
}

}  // namespace kv
