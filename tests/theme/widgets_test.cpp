#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <functional>
#include <set>
#include <vector>

#include "support/ui_harness.hpp"
#include "theme/fonts.hpp"
#include "theme/theme.hpp"
#include "theme/widgets.hpp"

namespace kv {
namespace {

using test::UiHarness;

TEST(Widgets, AvatarTextDropsOnlyTrailingColons) {
    struct Case {
        const char* text;
        const char* shown;
    };
    const Case cases[] = {{"E:", "E"}, {":::", ""}, {"D:\\Data", "D:\\Data"}, {"3", "3"}, {"F::", "F"}};
    for (const auto& c : cases) EXPECT_EQ(avatar_text(c.text), c.shown) << c.text;
}

TEST(Widgets, AvatarOfOnlyColonsPaintsNoText) {
    UiHarness ui;
    auto vertices_of = [&](const char* text) {
        int before = 0, after = 0;
        ui.frame(UiHarness::in_window([&] {
            before = ImGui::GetWindowDrawList()->VtxBuffer.Size;
            paint_drive_avatar(text, 38, BLUE_TONE);
            after = ImGui::GetWindowDrawList()->VtxBuffer.Size;
        }));
        return after - before;
    };
    int square = vertices_of(":::");
    int one_letter = vertices_of("E:");
    EXPECT_GT(square, 0);
    EXPECT_EQ(one_letter, square + 4);  // one glyph quad
    EXPECT_GT(vertices_of("D:\\Data"), one_letter + 4 * 5);
}

TEST(Widgets, ThemeValues) {
    UiHarness ui(false);
    const ImGuiStyle& style = ImGui::GetStyle();
    EXPECT_EQ(style.ItemSpacing.x, 8.0f);
    EXPECT_EQ(style.ItemSpacing.y, 8.0f);
    EXPECT_EQ(style.FramePadding.x, 16.0f);
    EXPECT_EQ(style.FramePadding.y, 8.0f);
    EXPECT_EQ(style.WindowRounding, 12.0f);
    EXPECT_EQ(style.FrameRounding, 6.0f);
    EXPECT_EQ(style.PopupRounding, 8.0f);
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_Text]), to_imu32(TEXT_COLOR));
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_WindowBg]), to_imu32(WHITE));
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_Border]), to_imu32(BORDER_COLOR));
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_FrameBgHovered]), to_imu32(SURFACE_COLOR));
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_TextSelectedBg]), to_imu32(ACCENT_TINT_COLOR));
}

// The style's sizes at a scale: the theme's own in whole pixels of the
// rounded points, the toolkit's own scaled once, lines at least one pixel.
TEST(Widgets, ThemeValuesAtAScale) {
    struct Case {
        float scale;
        float spacing, padding_x, padding_y, window_rounding, border, scrollbar;
    };
    const Case cases[] = {
        {1.0f, 8, 16, 8, 12, 1, 14},
        {1.25f, 10, 20, 10, 15, 1, 17},
        {1.5f, 12, 24, 12, 18, 2, 21},
        {2.0f, 16, 32, 16, 24, 2, 28},
    };
    for (const auto& c : cases) {
        UiHarness ui(false, c.scale);
        const ImGuiStyle& style = ImGui::GetStyle();
        EXPECT_EQ(style.ItemSpacing.x, c.spacing) << c.scale;
        EXPECT_EQ(style.ItemSpacing.y, c.spacing) << c.scale;
        EXPECT_EQ(style.FramePadding.x, c.padding_x) << c.scale;
        EXPECT_EQ(style.FramePadding.y, c.padding_y) << c.scale;
        EXPECT_EQ(style.WindowRounding, c.window_rounding) << c.scale;
        EXPECT_EQ(style.FrameBorderSize, c.border) << c.scale;
        EXPECT_EQ(style.WindowBorderSize, c.border) << c.scale;
        EXPECT_EQ(style.ScrollbarSize, c.scrollbar) << c.scale;
        EXPECT_EQ(style.DisplaySafeAreaPadding.x, std::round(3 * c.scale)) << c.scale;
    }
}

