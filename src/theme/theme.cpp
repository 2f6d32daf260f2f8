#include "theme/theme.hpp"

#include <imgui_internal.h>

#include <algorithm>

#include "theme/scale.hpp"

namespace kv {

void stroke_rect(ImDrawList* draw_list, ImVec2 min, ImVec2 max, ImU32 colour, float rounding, float thickness) {
    // The toolkit's path runs half a pixel inside the given edges.
    const float inset = (thickness - 1.0f) / 2;
    draw_list->AddRect(ImVec2(min.x + inset, min.y + inset), ImVec2(max.x - inset, max.y - inset), colour,
                       std::max(0.0f, rounding - inset), 0, thickness);
}

void stroke_window_border(Color colour) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    ImDrawList* draw_list = window->DrawList;
    draw_list->PushClipRectFullScreen();
    stroke_rect(draw_list, window->Pos, ImVec2(window->Pos.x + window->Size.x, window->Pos.y + window->Size.y),
                ImGui::GetColorU32(to_imvec4(colour)), window->WindowRounding, line_px());
    draw_list->PopClipRect();
}

void apply_theme() {
    ImGuiStyle style;
    ImGui::StyleColorsLight(&style);
    // The toolkit's own sizes (scroll bars, grabs, indents) at the scale;
    // the theme's own through px, in whole pixels.
    style.ScaleAllSizes(ui_scale());

    style.ItemSpacing = ImVec2(px(ITEM_SPACING), px(ITEM_SPACING));
    style.ItemInnerSpacing = ImVec2(px(ITEM_SPACING), px(ITEM_SPACING / 2));
    style.FramePadding = ImVec2(px(BUTTON_PADDING_X), px(BUTTON_PADDING_Y));
    style.WindowPadding = ImVec2(0, 0);
    style.WindowRounding = scaled(12.0f);
    style.WindowBorderSize = line_px();
    style.ChildRounding = 0.0f;
    style.ChildBorderSize = 0.0f;
    style.FrameRounding = scaled(6.0f);
    style.FrameBorderSize = line_px();
    style.PopupRounding = scaled(8.0f);
    style.PopupBorderSize = line_px();
    style.GrabRounding = scaled(6.0f);
    style.ScrollbarRounding = scaled(6.0f);
    style.TabRounding = scaled(6.0f);
    style.DisplaySafeAreaPadding = ImVec2(px(3), px(3));  // the clip margin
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
