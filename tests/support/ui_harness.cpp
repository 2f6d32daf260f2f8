#include "support/ui_harness.hpp"

#include <imgui_internal.h>

#include "theme/fonts.hpp"
#include "theme/scale.hpp"
#include "theme/theme.hpp"

namespace kv::test {

UiHarness::UiHarness(bool fonts, float scale) {
    set_ui_scale(scale);
    context_ = ImGui::CreateContext();
    ImGui::SetCurrentContext(context_);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.DisplaySize = ImVec2(960, 640);
    io.DeltaTime = 1.0f / 60.0f;
    io.ConfigFlags &= ~ImGuiConfigFlags_NavEnableKeyboard;
    for (int key = 0; key < ImGuiKey_COUNT; ++key) io.KeyMap[key] = key;
    if (fonts) {
        FontSet set = default_font_set();
        add_font_if_present(std::filesystem::path(SYMBOLA_PATH).parent_path(), set, "segoe_sym",
                            std::filesystem::path(SYMBOLA_PATH).filename().string(), FontFamily::Proportional, false);
        install_fonts(set);
    } else {
        install_fonts(FontSet{});
    }
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    apply_theme();
    record_drawn_items(true);
}

UiHarness::~UiHarness() {
    record_drawn_items(false);
    install_fonts(FontSet{});  // forget the fonts of this context
    ImGui::DestroyContext(context_);
    set_ui_scale(1.0f);
}

UiHarness::Draw UiHarness::in_window(Draw inner) {
    return [inner = std::move(inner)] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(20, 20));
        ImGui::Begin("##test", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        ImGui::PopStyleVar();
        inner();
        ImGui::End();
    };
}

void UiHarness::frame(const Draw& draw, float dt) {
    ImGui::SetCurrentContext(context_);
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = dt;
    drawn_items().clear();
    ImGui::NewFrame();
    if (draw) draw();
    ImGui::Render();
    items_ = drawn_items();
    ++frames_;
    io.ClearInputCharacters();
}

void UiHarness::click(float x, float y, const Draw& draw) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(x, y);
    frame(draw);
    io.MouseDown[0] = true;
    frame(draw);
    io.MouseDown[0] = false;
    frame(draw);
}

bool UiHarness::click_item(std::string_view text, const Draw& draw) {
    const DrawnItem* item = find(text);
    if (!item) return false;
    float x = (item->rect.min_x + item->rect.max_x) / 2, y = (item->rect.min_y + item->rect.max_y) / 2;
    click(x, y, draw);
    return true;
}

void UiHarness::press_key(ImGuiKey key, const Draw& draw) {
    ImGuiIO& io = ImGui::GetIO();
    io.KeysDown[io.KeyMap[key]] = true;
    frame(draw);
    io.KeysDown[io.KeyMap[key]] = false;
    frame(draw);
}

void UiHarness::type(std::string_view utf8, const Draw& draw) {
    std::string text(utf8);
    ImGui::GetIO().AddInputCharactersUTF8(text.c_str());
    frame(draw);
}

const DrawnItem* UiHarness::find(std::string_view text, std::optional<DrawnItem::Kind> kind) const {
    for (const auto& item : items_)
        if (item.text == text && (!kind || item.kind == *kind)) return &item;
    return nullptr;
}

std::string UiHarness::drawn_text() const {
    std::string out;
    for (const auto& item : items_) {
        if (item.kind == DrawnItem::TextField) continue;
        out += item.text;
        out += '\n';
    }
    return out;
}

double UiHarness::time() const { return context_->Time; }

}  // namespace kv::test