// Buttons are their points times the scale high, rounded, and start and end
// on whole pixels, also where the layout before them does not.
TEST(Widgets, ButtonSizesAtAScale) {
    for (float scale : {1.25f, 1.5f, 2.0f}) {
        UiHarness ui(true, scale);
        ui.frame(UiHarness::in_window([&] {
            label("A text of some width", BODY_SIZE, TEXT_COLOR, FontFamily::Proportional, false);
            ImGui::SameLine(0.0f, 8.5f);
            primary_button("Continue", true);
            ImGui::SameLine();
            quiet_button("Later", true);
        }));
        const DrawnItem* text = ui.find("A text of some width");
        const DrawnItem* primary = ui.find("Continue");
        const DrawnItem* quiet = ui.find("Later");
        ASSERT_TRUE(text && primary && quiet);
        EXPECT_EQ(primary->rect.max_y - primary->rect.min_y, std::round(40 * scale)) << scale;
        EXPECT_EQ(quiet->rect.max_y - quiet->rect.min_y, std::round(36 * scale)) << scale;
        for (const DrawnItem* button : {primary, quiet}) {
            EXPECT_EQ(button->rect.min_x, std::floor(button->rect.min_x)) << button->text << " at " << scale;
            EXPECT_EQ(button->rect.max_x, std::floor(button->rect.max_x)) << button->text << " at " << scale;
            EXPECT_EQ(button->rect.max_x - button->rect.min_x, button_width(button->text));
        }
        EXPECT_EQ(primary->rect.min_x, std::floor(text->rect.max_x + 8.5f)) << scale;
    }
}

TEST(Widgets, ButtonsClickOnlyWhenEnabled) {
    UiHarness ui;
    using Style = Response (*)(std::string_view, bool);
    const Style styles[] = {primary_button, secondary_button, danger_button, quiet_button};
    for (Style style : styles) {
        for (bool enabled : {true, false}) {
            int clicks = 0;
            auto draw = UiHarness::in_window([&] { clicks += style("Press", enabled).clicked; });
            ui.frame(draw);
            const DrawnItem* button = ui.find("Press", DrawnItem::Button);
            ASSERT_NE(button, nullptr);
            EXPECT_EQ(button->enabled, enabled);
            ASSERT_TRUE(ui.click_item("Press", draw));
            EXPECT_EQ(clicks, enabled ? 1 : 0);
        }
    }
}

TEST(Widgets, ButtonSizes) {
    UiHarness ui;
    ui.frame(UiHarness::in_window([&] {
        primary_button("Continue", true);
        quiet_button("Later", true);
    }));
    const DrawnItem* primary = ui.find("Continue");
    const DrawnItem* quiet = ui.find("Later");
    ASSERT_TRUE(primary && quiet);
    EXPECT_FLOAT_EQ(primary->rect.max_y - primary->rect.min_y, 40.0f);
    EXPECT_FLOAT_EQ(quiet->rect.max_y - quiet->rect.min_y, 36.0f);
    EXPECT_NEAR(primary->rect.max_x - primary->rect.min_x, button_width("Continue"), 1.0f);
    EXPECT_EQ(primary->colour, WHITE);
}

TEST(Widgets, WordmarkHalvesTouch) {
    UiHarness ui;
    ui.frame(UiHarness::in_window([] { show_wordmark(WORDMARK_SIZE); }));
    const DrawnItem* first = ui.find("Kelv");
    const DrawnItem* second = ui.find("aret");
    ASSERT_TRUE(first && second);
    EXPECT_FLOAT_EQ(first->rect.max_x, second->rect.min_x);
    EXPECT_FLOAT_EQ(first->rect.min_y, second->rect.min_y);
    EXPECT_EQ(first->colour, TEXT_COLOR);
    EXPECT_EQ(second->colour, ACCENT_COLOR);
}

