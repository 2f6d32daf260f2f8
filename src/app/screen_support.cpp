#include "app/screen_support.hpp"

#include <imgui.h>

#include <cmath>

namespace kv {

unsigned int packed_colour(Color colour) { return IM_COL32(colour.r, colour.g, colour.b, colour.a); }

float text_width(std::string_view text, float size, FontFamily family) {
    ImFont* font = font_of(size, family);
    if (!font) font = ImGui::GetFont();
    return font->CalcTextSizeA(font_pixel_size(size), 1e9f, 0.0f, text.data(), text.data() + text.size()).x;
}

Response draw_page_button(const PageButton& button, std::optional<UiAction>& action) {
    Response response;
    switch (button.style) {
        case ButtonStyle::Primary: response = primary_button(button.label, button.enabled); break;
        case ButtonStyle::Secondary: response = secondary_button(button.label, button.enabled); break;
        case ButtonStyle::Danger: response = danger_button(button.label, button.enabled); break;
        case ButtonStyle::Quiet: response = quiet_button(button.label, button.enabled); break;
    }
    if (response.clicked && button.enabled) action = button.action;
    return response;
}

void draw_button_row(const std::vector<PageButton>& buttons, std::optional<UiAction>& action) {
    if (buttons.empty()) return;
    // Quiet buttons are 36 high, the others 40: centre them on one line.
    const float top = ImGui::GetCursorPosY();
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        if (i > 0) ImGui::SameLine();
        centre_next_item(top, 40.0f, buttons[i].style == ButtonStyle::Quiet ? 36.0f : 40.0f);
        ImGui::PushID(static_cast<int>(i));
        draw_page_button(buttons[i], action);
        ImGui::PopID();
    }
}

void centre_next_item(float line_top, float line_height, float height) {
    ImGui::SetCursorPosY(line_top + std::floor((px(line_height) - px(height)) / 2.0f));
}

}  // namespace kv
