// The busy overlay: a card over the dimmed window with the task's progress.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "app/app.hpp"
#include "app/repaint.hpp"
#include "theme/scale.hpp"
#include "theme/theme.hpp"
#include "theme/widgets.hpp"
#include "util/text.hpp"

namespace kv {

namespace {
constexpr std::string_view HAND = "\U0001F446";
constexpr const char* TOUCH_HINT = "The key is blinking \u2014 touch it. Don't unplug the key.";
constexpr float CARD_WIDTH = 380.0f;  // points
}  // namespace

bool is_touch_text(std::string_view text) { return text.find("Touch") != std::string_view::npos; }

std::string overlay_display_text(std::string_view text) {
    while (text.starts_with(HAND)) text.remove_prefix(HAND.size());
    return trim_unicode_white_space(text);
}

Pulse pulse_at(float t) {
    float q = 0.9f * t;
    float p = q - std::trunc(q);
    return {32.0f + 18.0f * p, int(std::clamp((1.0f - p) * 90.0f, 0.0f, 255.0f))};
}

Segment progress_segment(float left, float right, float t) {
    float w = right - left;
    float length = 0.3f * w;
    float q = 0.7f * t;
    float s = q - std::trunc(q);
    float x = left - length + (w + length) * s;
    return {std::max(x, left), std::min(x + length, right)};
}

namespace {

// Centred on the card's content width; `width` in pixels.
void centred(float width) {
    ImGui::SetCursorPosX(ImGui::GetWindowContentRegionMin().x + std::floor(std::max(0.0f, (px(CARD_WIDTH) - width) / 2)));
}

float text_width(std::string_view text, float size) {
    ImFont* font = font_of(size);
    if (!font) font = ImGui::GetFont();
    std::string shown = toolkit_text(text);
    const float card = px(CARD_WIDTH);
    return font->CalcTextSizeA(font_pixel_size(size), card, card, shown.data(), shown.data() + shown.size()).x;
}

void centred_label(std::string_view text, float size, Color colour) {
    centred(std::min(px(CARD_WIDTH), text_width(text, size)));
    label(text, size, colour, FontFamily::Proportional, true);
}

void paint_touch_key(ImVec2 c, float t) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    Pulse pulse = pulse_at(t);
    if (pulse.alpha > 0)
        dl->AddCircleFilled(c, scaled(pulse.radius), to_imu32(ACCENT_COLOR.with_alpha(std::uint8_t(pulse.alpha))), 64);
    dl->AddCircleFilled(c, scaled(32.0f), to_imu32(ACCENT_TINT_COLOR), 64);
    paint_key_glyph(c.x, c.y, 1.0f, ACCENT_COLOR);
}

}  // namespace

void show_busy_card(bool touch, std::string_view text) {
    float t = float(ImGui::GetTime());
    ImGui::Dummy(ImVec2(px(CARD_WIDTH), 0));  // the content width
    gap(-ITEM_SPACING);
    if (touch) {
        centred(px(100));
        ImVec2 place = ImGui::GetCursorScreenPos();
        ImGui::Dummy(ImVec2(px(100), px(100)));
        paint_touch_key(ImVec2(place.x + px(50), place.y + px(50)), t);
    } else {
        gap(12);
        centred(px(40));
        spinner(40, ACCENT_COLOR);
        gap(12);
    }
    gap(6);
    centred_label(text, DIALOG_TITLE_SIZE, TEXT_COLOR);
    if (touch) {
        gap(2);
        centred_label(TOUCH_HINT, MUTED_LABEL_SIZE, MUTED_TEXT_COLOR);
    }
    gap(14);
    centred(px(300));
    ImVec2 min = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(px(300), px(5)));
    ImVec2 max(min.x + px(300), min.y + px(5));
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(min, max, to_imu32(BORDER_COLOR), scaled(2.5f));
    Segment segment = progress_segment(min.x, max.x, t);
    if (segment.end > segment.start)
        dl->AddRectFilled(ImVec2(segment.start, min.y), ImVec2(segment.end, max.y), to_imu32(ACCENT_COLOR),
                          scaled(2.5f));
}

void show_busy_overlay(const App& app) {
    std::string text = app.progress.poisoned() ? std::string() : app.progress.get();
    if (!app.busy || text.empty()) return;

    ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImVec2 screen_min = viewport->Pos;
    ImVec2 screen_max(viewport->Pos.x + viewport->Size.x, viewport->Pos.y + viewport->Size.y);

    // The dim layer: above the panels and any dialog. It takes the pointer,
    // so nothing beneath reacts while a task runs.
    ImGui::SetNextWindowPos(screen_min);
    ImGui::SetNextWindowSize(viewport->Size);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::Begin("##busy_dim", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBackground |
                     ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoFocusOnAppearing);
    ImGui::PopStyleVar(2);
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    ImDrawList* dim = ImGui::GetWindowDrawList();
    dim->PushClipRectFullScreen();
    dim->AddRectFilled(screen_min, screen_max, to_imu32(SHADOW_COLOR.with_alpha(90)));
    dim->PopClipRect();
    ImGui::End();

    bool touch = is_touch_text(text);
    std::string shown = overlay_display_text(text);

    ImGui::SetNextWindowPos(ImVec2((screen_min.x + screen_max.x) / 2, (screen_min.y + screen_max.y) / 2),
                            ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(px(28), px(28)));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, scaled(12.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);  // stroked on pixel edges below
    ImGui::PushStyleColor(ImGuiCol_WindowBg, to_imvec4(WHITE));
    ImGui::PushStyleColor(ImGuiCol_Border, to_imvec4(BORDER_COLOR));
    ImGui::Begin("##busy_card", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoInputs |
                     ImGuiWindowFlags_NoFocusOnAppearing);
    ImGui::PopStyleColor(2);
    ImGui::PopStyleVar(3);
    ImGuiWindow* card = ImGui::GetCurrentWindow();
    ImGui::BringWindowToDisplayFront(card);
    set_shadow_layer(dim);
    paint_shadow_below(card->Pos.x, card->Pos.y, card->Pos.x + card->Size.x, card->Pos.y + card->Size.y, 12.0f, 6.0f,
                       20.0f, SHADOW_COLOR.with_alpha(26));
    show_busy_card(touch, shown);
    stroke_window_border(BORDER_COLOR);
    ImGui::End();

    // The animations run frame after frame while the card is shown.
    request_repaint();
}

}  // namespace kv