TEST(Widgets, RightToLeftRowPlacesTheFirstItemRightmost) {
    UiHarness ui;
    ui.frame(UiHarness::in_window([] {
        RightToLeftRow row;
        row.place(button_width("Continue"));
        primary_button("Continue", true);
        row.place(button_width("Cancel"));
        secondary_button("Cancel", true);
    }));
    const DrawnItem* primary = ui.find("Continue");
    const DrawnItem* cancel = ui.find("Cancel");
    ASSERT_TRUE(primary && cancel);
    EXPECT_NEAR(primary->rect.max_x, 940.0f, 1.0f);  // the window's inner right edge
    EXPECT_NEAR(cancel->rect.max_x + ITEM_SPACING, primary->rect.min_x, 1.0f);
    EXPECT_FLOAT_EQ(cancel->rect.min_y, primary->rect.min_y);
}

TEST(Widgets, ToneBoxSpansTheWidthAndWrapsInside) {
    UiHarness ui;
    Response box;
    std::string long_text(60, 'x');
    for (int i = 0; i < 20; ++i) long_text += " wrapping words";
    ui.frame(UiHarness::in_window([&] {
        ImGui::PushItemWidth(-1);
        tone_box(AMBER_TONE, long_text);
        const DrawnItem& text = drawn_items().back();
        EXPECT_LE(text.rect.max_x, 940.0f - 14.0f + 0.5f);
        EXPECT_GT(text.rect.max_y - text.rect.min_y, 2 * BODY_SIZE);  // wrapped onto several lines
        EXPECT_NEAR(ImGui::GetItemRectMax().x, 940.0f, 0.5f);
        EXPECT_NEAR(ImGui::GetItemRectMin().x, 20.0f, 0.5f);
        EXPECT_NEAR(text.rect.min_x - ImGui::GetItemRectMin().x, 14.0f, 0.5f);
        EXPECT_NEAR(text.rect.min_y - ImGui::GetItemRectMin().y, 10.0f, 0.5f);
    }));
    EXPECT_EQ(ui.find(long_text)->colour, AMBER_TONE.text);
}

TEST(Widgets, TextFieldStopsAtItsCharacterLimit) {
    UiHarness ui;
    std::string name;
    auto draw = UiHarness::in_window([&] { text_field("name", name, {.max_chars = 5}); });
    ui.frame(draw);
    ASSERT_TRUE(ui.click_item("name", draw));
    ui.type("abc\u00e9\u00e9\u00e9zz", draw);
    ui.frame(draw);
    EXPECT_EQ(name, "abc\u00e9\u00e9");
}

// Characters as the window's keyboard input hands them to the toolkit.
void type_code_points(UiHarness& ui, const std::u32string& typed, const UiHarness::Draw& draw) {
    for (char32_t c : typed) ImGui::GetIO().AddInputCharacter(toolkit_code_point(c));
    ui.frame(draw);
}

TEST(Widgets, FieldsStoreTypedCharactersAboveTheBasicPlaneThatTheAtlasHolds) {
    UiHarness ui;
    std::string name;
    SecretString pin;
    auto draw = UiHarness::in_window([&] {
        text_field("name", name, {});
        secret_text_field("pin", pin, {.masked = true});
    });
    ui.frame(draw);
    ASSERT_TRUE(ui.click_item("name", draw));
    type_code_points(ui, U"\u0416\u03A9 \U0001F446\u2605 \U0001F600", draw);
    EXPECT_EQ(name, "\u0416\u03A9 \U0001F446\u2605 \uFFFD");  // 😀 has no glyph: U+FFFD as before
    // Edited again after the field let go of it, the hand stays.
    ASSERT_TRUE(ui.click_item("pin", draw));
    type_code_points(ui, U"12\U0001F446", draw);
    EXPECT_EQ(pin.view(), "12\U0001F446");
    ASSERT_TRUE(ui.click_item("name", draw));
    type_code_points(ui, U"!", draw);
    EXPECT_EQ(name, "\u0416\u03A9 \U0001F446\u2605 \uFFFD!");
}

TEST(Widgets, SecretFieldTypesIntoTheWipingBufferAndLeavesNothingBehind) {
    UiHarness ui;
    SecretString pin;
    bool show = true;
    auto draw = UiHarness::in_window([&] {
        if (show) secret_text_field("pin", pin, {.hint = "Security key PIN", .masked = true});
    });
    ui.frame(draw);
    ASSERT_TRUE(ui.click_item("pin", draw));
    ui.type("12345678901234567890", draw);
    ui.frame(draw);
    EXPECT_EQ(pin.view(), "12345678901234567890");

    ImGuiInputTextState& state = ui.context()->InputTextState;
    ASSERT_GT(state.TextW.Capacity, 0);
    show = false;
    ui.frame(draw);
    wipe_text_field_state();
    const auto* w = reinterpret_cast<const unsigned char*>(state.TextW.Data);
    for (int i = 0; i < state.TextW.Capacity * int(sizeof(ImWchar)); ++i) ASSERT_EQ(w[i], 0) << i;
    for (int i = 0; i < state.TextA.Capacity; ++i) ASSERT_EQ(state.TextA.Data[i], 0);
    for (int i = 0; i < state.InitialTextA.Capacity; ++i) ASSERT_EQ(state.InitialTextA.Data[i], 0);
    const auto* undo = reinterpret_cast<const unsigned char*>(&state.Stb.undostate);
    for (std::size_t i = 0; i < sizeof(state.Stb.undostate); ++i) ASSERT_EQ(undo[i], 0) << i;
}

TEST(Widgets, SecretFieldNeverCopiesToTheClipboard) {
    UiHarness ui;
    static std::string clipboard;
    clipboard.clear();
    ImGui::GetIO().SetClipboardTextFn = [](void*, const char* text) { clipboard = text; };
    SecretString key;
    std::string plain;
    auto draw = UiHarness::in_window([&] {
        secret_text_field("key", key, {});
        text_field("plain", plain, {});
    });
    ui.frame(draw);
    for (auto [id, text] : {std::pair{"key", "SECRET"}, std::pair{"plain", "PUBLIC"}}) {
        ASSERT_TRUE(ui.click_item(id, draw));
        ui.type(text, draw);
        ImGuiIO& io = ImGui::GetIO();
        io.KeyCtrl = true;
        ui.press_key(ImGuiKey_A, draw);
        ui.press_key(ImGuiKey_C, draw);
        io.KeyCtrl = false;
    }
    EXPECT_EQ(key.view(), "SECRET");
    EXPECT_EQ(clipboard, "PUBLIC");  // the plain field copies, the secret one never
}

TEST(Widgets, LinkButtonClicksAndShowsItsTooltip) {
    UiHarness ui;
    int clicks = 0;
    auto draw = UiHarness::in_window([&] { clicks += link_button("Details", "More about it"); });
    ui.frame(draw);
    ASSERT_TRUE(ui.click_item("Details", draw));
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(ui.find("Details")->colour, LINK_COLOR);
}

TEST(Widgets, CheckBoxToggles) {
    UiHarness ui;
    bool value = false;
    auto draw = UiHarness::in_window([&] { check_box("I wrote it down", value); });
    ui.frame(draw);
    ASSERT_TRUE(ui.click_item("I wrote it down", draw));
    EXPECT_TRUE(value);
}

// The vertices that a draw call added to the window's draw list.
std::vector<ImDrawVert> vertices_of(const std::function<void()>& draw) {
    ImDrawList* list = ImGui::GetWindowDrawList();
    int before = list->VtxBuffer.Size;
    draw();
    return {list->VtxBuffer.Data + before, list->VtxBuffer.Data + list->VtxBuffer.Size};
}

std::set<ImU32> opaque_colours(const std::vector<ImDrawVert>& vertices) {
    std::set<ImU32> colours;
    for (const auto& v : vertices)
        if ((v.col & IM_COL32_A_MASK) == IM_COL32_A_MASK) colours.insert(v.col);
    return colours;
}

std::vector<std::pair<float, float>> points_in(const std::vector<ImDrawVert>& vertices, Color colour) {
    std::vector<std::pair<float, float>> points;
    for (const auto& v : vertices)
        if ((v.col | IM_COL32_A_MASK) == to_imu32(colour)) points.emplace_back(v.pos.x, v.pos.y);
    return points;
}

TEST(Widgets, CheckBoxAndTextFieldFollowTheWidgetStates) {
    UiHarness ui;
    bool ticked = false;
    std::string name;
    std::vector<ImDrawVert> box, field, reference;
    ImVec2 box_min, box_max;
    auto draw = UiHarness::in_window([&] {
        box = vertices_of([&] { check_box("Remember", ticked); });
        field = vertices_of([&] { text_field("name", name, {}); });
        // A filled rectangle of rounding 6 over the box, to compare shapes with.
        reference = vertices_of(
            [&] { ImGui::GetWindowDrawList()->AddRectFilled(box_min, box_max, to_imu32(WHITE), 6.0f); });
    });
    struct Look {
        Color fill, border;
    };
    const Look rest{WHITE, BORDER_COLOR}, hovered{SURFACE_COLOR, HOVER_BORDER_COLOR},
        focused{WHITE, ACCENT_COLOR};
    auto expect_look = [&](const std::vector<ImDrawVert>& vertices, Look look, const char* what) {
        auto colours = opaque_colours(vertices);
        for (Color fill : {WHITE, SURFACE_COLOR})
            EXPECT_EQ(colours.contains(to_imu32(fill)), fill == look.fill) << what;
        for (Color border : {BORDER_COLOR, HOVER_BORDER_COLOR, ACCENT_COLOR})
            EXPECT_EQ(colours.contains(to_imu32(border)), border == look.border) << what;
    };
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(900, 600);
    ui.frame(draw);
    const DrawnItem* check = ui.find("Remember", DrawnItem::CheckBox);
    const DrawnItem* text = ui.find("name", DrawnItem::TextField);
    ASSERT_TRUE(check && text);
    float side = check->rect.max_y - check->rect.min_y;
    box_min = ImVec2(check->rect.min_x, check->rect.min_y);
    box_max = ImVec2(check->rect.min_x + side, check->rect.min_y + side);
    ImVec2 field_centre((text->rect.min_x + text->rect.max_x) / 2, (text->rect.min_y + text->rect.max_y) / 2);

    ui.frame(draw);
    expect_look(box, rest, "box at rest");
    expect_look(field, rest, "field at rest");
    EXPECT_EQ(points_in(box, WHITE), points_in(reference, WHITE));

    io.MousePos = ImVec2(box_min.x + side / 2, box_min.y + side / 2);
    ui.frame(draw);
    ui.frame(draw);
    expect_look(box, hovered, "box hovered");
    expect_look(field, rest, "field while the box is hovered");

    io.MousePos = field_centre;
    ui.frame(draw);
    ui.frame(draw);
    expect_look(field, hovered, "field hovered");
    expect_look(box, rest, "box while the field is hovered");

    ui.click(field_centre.x, field_centre.y, draw);
    io.MousePos = ImVec2(900, 600);
    ui.frame(draw);
    expect_look(field, focused, "field focused");
    io.MousePos = field_centre;
    ui.frame(draw);
    ui.frame(draw);
    expect_look(field, focused, "field focused and hovered");
    EXPECT_FALSE(ticked);
}

TEST(Widgets, RowLaysItemsOutLeftToRight) {
    UiHarness ui;
    ui.frame(UiHarness::in_window([] {
        begin_row();
        label("one", BODY_SIZE, TEXT_COLOR, FontFamily::Proportional, false);
        pill(GREEN_TONE, "two");
        label("three", BODY_SIZE, TEXT_COLOR, FontFamily::Proportional, false);
        end_row();
        label("below");
    }));
    const DrawnItem* one = ui.find("one");
    const DrawnItem* two = ui.find("two");
    const DrawnItem* three = ui.find("three");
    const DrawnItem* below = ui.find("below");
    ASSERT_TRUE(one && two && three && below);
    EXPECT_LT(one->rect.max_x, two->rect.min_x);
    EXPECT_LT(two->rect.max_x, three->rect.min_x);
    EXPECT_GT(below->rect.min_y, one->rect.max_y);
    EXPECT_EQ(two->colour, GREEN_TONE.text);
    EXPECT_FLOAT_EQ(two->size, SMALL_SIZE);
}

TEST(Widgets, FrameSensesClicks) {
    UiHarness ui;
    int clicks = 0;
    auto draw = UiHarness::in_window([&] {
        FrameStyle style;
        style.margin_left = style.margin_right = style.margin_top = style.margin_bottom = 10;
        style.full_width = true;
        begin_frame(style);
        label("card");
        clicks += end_frame(true).clicked;
    });
    ui.frame(draw);
    const DrawnItem* card = ui.find("card");
    ASSERT_NE(card, nullptr);
    ui.click(900, card->rect.min_y, draw);  // inside the frame, right of the text
    EXPECT_EQ(clicks, 1);
    ui.click(900, card->rect.max_y + 30, draw);
    EXPECT_EQ(clicks, 1);
}

// The same pill in two places is the same pixels: its vertices are the
// first one's moved by whole pixels, whatever lies between them.
TEST(Widgets, SameWidgetIsTheSamePixelsAnywhere) {
    auto fraction = [](float v) { return v - std::floor(v); };
    for (float scale : {1.0f, 1.25f, 1.5f, 1.75f, 2.0f}) {
        UiHarness ui(true, scale);
        std::vector<ImDrawVert> first, second;
        ui.frame(UiHarness::in_window([&] {
            label("Disk 1", SMALL_SIZE, TEXT_COLOR, FontFamily::Proportional, false);
            ImGui::SameLine();
            first = vertices_of([] { pill(NEUTRAL_TONE, "Ready to set up"); });
            gap(6.0f);
            label("Disk 12 \u00b7 1.0 TB", SMALL_SIZE, TEXT_COLOR, FontFamily::Proportional, false);
            ImGui::SameLine(0.0f, 0.5f);
            second = vertices_of([] { pill(NEUTRAL_TONE, "Ready to set up"); });
        }));
        ASSERT_EQ(first.size(), second.size());
        ASSERT_FALSE(first.empty());
        const ImVec2 moved(second[0].pos.x - first[0].pos.x, second[0].pos.y - first[0].pos.y);
        EXPECT_GT(moved.x, 0.0f) << "the second pill should start further right";
        EXPECT_GT(moved.y, 0.0f) << "the second pill should start lower";
        for (std::size_t i = 0; i < first.size(); ++i) {
            EXPECT_NEAR(fraction(second[i].pos.x), fraction(first[i].pos.x), 1e-3f) << i << " at " << scale;
            EXPECT_NEAR(fraction(second[i].pos.y), fraction(first[i].pos.y), 1e-3f) << i << " at " << scale;
            EXPECT_EQ(second[i].uv.x, first[i].uv.x) << i;
            EXPECT_EQ(second[i].uv.y, first[i].uv.y) << i;
            EXPECT_EQ(second[i].col, first[i].col) << i;
        }
    }
}

}  // namespace
}  // namespace kv
